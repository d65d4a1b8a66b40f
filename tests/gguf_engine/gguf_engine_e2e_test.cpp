// The GGUF engine end to end: the family kit's tiny FunASR-Nano and Qwen3-ASR files laid in model directories
// under the catalogue's file names, loaded through the real library, transcribing the kit's audio (a WAV for
// Qwen3-ASR) to the text the torch reference decodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "family_fixture.h"
#include "support/gguf_writer.h"
#include "transcribe/recognizers/harkwell_cpp_engine.h"
#include "test_scratch.h"

using namespace quorvel::transcribe;
using namespace quorvel::asr_model_type;
namespace fs = std::filesystem;

namespace {

const fs::path kKit = fs::path(QUORVEL_SOURCE_DIR) / "tests/harkwell_families/funasr_nano";

std::vector<float> kit_audio() {
    std::ifstream in(kKit / "audio_a.f32", std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

fs::path store_with(const std::string & name, const std::string & dir, const std::string & file, const fs::path & model) {
    const fs::path store = quorvel::test::scratch_dir("store-" + name);
    fs::create_directories(store / dir);
    fs::copy_file(model, store / dir / file);
    return store;
}

ModelDirLookup lookup_in(const fs::path & store) {
    return [store](std::string_view dir) -> std::optional<fs::path> {
        if (!fs::is_directory(store / dir)) return std::nullopt;
        return store / dir;
    };
}

TEST(GgufEngineEndToEnd, TinyFunAsrNanoTranscribesToTheReferenceText) {
    std::ifstream g(kKit / "golden.json");
    const auto golden = nlohmann::json::parse(g);
    const fs::path store = store_with("nano", "fun-asr-nano-2512-q8-0", "Fun-ASR-Nano-2512-Q8_0.gguf", kKit / "tiny_f32.gguf");
    auto engine = HarkwellCppEngine::create(process_harkwell_library(), lookup_in(store), AsrModelType::FunAsrNano, "cpu",
                                            "auto");
    ASSERT_TRUE(engine.has_value()) << engine.error();
    EXPECT_EQ((*engine)->max_audio_samples(), std::optional<std::size_t>(837120u * 16));
    auto text = (*engine)->transcribe(kit_audio(), 16000, {});
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, golden["text"].get<std::string>());
}

const fs::path kQwenKit = fs::path(QUORVEL_SOURCE_DIR) / "tests/harkwell_families/qwen3_asr";

TEST(GgufEngineEndToEnd, TinyQwen3AsrTranscribesAWavToTheReferenceText) {
    std::ifstream g(kQwenKit / "golden.json");
    const auto golden = nlohmann::json::parse(g);
    const fs::path store = store_with("qwen", "qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR-1.7B-Q5_K_M.gguf", kQwenKit / "tiny.gguf");
    const std::vector<float> speech = harkwell::family_test::wav_file((kQwenKit / "speech_a.wav").string());
    ASSERT_EQ(speech.size(), 40000u);
    auto engine = HarkwellCppEngine::create(process_harkwell_library(), lookup_in(store), AsrModelType::Qwen3Asr1_7B,
                                            "cpu", "auto");
    ASSERT_TRUE(engine.has_value()) << engine.error();
    EXPECT_EQ((*engine)->language(), std::nullopt);
    EXPECT_EQ((*engine)->max_audio_samples(), std::optional<std::size_t>(303360u * 16));
    auto text = (*engine)->transcribe(speech, 16000, {});
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, golden["text"].get<std::string>());

    // A language of the model's list becomes the prompt's hint; one outside it falls back to detection.
    auto english = HarkwellCppEngine::create(process_harkwell_library(), lookup_in(store), AsrModelType::Qwen3Asr1_7B,
                                             "cpu", "en");
    ASSERT_TRUE(english.has_value()) << english.error();
    EXPECT_EQ((*english)->language(), std::optional<std::string>("en"));
    EXPECT_TRUE((*english)->transcribe(speech, 16000, {}).has_value());
    auto other = HarkwellCppEngine::create(process_harkwell_library(), lookup_in(store), AsrModelType::Qwen3Asr1_7B,
                                           "cpu", "tlh");
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_EQ((*other)->language(), std::nullopt);
}

// A decoder that never ends stops at the budget of the audio it was given (the stop check is polled as the run
// starts, before the prefill and before every step, so its count is the steps taken), and the caller's stop
// ends it mid-decode.
TEST(GgufEngineEndToEnd, ADecoderThatNeverEndsStopsAtTheBudgetOfItsAudio) {
    const fs::path store = fs::path(GGUF_BUDGET_MODELS) / "endless";
    auto engine = HarkwellCppEngine::create(process_harkwell_library(), lookup_in(store), AsrModelType::FunAsrNano, "cpu",
                                            "auto");
    ASSERT_TRUE(engine.has_value()) << engine.error();
    for (const std::size_t samples : {16000u, 48000u}) {
        int polls = 0;
        auto text = (*engine)->transcribe(std::vector<float>(samples, 0.1f), 16000, [&polls] { return ++polls < 0; });
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), EngineError(EngineErrorKind::Incomplete, "识别结果不完整"));
        // The first token comes from the prefill; every other one from a step.
        EXPECT_EQ(polls, 2 + decode_budget(samples) - 1) << samples;
    }
    int polls = 0;
    auto stopped = (*engine)->transcribe(std::vector<float>(48000, 0.1f), 16000, [&polls] { return ++polls > 10; });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), EngineError(EngineErrorKind::Cancelled, "识别已取消"));
    EXPECT_EQ(polls, 11);
}

