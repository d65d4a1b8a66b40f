/*
 * Tests the Chinese and English Paraformer engines on small generated models. Tests that hold for
 * both loop over kTwins, which pairs each engine with its directory, vocabulary and expected
 * texts, and reach the engine through the common AsrModel interface. The rest use the Chinese
 * engine to check error messages, the catalogue lookup behind the registered constructors, and
 * concurrent use. Each test prepares its directory first and creates the engine afterwards,
 * because the files are read and checked during creation.
 */
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "model_store/catalog.h"
#include "model_store/location.h"
#include "transcribe/recognizers/onnx_engines.h"
#include "transcribe/recognizers/paraformer.h"

using namespace quorvel;
using namespace quorvel::transcribe;
using namespace quorvel::asr_model_type;
using namespace quorvel::test;
namespace fs = std::filesystem;

namespace {

// One engine with the fixture that suits it. seq lists token ids, and text and late_text are what
// those ids read as in the vocabulary behind tokens.
struct Twin {
    const char * name;
    const char * dir_name;
    AsrModelType type;
    // Points at the shared vocabulary in fixtures.h, which lives as long as the program.
    const std::vector<std::string> * tokens;
    const char * seq;
    const char * text;          // a loud second from the start
    const char * late_text;     // 0.6 s of silence first: the first loud model frame is frame 10
    std::expected<std::shared_ptr<AsrModel>, std::string> (*create)(const ModelDirLookup &);
};

// Each engine's create returns a pointer to its own class. This wrapper turns the result into a
// shared_ptr to AsrModel with the same owner and passes an error on unchanged, so both engines fit
// one function pointer type in Twin.
template <class E> std::expected<std::shared_ptr<AsrModel>, std::string> make(const ModelDirLookup & lookup) {
    auto e = E::create(lookup);
    if (!e) return std::unexpected(e.error());
    return std::shared_ptr<AsrModel>(*e);
}

// The late texts follow from the cycle. Loud sound starting at model frame 10 begins at entry 10 %
// 4 = 2 for Chinese, giving 世 界 你 好, and at 10 % 3 = 1 for English, giving world again hello.
const Twin kTwins[] = {
    {"chinese", kParaformerChineseDir, AsrModelType::ParaformerChinese, &kZhTokens, "3,4,5,6", "你 好 世 界", "世 界 你 好",
     &make<ParaformerChineseEngine>},
    {"english", kParaformerEnglishDir, AsrModelType::ParaformerEnglish, &kEnTokens, "3,4,5", "hello world again",
     "world again hello", &make<ParaformerEnglishEngine>},
};

}  // namespace

TEST(Paraformer, EachTwinTranscribesItsFixture) {
    for (const auto & t : kTwins) {
        SCOPED_TRACE(t.name);
        const auto dir = fill_paraformer(model_dir(std::string("twin_") + t.name, t.dir_name), *t.tokens, t.seq);
        auto engine = t.create(lookup_for(dir));
        ASSERT_TRUE(engine.has_value()) << engine.error();
        auto & e = **engine;
        EXPECT_EQ(e.model_type(), t.type);
        EXPECT_FALSE(e.max_audio_samples().has_value());

        EXPECT_EQ(must(e.transcribe(loud(16000), 16000, {})), t.text);
        // Any other rate is resampled first; the features and so the text stay the same.
        EXPECT_EQ(must(e.transcribe(loud(8000), 8000, {})), t.text);
        // 44100 to 16000 is not a whole factor, so this also covers output samples that fall
        // between input samples.
        EXPECT_EQ(must(e.transcribe(loud(44100), 44100, {})), t.text);
        // Silence is valid input: it gives an empty text and not an error.
        EXPECT_EQ(must(e.transcribe(silence(16000), 16000, {})), "");
        EXPECT_EQ(must(e.transcribe(concat(silence(9600), loud(16000)), 16000, {})), t.late_text);
        // These engines accept a hotword list, including an empty word, and report success; the
        // repeated transcription shows that the text does not change.
        EXPECT_TRUE(e.apply_hotwords({"甲", ""}).get().has_value());
        EXPECT_EQ(must(e.transcribe(loud(16000), 16000, {})), t.text);
    }
}

