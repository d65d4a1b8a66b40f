/*
 * Tests SenseVoiceEngine on a generated model whose output ids are written out frame by frame in a
 * table. Audio goes through transcribe, the model votes the table's ids for loud frames, and the
 * expected text shows how the decoder treats repeats, blanks, special tokens and the reported
 * length. The language is fixed when the engine is created, and the model can echo it back as
 * text. Other tests cover the checks on rate and length, damaged model directories and concurrent
 * calls.
 */
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "transcribe/recognizers/sensevoice.h"

using namespace quorvel;
using namespace quorvel::transcribe;
using namespace quorvel::asr_model_type;
using namespace quorvel::test;
namespace fs = std::filesystem;

namespace {

// The model scores 40 ids; the vocabulary lists 36, so ids 36 to 39 have no token.
// 20 + k is "▁L<k>": the fixture's frames marked -1 and -2 show the language and textnorm inputs.
std::vector<std::string> tokens() {
    // A token's position is its id, so the order matters: this list fills ids 0 to 11, the q
    // tokens 12 to 19 and the L tokens 20 to 35.
    std::vector<std::string> t{"<blank>", "<unk>", "<s>", "</s>", "q4", "\u2581hello", "\u2581there", "\u2581world",
                               "<|en|>", "<|zh|>", "<", "x"};
    for (int i = 12; i < 20; ++i) t.push_back("q" + std::to_string(i));
    for (int k = 0; k < 16; ++k) t.push_back("\u2581L" + std::to_string(k));
    return t;
}

// Both table and lens_cap shape the generated model, so both are in the key; two tests share a
// pristine copy only if they agree on both. lens_cap bounds the number of valid frames the model
// reports.
fs::path sensevoice_dir(const std::string & test, const std::string & table, int lens_cap = 100) {
    return copy_of("sv_" + table + "_" + std::to_string(lens_cap), model_dir(test, kSenseVoiceDir), [&](const fs::path & d) {
        write_text(d / "tokens.json", json_tokens(tokens()));
        generate({"sensevoice", d.string(), "40", table, std::to_string(lens_cap)});
    });
}

std::shared_ptr<SenseVoiceEngine> sensevoice_engine_in(const fs::path & dir, const std::string & language = "auto") {
    return must(SenseVoiceEngine::create(lookup_for(dir), language));
}

}  // namespace

TEST(SenseVoice, GreedyCtcDecodeOfTheFixture) {
    struct Case {
        const char * name;
        const char * table;  // ids of output frames 0, 1, ...; the first four are never read
        int lens_cap;
        const char * text;
    };
    // In the first case the scan starts at frame 4: 0 is blank, 5,5 collapse to one hello, the
    // next 0 lets 5 count again, and 7 is world. In the second, 9 and 8 are special tokens and are
    // dropped, and 38 has no token but still separates the two 10s, so "<" appears twice. With 6
    // valid frames only frames 4 and 5 are read, giving hello there.
    const Case cases[] = {
        {"repeats collapse, a blank separates", "11,11,11,11,0,5,5,0,5,7", 100, "hello hello world"},
        {"special and unknown ids", "0,0,0,0,9,10,38,10,8,11", 100, "<<x"},
        {"valid frames end the scan", "0,0,0,0,5,6,7", 6, "hello there"},
        {"four valid frames are none", "5,5,5,5,5,6,7", 4, ""},
        {"negative length", "5,5,5,5,5,6,7", -3, ""},
    };
    for (const auto & c : cases) {
        // The position in the array names the directory; this works because c is a reference into
        // cases.
        auto e = sensevoice_engine_in(sensevoice_dir(std::string("ctc_") + std::to_string(&c - cases), c.table, c.lens_cap));
        EXPECT_EQ(must(e->transcribe(loud(16000), 16000, {})), c.text) << c.name;
    }
    // Quiet frames vote blank: silence gives no text.
    auto e = sensevoice_engine_in(sensevoice_dir("ctc_silence", "11,11,11,11,0,5,5,0,5,7"));
    EXPECT_EQ(must(e->transcribe(silence(16000), 16000, {})), "");
}

// Frame 4 shows the language id and frame 6 the textnorm id, with a blank between them. For ko the
// model votes 20 + 12 and then 20 + 14, which read as "L12 L14".
TEST(SenseVoice, LanguageIds) {
    const auto dir = sensevoice_dir("languages", "0,0,0,0,-1,0,-2");
    // An empty or unknown language falls back to 0, the id of auto. Matching is case-sensitive, so
    // ZH falls back too.
    const std::pair<const char *, int> cases[] = {{"zh", 3},  {"en", 4},   {"yue", 7}, {"ja", 11}, {"ko", 12},
                                                  {"auto", 0}, {"", 0},    {"fr", 0},  {"ZH", 0}};
    for (const auto & [language, id] : cases) {
        EXPECT_EQ(sensevoice_language_id(language), id) << language;
        auto e = sensevoice_engine_in(dir, language);
        EXPECT_EQ(e->language_id(), id) << language;
        // The model receives the id, and textnorm 14.
        EXPECT_EQ(must(e->transcribe(loud(16000), 16000, {})), "L" + std::to_string(id) + " L14") << language;
    }
}

