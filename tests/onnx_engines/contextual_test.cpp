/*
 * Runs ParaformerContextualEngine on generated models, from construction to text. A hotword list
 * goes in through apply_hotwords, is turned into a matrix of bias rows by the hotword encoder, and
 * is held by the engine until the next successful apply; transcribe then feeds those rows to the
 * main model. The tests watch both ends: bias_embedding shows the matrix, and the number of tokens
 * in the text shows how many rows arrived. Which model files were picked can be seen only in the
 * log, so those tests open a LogCapture before they create the engine.
 */
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "transcribe/recognizers/paraformer_contextual.h"
#include "transcribe/postprocess/hotword_processor.h"

using namespace quorvel;
using namespace quorvel::transcribe;
using namespace quorvel::asr_model_type;
using namespace quorvel::test;
namespace fs = std::filesystem;

namespace {

// The catalogue's layout: model_quant.onnx and model_eb.onnx. Each bias row beyond the first lets
// one more token of the cycle 你 好 世 界 through.
fs::path contextual_dir(const std::string & test, int eb_inputs = 2, int eb_dim = 512, int eb_table = 64) {
    // copy_of builds a directory once per key, so each parameter that changes the encoder has to
    // be in it. With the defaults the key is contextual_2_512_64; without the last number, a test
    // asking for table size 1 could get an encoder built with 64.
    const auto key = "contextual_" + std::to_string(eb_inputs) + "_" + std::to_string(eb_dim) + "_" + std::to_string(eb_table);
    // The test receives its own copy, so it can delete or rename files without spoiling the
    // pristine set for later tests.
    return copy_of(key, model_dir(test, kParaformerContextualDir), [&](const fs::path & dir) {
        fill_paraformer(dir, kZhTokens, "3,4,5,6", true);
        // fill_paraformer leaves its network as model.onnx; the rename makes the quantised name
        // the one present, which the "使用量化版主模型" check relies on.
        fs::rename(dir / "model.onnx", dir / "model_quant.onnx");
        // Gives the word quorvel a spelling in vocabulary tokens, 甲 and 乙. The dual input case
        // below uses it as a hotword.
        write_text(dir / "seg_dict", "quorvel\t甲 乙\n");
        // eb_table limits the ids the encoder can look up: an id past the table makes the run
        // fail, which the failure tests use on purpose.
        generate({"eb", (dir / "model_eb.onnx").string(), std::to_string(eb_inputs), std::to_string(eb_dim),
                  std::to_string(eb_table)});
    });
}

// lookup_for answers only to the last component of dir, so dir must end in the name the engine
// asks for, as contextual_dir's result does.
std::shared_ptr<ParaformerContextualEngine> engine_in(const fs::path & dir) {
    return must(ParaformerContextualEngine::create(lookup_for(dir)));
}

// Waits for the result, so a test that reads bias_embedding or transcribes afterwards sees the
// outcome of this list.
std::expected<void, std::string> apply(ParaformerContextualEngine & e, std::vector<std::string> words) {
    return e.apply_hotwords(std::move(words)).get();
}

// Builds the comma-separated form the generator takes as one argument: {3, 4} gives "3,4" and an
// empty vector gives "".
std::string join(const std::vector<std::int32_t> & v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

// The rows the numpy reference builds from the processor's matrix for the same encoder.
Array2f reference_rows(const fs::path & dir, const std::vector<std::string> & words, int inputs, int dim) {
    // A second processor on the same directory reads the same vocabulary and seg_dict as the
    // engine, so a difference in the result comes from the encoder step and not from the ids.
    auto processor = HotwordProcessor::create(dir);
    if (!processor) {
        // ASSERT macros need a function returning void, so the failure is recorded here and the
        // empty array then fails the caller's shape check.
        ADD_FAILURE() << processor.error();
        return {};
    }
    const auto tensors = processor->process(words);
    // Written beside the model directory, under the base that belongs to this one case, so cases
    // do not overwrite each other's reference.
    const auto out = dir.parent_path() / "reference.f32";
    generate({"eb-reference", out.string(), std::to_string(inputs), std::to_string(dim), join(tensors.ids),
              join(tensors.lengths)});
    std::ifstream in(out, std::ios::binary);
    // The file is bare floats without a header, so the shape has to come from here. Three hotwords
    // and the final row at width 512 make 4 x 512 = 2048 floats, or 8192 bytes.
    Array2f rows(tensors.rows, static_cast<std::size_t>(dim));
    in.read(reinterpret_cast<char *>(rows.data.data()), static_cast<std::streamsize>(rows.data.size() * sizeof(float)));
    return rows;
}

// Compares exactly, since a cleared row holds true zeros and not small values. An empty span also
// counts as zero, so callers check the row count as well.
bool all_zero(std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

}  // namespace

// Walks one engine through its states: zero bias, a bias from hotwords, and back to zero, checking
// the text at each step.
TEST(Contextual, TranscribesWithTheBiasInForce) {
    // Must exist before the engine, because the checked records are written while it is being
    // created.
    LogCapture logs("contextual_records");
    auto e = engine_in(contextual_dir("bias_in_force"));
    EXPECT_EQ(e->model_type(), AsrModelType::ParaformerChineseContextual);
    const auto records = logs.text();
    EXPECT_NE(records.find("使用量化版主模型"), std::string::npos);
    EXPECT_NE(records.find("使用标准版热词编码器"), std::string::npos);
    EXPECT_NE(records.find("热词编码器输入名称: [\"hotword\", \"hotword_lengths\"]"), std::string::npos);

    // A new engine feeds [1, 1, 512] zeros.
    const auto initial = e->bias_embedding();
    EXPECT_EQ(initial.rows, 1u);
    EXPECT_EQ(initial.cols, kDefaultBiasWidth);
    EXPECT_TRUE(all_zero(initial.data));
    EXPECT_EQ(must(e->transcribe(loud(16000), 16000, {})), "你 好 世 界");
    // Also one second of sound, at half the rate: resampling leads to the same text.
    EXPECT_EQ(must(e->transcribe(loud(8000), 8000, {})), "你 好 世 界");

    // Two kept hotwords and the final row: three rows reach the model.
    ASSERT_TRUE(apply(*e, {"甲乙", " ", "丙"}).has_value());
    // The blank entry is dropped, so three words give two rows plus the final one. Two rows beyond
    // the first add 你 好 to the four base tokens.
    EXPECT_EQ(e->bias_embedding().rows, 3u);
    EXPECT_EQ(must(e->transcribe(loud(16000), 16000, {})), "你 好 世 界 你 好");

    // An empty list is a reset: the zero row at the default width returns and the extra tokens
    // disappear.
    ASSERT_TRUE(apply(*e, {}).has_value());
    EXPECT_TRUE(all_zero(e->bias_embedding().data));
    EXPECT_EQ(e->bias_embedding().cols, kDefaultBiasWidth);
    EXPECT_EQ(must(e->transcribe(loud(16000), 16000, {})), "你 好 世 界");

    EXPECT_EQ(e->transcribe({}, 16000, {}).error(), "音频数据为空");
    // With a rate of 0 nothing is left after resampling, which has its own message, apart from the
    // one for empty input.
    EXPECT_EQ(e->transcribe({0.1f}, 0, {}).error(), "重采样后音频数据为空");
    EXPECT_FALSE(e->max_audio_samples().has_value());
}

TEST(Contextual, BiasRowsEqualTheNumpyReference) {
    struct Case {
        const char * name;
        int inputs;
        int dim;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"dual input", 2, 512, {"甲乙", "丙丁甲", "quorvel"}},
        {"single input", 1, 8, {"甲乙", "丙丁甲"}},
        // Nothing kept: the encoder still runs, on the final row alone.
        {"only the final row", 2, 16, {"  "}},
        // Length 11 points past the 10 time steps: an all-zero row.
        {"too long", 2, 16, {"甲乙丙丁甲乙丙丁甲乙丙丁", "乙"}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // The word count is part of the name because two cases share inputs 2 and width 16. They
        // get separate directories while still copying the same pristine encoder.
        const auto dir = contextual_dir(std::string("reference_") + std::to_string(c.inputs) + "_" + std::to_string(c.dim) +
                                            "_" + std::to_string(c.words.size()),
                                        c.inputs, c.dim);
        auto e = engine_in(dir);
        auto applied = apply(*e, c.words);
        ASSERT_TRUE(applied.has_value()) << applied.error();
        const auto got = e->bias_embedding();
        const auto want = reference_rows(dir, c.words, c.inputs, c.dim);
        // Shapes are asserted first, since the loop below indexes both arrays with one flat index.
        ASSERT_EQ(got.rows, want.rows);
        ASSERT_EQ(got.cols, want.cols);
        // Two implementations of the same arithmetic may differ in the last digits, hence the
        // tolerance. The printed index gives the row as i / cols.
        for (std::size_t i = 0; i < got.data.size(); ++i) ASSERT_NEAR(got.data[i], want.data[i], 1e-4f) << i;
        if (c.words[0] == "甲乙") {
            EXPECT_FALSE(all_zero(got.row(0)));
        }
        // The first word has 12 characters, so its row is zero, while the row for 乙 must be
        // unaffected by it.
        if (std::string(c.name) == "too long") {
            EXPECT_TRUE(all_zero(got.row(0)));
            EXPECT_FALSE(all_zero(got.row(1)));
        }
        // The rows reach the main model: one more token per row beyond the first.
        const char * texts[] = {"", "你 好 世 界", "你 好 世 界 你", "你 好 世 界 你 好", "你 好 世 界 你 好 世"};
        // Indexed by row count: the four cases have 4, 3, 1 and 3 rows. Entry 0 is a filler,
        // because the final row is present even when no word is kept.
        EXPECT_EQ(must(e->transcribe(loud(16000), 16000, {})), texts[got.rows]);
    }
}

TEST(Contextual, EmptyListNeverRunsTheEncoder) {
    // This encoder fails on every run (its table ends before the final row's id 1).
    auto e = engine_in(contextual_dir("empty_list", 2, 512, 1));
    // First proves that this encoder does fail when it runs; the success of the empty list below
    // then means that it was not run.
    const auto failed = apply(*e, {"甲"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("热词编码推理失败: ")) << failed.error();
    ASSERT_TRUE(apply(*e, {}).has_value());
    EXPECT_EQ(e->bias_embedding().rows, 1u);
    EXPECT_TRUE(all_zero(e->bias_embedding().data));
}

TEST(Contextual, EncoderFailureKeepsThePreviousBias) {
    auto e = engine_in(contextual_dir("keeps_bias"));
    ASSERT_TRUE(apply(*e, {"甲乙"}).has_value());
    // Held by value, so the later comparison is against the old matrix and not against the
    // engine's current one.
    const auto before = e->bias_embedding();
    ASSERT_EQ(before.rows, 2u);
    // 未 is not in the vocabulary: its fallback id is past the encoder's table and the run fails.
    const auto failed = apply(*e, {"未"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("热词编码推理失败: ")) << failed.error();
    EXPECT_EQ(e->bias_embedding().data, before.data);
    // Two rows give five tokens, so the main model still receives the kept bias as well.
    EXPECT_EQ(must(e->transcribe(loud(16000), 16000, {})), "你 好 世 界 你");
}

TEST(Contextual, FileChoiceAndConstructionErrors) {
    {
        const auto dir = contextual_dir("eb_quant");
        // Placed beside model_eb.onnx and built with one input instead of two, so the logged input
        // names also show which of the two files was loaded.
        generate({"eb", (dir / "model_eb_quant.onnx").string(), "1", "512"});
        LogCapture logs("eb_quant");
        auto e = engine_in(dir);
        const auto records = logs.text();
        EXPECT_NE(records.find("使用量化版热词编码器"), std::string::npos);
        EXPECT_NE(records.find("热词编码器输入名称: [\"hotword\"]"), std::string::npos);
    }
    {
        const auto dir = contextual_dir("main_standard");
        // Only the standard name is left, so the engine has to fall back to it.
        fs::rename(dir / "model_quant.onnx", dir / "model.onnx");
        LogCapture logs("main_standard");
        auto e = engine_in(dir);
        EXPECT_NE(logs.text().find("使用标准版主模型"), std::string::npos);
        EXPECT_EQ(must(e->transcribe(loud(16000), 16000, {})), "你 好 世 界");
    }

    struct Case {
        const char * name;
        void (*damage)(const fs::path &);
        std::string expected;  // a prefix, or "=" and the file whose quoted path completes the text
    };
    // Putting a directory in a file's place separates "present but unreadable" from "missing",
    // which have different messages.
    const Case cases[] = {
        {"no config", [](const fs::path & d) { fs::remove(d / "config.yaml"); }, "读取 config.yaml 失败: "},
        {"no am.mvn", [](const fs::path & d) { fs::remove(d / "am.mvn"); }, "读取 am.mvn 失败: "},
        {"bad tokens", [](const fs::path & d) { write_text(d / "tokens.json", "["); }, "解析 tokens.json 失败: "},
        {"no seg_dict", [](const fs::path & d) { fs::remove(d / "seg_dict"); }, "读取 seg_dict 失败: "},
        {"seg_dict unreadable", [](const fs::path & d) { fs::remove(d / "seg_dict"); fs::create_directory(d / "seg_dict"); },
         "读取 seg_dict 失败: "},
        {"no main model", [](const fs::path & d) { fs::remove(d / "model_quant.onnx"); }, "=主模型文件不存在: model.onnx"},
        {"main unreadable", [](const fs::path & d) { fs::remove(d / "model_quant.onnx"); fs::create_directory(d / "model_quant.onnx"); },
         "读取主模型失败: "},
        {"main not ONNX", [](const fs::path & d) { write_text(d / "model_quant.onnx", "x"); }, "加载 backbone 模型失败: "},
        {"no encoder", [](const fs::path & d) { fs::remove(d / "model_eb.onnx"); }, "=热词编码器文件不存在: model_eb.onnx"},
        {"encoder unreadable", [](const fs::path & d) { fs::remove(d / "model_eb.onnx"); fs::create_directory(d / "model_eb.onnx"); },
         "读取热词编码器失败: "},
        {"encoder not ONNX", [](const fs::path & d) { write_text(d / "model_eb.onnx", "x"); }, "加载热词编码器失败: "},
    };
    for (const auto & c : cases) {
        const auto dir = contextual_dir(std::string("ctor_") + c.name);
        c.damage(dir);
        auto made = ParaformerContextualEngine::create(lookup_for(dir));
        ASSERT_FALSE(made.has_value()) << c.name;
        if (c.expected.starts_with("=")) {
            // For "=主模型文件不存在: model.onnx" the substr skips the "=" and keeps the text through ":
            // "; the rest names the file, whose full path is added in quotes. The message names
            // model.onnx even though the quantised file was the one removed.
            const auto colon = c.expected.find(": ");
            EXPECT_EQ(made.error(), c.expected.substr(1, colon + 1) + "\"" + (dir / c.expected.substr(colon + 2)).string() + "\"")
                << c.name;
        } else {
            EXPECT_TRUE(made.error().starts_with(c.expected)) << c.name << ": " << made.error();
        }
    }
    // A lookup that finds nothing is reported with the directory name the engine asked for.
    EXPECT_EQ(ParaformerContextualEngine::create([](std::string_view) { return std::nullopt; }).error(),
              "模型文件未就绪: speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx");
}

TEST(Contextual, ConcurrentCallsMatchSequential) {
    auto e = engine_in(contextual_dir("concurrent"));
    // Set before the threads start, so all calls share a bias that is not zero and changes the
    // text.
    ASSERT_TRUE(apply(*e, {"甲乙"}).has_value());
    expect_concurrent_matches_sequential(*e, {{loud(16000), 16000},
                                              {concat(silence(9600), loud(16000)), 16000},
                                              {loud(24000), 48000},
                                              {silence(16000), 16000}});
}