// Errors from transcribe are returned as values with fixed messages, and one failed call must not
// affect the next.
TEST(Paraformer, TranscriptionErrors) {
    const auto dir = fill_paraformer(model_dir("errors", kParaformerChineseDir), kZhTokens, "3,4,5,6");
    auto engine = must(ParaformerChineseEngine::create(lookup_for(dir)));
    EXPECT_EQ(engine->transcribe({}, 16000, {}).error(), "音频数据为空");
    // There is a sample here, so the empty-input message does not apply; it is the rate of 0 that
    // leaves nothing after resampling.
    EXPECT_EQ(engine->transcribe({0.5f}, 0, {}).error(), "重采样后音频数据为空");
    // 100 samples at 16 kHz last 6.25 ms, too short to give a feature frame.
    EXPECT_EQ(engine->transcribe(loud(100), 16000, {}).error(), "音频太短，无法提取特征");
    // The engine stays usable after failures.
    EXPECT_EQ(must(engine->transcribe(loud(16000), 16000, {})), "你 好 世 界");

    // The fixture's config.yaml asks for no dither; the Paraformer front end adds it anyway.
    ASSERT_NE(read_text(dir / "config.yaml").find("dither: 0.0"), std::string::npos);
    // Loads the front end directly, because the dither value cannot be read from the transcribed
    // text.
    EXPECT_EQ(load_paraformer_front(dir).value().fbank.dither(), 1.0f);

    // Features of the wrong width reach the model and fail there.
    std::string config = read_text(dir / "config.yaml");
    // 10 is the length of "n_mels: 80". If the generator stopped writing that text, find would
    // return npos and replace would throw, so the test cannot pass on an unchanged config.
    config.replace(config.find("n_mels: 80"), 10, "n_mels: 40");
    write_text(dir / "config.yaml", config);
    // Creation succeeds with the narrow width; the mismatch shows only when the model runs.
    auto narrow = must(ParaformerChineseEngine::create(lookup_for(dir)));
    EXPECT_TRUE(narrow->transcribe(loud(16000), 16000, {}).error().text.starts_with("ONNX 推理失败: "));
}

// Creates an engine twice on one directory, first with both model files present and then with only
// the standard one.
TEST(Paraformer, PrefersTheQuantisedModel) {
    for (const auto & t : kTwins) {
        SCOPED_TRACE(t.name);
        const auto base = model_dir(std::string("choice_") + t.name, t.dir_name);
        // model_quant.onnx reads the sequence backwards, so the text tells which file ran.
        fill_paraformer(base / "quant", *t.tokens, std::string(t.seq).substr(2) + ",3");
        fill_paraformer(base, *t.tokens, t.seq);
        // fill_paraformer writes to the fixed name model.onnx, so the second network is made in a
        // subdirectory and moved next to the first under its quantised name.
        std::filesystem::rename(base / "quant" / "model.onnx", base / "model_quant.onnx");
        std::filesystem::remove_all(base / "quant");

        LogCapture logs(std::string("choice_") + t.name);
        auto quant = must(t.create(lookup_for(base)));
        // For "3,4,5,6" the quantised file was built with "4,5,6,3": the same tokens starting one
        // place later. Its text therefore differs from t.text, which belongs to model.onnx.
        EXPECT_NE(must(quant->transcribe(loud(16000), 16000, {})), t.text);
        EXPECT_NE(logs.text().find("使用量化版模型"), std::string::npos);

        // The next engine is created without the quantised file and has to take the standard one.
        std::filesystem::remove(base / "model_quant.onnx");
        auto standard = must(t.create(lookup_for(base)));
        EXPECT_EQ(must(standard->transcribe(loud(16000), 16000, {})), t.text);
        EXPECT_NE(logs.text().find("使用标准版模型"), std::string::npos);
    }
}