TEST(SenseVoice, RateIsCheckedBeforeAnythingElse) {
    auto e = sensevoice_engine_in(sensevoice_dir("rate", "0,0,0,0,5"));
    EXPECT_EQ(e->model_type(), AsrModelType::SenseVoiceSmall);
    // 400000 samples are 25 seconds at 16 kHz.
    EXPECT_EQ(e->max_audio_samples(), std::optional<std::size_t>(400000));
    // The audio is empty as well, yet the rate is what gets reported.
    EXPECT_EQ(e->transcribe({}, 44100, {}).error(), "SenseVoice 需要 16kHz 音频，收到 44100Hz");
    EXPECT_EQ(e->transcribe(loud(8000), 8000, {}).error(), "SenseVoice 需要 16kHz 音频，收到 8000Hz");
    // At the right rate, empty audio gives an empty text, unlike the Paraformer engines, which
    // return an error for it.
    EXPECT_EQ(must(e->transcribe({}, 16000, {})), "");
    EXPECT_EQ(e->transcribe(loud(100), 16000, {}).error(), "音频太短，无法提取特征");
    // A hotword list is accepted without error, and the text below stays as the table gives it.
    EXPECT_TRUE(e->apply_hotwords({"甲"}).get().has_value());
    EXPECT_EQ(must(e->transcribe(loud(16000), 16000, {})), "hello");
}

TEST(SenseVoice, ConstructionErrors) {
    struct Case {
        const char * name;
        void (*damage)(const fs::path &);
        // A lone "=" is enough, because the only message compared whole ends in a path that is
        // known only once the directory exists.
        std::string expected;  // a prefix; "=" for the quoted path of model_quant.onnx
    };
    const Case cases[] = {
        {"no config", [](const fs::path & d) { fs::remove(d / "config.yaml"); }, "读取 config.yaml 失败: "},
        {"no am.mvn", [](const fs::path & d) { fs::remove(d / "am.mvn"); }, "读取 am.mvn 失败: "},
        {"no tokens", [](const fs::path & d) { fs::remove(d / "tokens.json"); }, "读取 tokens.json 失败: "},
        {"bad tokens", [](const fs::path & d) { write_text(d / "tokens.json", "[1, 2]"); }, "解析 tokens.json 失败: "},
        // No fallback to model.onnx.
        {"standard model only", [](const fs::path & d) { fs::rename(d / "model_quant.onnx", d / "model.onnx"); }, "="},
        {"model unreadable", [](const fs::path & d) { fs::remove(d / "model_quant.onnx"); fs::create_directory(d / "model_quant.onnx"); },
         "读取模型文件失败: "},
        {"model not ONNX", [](const fs::path & d) { write_text(d / "model_quant.onnx", "x"); }, "加载 ONNX 模型失败: "},
    };
    for (const auto & c : cases) {
        const auto dir = sensevoice_dir(std::string("ctor_") + c.name, "0,0,0,0,5");
        // Damage is done to this case's own copy and before create, which reads the files.
        c.damage(dir);
        auto made = SenseVoiceEngine::create(lookup_for(dir), "auto");
        ASSERT_FALSE(made.has_value()) << c.name;
        if (c.expected == "=")
            EXPECT_EQ(made.error(), "模型文件不存在: \"" + (dir / "model_quant.onnx").string() + "\"");
        else
            EXPECT_TRUE(made.error().starts_with(c.expected)) << c.name << ": " << made.error();
    }
    EXPECT_EQ(SenseVoiceEngine::create([](std::string_view) { return std::nullopt; }, "zh").error(),
              "模型文件未就绪: SenseVoiceSmall-onnx");
}

TEST(SenseVoice, ConcurrentCallsMatchSequential) {
    auto e = sensevoice_engine_in(sensevoice_dir("concurrent", "0,0,0,0,5,6,7,7,6,5"));
    // Every clip is at 16 kHz, since another rate would be refused. They vary in length and
    // leading silence instead, down to a quarter of a second.
    expect_concurrent_matches_sequential(*e, {{loud(16000), 16000},
                                              {concat(silence(9600), loud(16000)), 16000},
                                              {loud(4000), 16000},
                                              {silence(16000), 16000}});
}
