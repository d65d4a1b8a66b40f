// The core as the desktop layer will drive it: a session begun under the gate, finished in the
// runtime, its audio handed to the queue, recognised through the stand-in detector and a scripted
// recogniser, delivered, and reported.
#include "transcribe/queue/dictation_core.h"

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "../recording/fake_panel.h"

namespace quorvel::transcribe {
namespace dictation_core_test {
namespace {

using namespace std::chrono_literals;

// Ignores the audio and gives back one fixed text, so the assertions do not depend on real
// recognition. The text has a word for a dictionary rule to replace and a closing full stop for
// the punctuation mode to remove.
class Echo final : public AsrModel {
public:
    asr_model_type::AsrModelType model_type() const override { return asr_model_type::AsrModelType::SenseVoiceSmall; }
    std::optional<std::size_t> max_audio_samples() const override { return 400000; }
    EngineText transcribe(std::vector<float>, std::uint32_t, const StopCheck & stop) override {
        return std::string("洗衣机 works.");
    }
};

// The delivery runs on a runtime thread while the test waits on its own, so the text is stored
// under the lock before the semaphore is released: a test that has acquired the semaphore finds
// the text there.
class Collect final : public recording::TextDelivery {
public:
    asio::awaitable<std::expected<void, std::string>> output_text_to_cursor(std::string text) override {
        {
            std::lock_guard l(mu);
            texts.push_back(text);
        }
        delivered.release();
        co_return std::expected<void, std::string>{};
    }
    std::mutex mu;
    std::vector<std::string> texts;
    std::binary_semaphore delivered{0};
};

// Later members hold references to earlier ones, so the order of declaration matters: members are
// destroyed in reverse, the core first. The destructor body runs before any of that and stops the
// runtime while everything its tasks refer to still exists.
struct Rig {
    runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    std::shared_ptr<events::RecordingSink> sink = std::make_shared<events::RecordingSink>();
    settings::AppState state;
    AsrEngineManager engines{rt, [](asr_model_type::AsrModelType, const std::string &, const std::string &) -> EngineResult {
                                 return std::shared_ptr<AsrModel>(std::make_shared<Echo>());
                             }};
    ModelSwitchGate gate{[this] { return engines.shutting_down(); }};
    replace_dict::ReplaceDictRuntimeStore replacements;
    VadEnvironment vad_env{.find_model_dir = [] { return std::optional<std::filesystem::path>(QUEUE_VAD_FIXTURE_DIR); },
                           .begin_native_job = {}};
    recording::testing::FakePanelWindows panel;
    Collect delivery;
    DictationCore core{DictationCoreDeps{
        .runtime = rt,
        .events = events::Events(sink),
        .state = state,
        .engines = engines,
        .gate = gate,
        .replacements = replacements,
        .vad = vad_env,
        .punctuation = [] { return std::expected<std::shared_ptr<PunctuationEngine>, std::string>(nullptr); },
        .resolve = [](std::string_view) -> std::expected<std::filesystem::path, std::string> {
            return std::unexpected("unused");
        },
        .panel = panel,
        .floating_ball_enabled = [] { return true; },
        .delivery = delivery,
        .result = nullptr,
        .usage = nullptr,
    }};
    ~Rig() { rt.shutdown(); }
};

// Faint noise with two seconds of loud sound in the middle, at 48 kHz.
std::vector<float> recording_audio() {
    // Samples 48000 to 143999, the second and third of four seconds, are loud: a deviation of 0.2
    // against 0.0003 leaves the detector a clear start and end of speech. The fixed seed repeats
    // the same noise on each run.
    std::vector<float> v(4 * 48000);
    std::mt19937 rng(2);
    std::normal_distribution<float> quiet(0.0f, 3e-4f), loud(0.0f, 0.2f);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i >= 48000 && i < 3 * 48000) ? loud(rng) : quiet(rng);
    return v;
}

TEST(DictationCore, BeginningASessionGoesThroughTheGate) {
    Rig rig;
    // No startup lease has been taken yet, so the gate still answers that it is loading; taking
    // one and dropping it changes the answer to not ready.
    EXPECT_EQ(rig.core.begin_recording({}).error(), kGateLoadingText);
    { auto startup = rig.gate.startup_lease(); }
    EXPECT_EQ(rig.core.begin_recording({}).error(), kGateNotReadyText);
    rig.gate.set_ready(true);
    // Two layers come back: the outer one carries the gate's refusal, the inner one is empty when
    // the gate agreed but another session is active.
    auto first = rig.core.begin_recording({.template_id = "t", .shortcut = "alt+k"});
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->session_id, 1u);
    EXPECT_GT((*first)->snapshot.started_at_ms.value_or(0), 1'600'000'000'000u);
    EXPECT_TRUE(rig.gate.task_snapshot().busy);
    auto second = rig.core.begin_recording({});
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());  // one session at a time
    EXPECT_EQ(rig.core.recording.with([](recording::RecordingRuntime & r) { return r.active()->context.template_id; }),
              "t");
    // Session 1 was not finished; giving back its lease is enough to clear the gate's busy state.
    rig.core.take_recording_lease(1)->release();
    EXPECT_FALSE(rig.gate.task_snapshot().busy);
}

TEST(DictationCore, AFinishedRecordingIsRecognisedDeliveredAndReported) {
    Rig rig;
    { auto startup = rig.gate.startup_lease(); }
    rig.gate.set_ready(true);
    ASSERT_TRUE(rig.rt.spawn(rig.engines.init_with_model(asr_model_type::AsrModelType::SenseVoiceSmall, "", "")).get().has_value());
    // Echo's "洗衣机 works." becomes "袭击 works." by this rule and then loses its full stop, which
    // gives the text expected below.
    replace_dict::ReplaceDictConfig rules;
    (void)rules.insert("洗衣机", "袭击");
    rig.replacements.publish(std::make_shared<const replace_dict::ReplaceDictRuntime>(
        replace_dict::ReplaceDictRuntime::compile(rules).value()));

    auto started = rig.core.begin_recording({});
    ASSERT_TRUE(started.has_value() && started->has_value());
    const auto id = (*started)->session_id;
    rig.core.recording.with([&](recording::RecordingRuntime & r) {
        r.mark_recording(id, recording::CaptureMode::SessionStream, "Mic");
        r.try_finish(id, recording::FinishReason::UserStop);
        r.complete_finish(id, std::nullopt);
    });
    rig.core.transcription.enqueue_transcription_task(id, recording_audio(), 48000, {}, std::move(*rig.core.take_recording_lease(id)));

    // Delivery comes before the result event, and the sink has nothing to wait on, so the event is
    // polled for afterwards, at most 1000 times with 2 ms between.
    ASSERT_TRUE(rig.delivery.delivered.try_acquire_for(10s));
    for (int i = 0; i < 1000 && rig.sink->payloads(recording::TranscribeResultEvent::kName).empty(); ++i)
        std::this_thread::sleep_for(2ms);
    {
        std::lock_guard l(rig.delivery.mu);
        EXPECT_EQ(rig.delivery.texts, (std::vector<std::string>{"袭击 works"}));  // remove_trailing by default
    }
    const auto results = rig.sink->payloads(recording::TranscribeResultEvent::kName);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["text"], "袭击 works");
    EXPECT_EQ(results[0]["sessionId"], id);
    // The task may still hold the lease when its result event appears, so the gate gets about a
    // second to become idle.
    for (int i = 0; i < 1000 && rig.gate.task_snapshot().busy; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(rig.gate.task_snapshot().busy);
}

}  // namespace
}  // namespace dictation_core_test
}  // namespace quorvel::transcribe