TEST(Paraformer, ConstructionErrors) {
    struct Case {
        const char * name;
        void (*damage)(const fs::path &);
        std::string expected;  // a prefix; "=" first for the whole text
    };
    // The cases cover each input file as missing, malformed or unreadable. A directory named
    // model.onnx exists but cannot be read as a file, which tells the read error from the
    // missing-file error.
    const Case cases[] = {
        {"no config", [](const fs::path & d) { fs::remove(d / "config.yaml"); }, "读取 config.yaml 失败: "},
        {"bad config", [](const fs::path & d) { write_text(d / "config.yaml", "frontend_conf: [1,\n"); }, "解析 config.yaml 失败: "},
        {"no am.mvn", [](const fs::path & d) { fs::remove(d / "am.mvn"); }, "读取 am.mvn 失败: "},
        {"no tokens", [](const fs::path & d) { fs::remove(d / "tokens.json"); }, "读取 tokens.json 失败: "},
        {"bad tokens", [](const fs::path & d) { write_text(d / "tokens.json", "{\"a\": 1}"); }, "解析 tokens.json 失败: "},
        {"no model", [](const fs::path & d) { fs::remove(d / "model.onnx"); }, "=模型文件不存在: "},
        {"model unreadable", [](const fs::path & d) { fs::remove(d / "model.onnx"); fs::create_directory(d / "model.onnx"); },
         "读取模型文件失败: "},
        {"model not ONNX", [](const fs::path & d) { write_text(d / "model.onnx", "not a model"); }, "加载 ONNX 模型失败: "},
    };
    for (const auto & c : cases) {
        // The model is generated once under the key zh and copied for each case, so the damage
        // done below stays in that case's directory.
        const auto dir = copy_of("zh", model_dir(std::string("ctor_") + c.name, kParaformerChineseDir),
                                 [](const fs::path & d) { fill_paraformer(d, kZhTokens, "3"); });
        c.damage(dir);
        auto made = ParaformerChineseEngine::create(lookup_for(dir));
        ASSERT_FALSE(made.has_value()) << c.name;
        // Only the missing-model message is compared whole, since its ending is the known quoted
        // path. The others are compared by prefix, leaving the detail after it open.
        if (c.expected.starts_with("="))
            EXPECT_EQ(made.error(), c.expected.substr(1) + "\"" + (dir / "model.onnx").string() + "\"") << c.name;
        else
            EXPECT_TRUE(made.error().starts_with(c.expected)) << c.name << ": " << made.error();
    }
}

// The registered constructors look their directory up in the catalogue: a store whose files do not
// have the catalogue's sizes holds no model, and that is said before any file is read.
TEST(Paraformer, RegisteredEnginesNeedACompleteCatalogueEntry) {
    // model_dir("store", ...) creates its directory under this same path, so the fixture sits
    // where a model directory is expected below the base directory.
    const auto store = fixture_root() / "store";
    fill_paraformer(model_dir("store", kParaformerChineseDir), kZhTokens, "3,4,5,6");
    model_store::ModelLocation location;
    location.set_base_dir(store);
    EngineConstructors table;
    register_onnx_engines(table, catalog_model_lookup(location, model_store::builtin_catalog()));
    const std::pair<AsrModelType, const char *> expected[] = {
        {AsrModelType::ParaformerChinese, kParaformerChineseDir},
        {AsrModelType::ParaformerEnglish, kParaformerEnglishDir},
        {AsrModelType::ParaformerChineseContextual,
         "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx"},
        {AsrModelType::SenseVoiceSmall, "SenseVoiceSmall-onnx"},
    };
    // The Chinese directory does exist in the store, yet it gives the same message as the absent
    // ones, because its file sizes do not match the built-in catalogue.
    for (const auto & [type, dir] : expected)
        EXPECT_EQ(create_engine(table, type, "auto", "auto").error(), std::string("模型文件未就绪: ") + dir);
    // The GGUF slot is not ours.
    EXPECT_FALSE(table.gguf);

    // A catalogue whose entry matches the files finds them.
    std::vector<model_store::ModelFile> files;
    // Sizes are taken from the generated files themselves, so this entry matches whatever the
    // generator wrote.
    for (const char * f : {"config.yaml", "tokens.json", "am.mvn", "model.onnx"})
        files.push_back({f, std::filesystem::file_size(store / kParaformerChineseDir / f)});
    model_store::Catalog::Required required{};
    required[0] = {0};
    const model_store::Catalog catalog({{kParaformerChineseDir, "r/zh", "v1", files}}, required);
    // A second table over the same location: only the catalogue differs from the failing attempt
    // above, so the success comes from the matching sizes.
    EngineConstructors complete;
    register_onnx_engines(complete, catalog_model_lookup(location, catalog));
    auto engine = create_engine(complete, AsrModelType::ParaformerChinese, "auto", "auto");
    ASSERT_TRUE(engine.has_value()) << engine.error();
    EXPECT_EQ(must((*engine)->transcribe(loud(16000), 16000, {})), "你 好 世 界");
}

TEST(Paraformer, ConcurrentCallsMatchSequential) {
    const auto dir = fill_paraformer(model_dir("concurrent", kParaformerChineseDir), kZhTokens, "3,4,5,6");
    auto engine = must(ParaformerChineseEngine::create(lookup_for(dir)));
    // The helper needs exactly four clips. These mix a plain start, a late start, a rate that
    // needs resampling and pure silence, so a result that ended up in the wrong call would be
    // likely to show as a different text.
    expect_concurrent_matches_sequential(*engine, {{loud(16000), 16000},
                                                   {concat(silence(8000), loud(16000)), 16000},
                                                   {loud(24000), 48000},
                                                   {silence(16000), 16000}});
}