// The text a model hands on has no control or unused token in it; a piece too short for the 45 tokens it writes
// stops at its budget.
TEST(GgufEngineEndToEnd, SpecialTokensNeverReachTheTextAndShortPiecesStopAtTheirBudget) {
    const fs::path store = fs::path(GGUF_BUDGET_MODELS) / "mixed";
    auto engine = HarkwellCppEngine::create(process_harkwell_library(), lookup_in(store), AsrModelType::Qwen3Asr1_7B,
                                            "cpu", "auto");
    ASSERT_TRUE(engine.has_value()) << engine.error();
    EXPECT_EQ((*engine)->max_audio_samples(), std::optional<std::size_t>(2960u * 16));
    for (const std::size_t samples : {17921u, 40000u}) {
        auto text = (*engine)->transcribe(std::vector<float>(samples, 0.1f), 16000, {});
        ASSERT_TRUE(text.has_value()) << samples << ": " << text.error();
        EXPECT_EQ(*text, "hello world 0123456789abcdefghijklmnopqrstuvwxyz");
    }
    auto cut = (*engine)->transcribe(std::vector<float>(17920, 0.1f), 16000, {});
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, EngineErrorKind::Incomplete);
}

// A Qwen3-ASR file that names the family but holds nothing else fails to load: the fixed load error.
TEST(GgufEngineEndToEnd, DamagedFileFailsWithTheLoadError) {
    const fs::path scratch = quorvel::test::process_dir() / "qwen.gguf";
    ASSERT_TRUE(harkwell::testing::GgufWriter().str("general.architecture", "qwen3_asr").write(scratch.string()));
    const fs::path store = store_with("qwen_damaged", "qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR-1.7B-Q5_K_M.gguf", scratch);
    auto engine = HarkwellCppEngine::create(process_harkwell_library(), lookup_in(store), AsrModelType::Qwen3Asr1_7B,
                                            "auto", "auto");
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), "模型加载失败");
    const fs::path wrong = store_with("wrong", "fun-asr-nano-2512-q8-0", "Fun-ASR-Nano-2512-Q8_0.gguf", scratch);
    EXPECT_EQ(HarkwellCppEngine::create(process_harkwell_library(), lookup_in(wrong), AsrModelType::FunAsrNano, "auto", "auto")
                  .error(),
              "模型加载失败");
}

// A loadable file of the other family in a catalogue slot is a type mismatch.
TEST(GgufEngineEndToEnd, OtherFamilyInTheSlotIsATypeMismatch) {
    const fs::path store = store_with("swapped", "fun-asr-nano-2512-q8-0", "Fun-ASR-Nano-2512-Q8_0.gguf", kQwenKit / "tiny.gguf");
    auto engine = HarkwellCppEngine::create(process_harkwell_library(), lookup_in(store), AsrModelType::FunAsrNano, "cpu",
                                            "auto");
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), "模型文件类型不匹配");
}

}  // namespace
