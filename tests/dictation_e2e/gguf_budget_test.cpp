// GGUF models that misbehave, in the real program (tools/fixtures/make_gguf_budget_models.py laid in the store
// at the catalogue's sizes): a decoder that never ends is stopped in proportion to the audio and a quit stops it
// at once; when one group of a recording cannot be recognised the other groups' text is typed, and the model's
// special tokens never reach the window.
#include "dictation_fixture.h"

#include <cstdio>
#include <regex>

namespace dictation_e2e {
namespace {

using quorvel::asr_model_type::AsrModelType;

class GgufDictation : public Dictation {
protected:
    // The stand-in `variant` as the model of `type` (its voice-activity detector from the dictation models), chosen
    // in the settings.
    void use(const char * variant, AsrModelType type) {
        const auto & catalog = quorvel::model_store::builtin_catalog();
        const auto & model = catalog.recognition_model(type);
        for (const auto * spec : catalog.required_models(type))
            for (const auto & f : spec->files) {
                const fs::path from = spec == &model ? fs::path(GGUF_BUDGET_MODELS) / variant / spec->dir_name / f.path
                                                     : fs::path(DICTATION_MODELS_DIR) / spec->dir_name / f.path;
                ASSERT_NO_FATAL_FAILURE(quorvel::test::lay_file(from, data_ / "models" / spec->dir_name / f.path, f.size));
            }
        write_settings({{"asr_model_type", std::string(quorvel::asr_model_type::to_name(type))}, {"force_clipboard_input", false}});
    }

    // `seconds` of speech: the sentence again and again, 300 ms apart.
    std::vector<float> speech_of(double seconds) const {
        const auto n = static_cast<std::size_t>(seconds * kRate);
        std::vector<float> out;
        while (out.size() < n) {
            out.insert(out.end(), speech_.begin(), speech_.end());
            out.insert(out.end(), kRate * 3 / 10, 0.0f);
        }
        out.resize(n);
        return out;
    }

    // One hold of the hotkey around `audio` for session `session`.
    void dictate(std::uint64_t session, const std::vector<float> & audio) {
        std::this_thread::sleep_for(350ms);  // past the press gate's interval
        hotkey(true);
        ASSERT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=" + std::to_string(session)); }))
            << log();
        mic_->say(audio);
        ASSERT_TRUE(eventually([&] { return mic_->quiet(); }));
        std::this_thread::sleep_for(400ms);
        hotkey(false);
    }

    // The milliseconds the queue logged for task `seq`, once it ended; -1 until then.
    long task_ms(std::uint64_t seq) const {
        const std::regex line("queue=transcribe seq=" + std::to_string(seq) + " event=(finished|failed) [^\n]*elapsed_ms=([0-9]+)");
        std::smatch m;
        const auto text = log();
        return std::regex_search(text, m, line) ? std::stol(m[2]) : -1;
    }
};

// Every run of a decoder that never ends stops at the budget of its piece (split and tried again down to a
// second of speech, then left out): the dictation ends in a time that grows with the audio, nothing is typed,
// and the failure is shown. A quit while it decodes ends the program at once.
TEST_F(GgufDictation, ADecoderThatNeverEndsStopsInProportionToTheAudioAndAQuitStopsItAtOnce) {
    ASSERT_NO_FATAL_FAILURE(use("endless", AsrModelType::FunAsrNano));
    ASSERT_NO_FATAL_FAILURE(start_app());
    std::uint64_t session = 0;
    for (const double seconds : {2.0, 5.0, 10.0}) {
        ASSERT_NO_FATAL_FAILURE(dictate(++session, speech_of(seconds)));
        long ms = -1;
        ASSERT_TRUE(eventually([&] { return (ms = task_ms(session)) >= 0; }, quorvel::test::kModelLoadLimit)) << log();
        std::printf("[budget] %.0f s of speech that never ends: the dictation ended after %ld ms\n", seconds, ms);
        RecordProperty("endless_ms_" + std::to_string(static_cast<int>(seconds)), std::to_string(ms));
        // Without a budget of its audio each run wrote 256 tokens: tens of seconds for ten seconds of speech.
        EXPECT_LT(ms, 2000 + 1500 * seconds) << seconds << " s";
        EXPECT_TRUE(has_log("queue=transcribe seq=" + std::to_string(session) + " event=failed")) << log();
    }
    EXPECT_EQ(target_->text(), "") << "nothing recognised, nothing typed";
    EXPECT_TRUE(has_log("语音片段识别失败，已跳过")) << log();
    EXPECT_TRUE(has_log("转写处理失败，session_id=3, details=识别结果不完整")) << log();

    ASSERT_NO_FATAL_FAILURE(dictate(++session, speech_of(10)));
    ASSERT_TRUE(eventually([&] { return count_log("实时录音 VAD 完成") == session; })) << log();
    std::this_thread::sleep_for(500ms);
    ASSERT_LT(task_ms(session), 0) << "the decode ended before the quit";
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(end_program(SIGTERM), 0) << slurp(root_ / "quorvel.out");
    const auto quit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    std::printf("[budget] a quit during that decode: the program ended %lld ms after SIGTERM\n", static_cast<long long>(quit_ms));
    RecordProperty("quit_ms", std::to_string(quit_ms));
    EXPECT_LT(quit_ms, 1000);
    EXPECT_TRUE(has_log("GGUF 识别失败 FunAsrNano: operation aborted")) << log();
}

// Qwen3-ASR whose longest audio is under three seconds: a sentence and, after a pause, a short word make two
// groups. The sentence's group gets its text; the word's is too short for the 45 tokens the model writes, so it is
// left out and the notice says part of the recording was not recognised. The control and unused tokens the
// model writes amid its text never reach the window.
TEST_F(GgufDictation, AGroupThatCannotBeRecognisedIsLeftOutWhileTheOthersAreTypedWithoutSpecialTokens) {
    ASSERT_NO_FATAL_FAILURE(use("mixed", AsrModelType::Qwen3Asr1_7B));
    ASSERT_NO_FATAL_FAILURE(start_app());
    std::vector<float> audio = speech_;
    audio.insert(audio.end(), kRate * 3 / 2, 0.0f);
    const auto word = quorvel::test::espeak_speech("yes", kRate);
    ASSERT_FALSE(word.empty());
    audio.insert(audio.end(), word.begin(), word.end());
    ASSERT_NO_FATAL_FAILURE(dictate(1, audio));
    const std::string expected = "hello world 0123456789abcdefghijklmnopqrstuvwxyz";
    EXPECT_TRUE(eventually([&] { return target_->text() == expected; }))
        << "typed: " << target_->text() << "\n" << log();
    EXPECT_TRUE(eventually([&] { return has_log("部分录音未能识别，session_id=1"); })) << log();
    EXPECT_TRUE(has_log("语音片段识别失败，已跳过")) << log();
    EXPECT_TRUE(has_log("VAD 合并转录完成: 1 个语音组")) << log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(target_->text(), expected) << "typed once, and nothing more";
}

}  // namespace
}  // namespace dictation_e2e
