/*
 * Takes a recording through the transcription task and checks what comes out: the delivered text,
 * the events, the usage figures, the queue's log and the gate's state. A test sets the scripted
 * parts of its rig, calls finish_and_run, and reads the results once that returns; the queue is
 * serial, so a drain task marks the end. On success the transcript passes the punctuation mode,
 * the result step, the script conversion and the delivery, and then the outcome and result events
 * follow. Reading the log stops it, so that comes last. The punctuation and speaking-time
 * functions are checked apart.
 */
#include "eventually.h"
#include "transcribe/queue/transcription_task.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../recording/fake_panel.h"
#include "log_capture.h"

namespace quorvel::transcribe {
namespace {

using namespace std::chrono_literals;
using recording::TranscriptionFailure;
using testing::LogCapture;

TEST(PunctuationMode, Table) {
    using enum settings::PunctuationMode;
    struct Case {
        const char * in;
        settings::PunctuationMode mode;
        const char * out;
    };
    // Trailing removal takes the whole run of marks at the end, wide and ASCII alike: "你好。。!"
    // loses three. Semicolons, colons and corner brackets do not count as marks and stay, and text
    // made only of marks ends up empty.
    const Case cases[] = {
        {"你好。。!", RemoveTrailing, "你好"},
        {"Hello, world.", RemoveTrailing, "Hello, world"},
        {"。？", RemoveTrailing, ""},
        {"", RemoveTrailing, ""},
        {"你好，世界。", RemoveAll, "你好世界"},
        {"a!b,c.d?e！f，g？h、i。", RemoveAll, "abcdefghi"},
        {"你好，世界。", Keep, "你好，世界。"},
        {"结束；", RemoveTrailing, "结束；"},
        {"结束；", RemoveAll, "结束；"},
        {"「引号」：", RemoveAll, "「引号」："},
        {"问？ ", RemoveTrailing, "问？ "},  // a blank is not a mark
    };
    for (const auto & c : cases) EXPECT_EQ(apply_punctuation_mode(c.in, c.mode), c.out) << c.in;
}

// 7 / 3.5 is exactly 2, and 8 / 3.5, about 2.29, gives 2 as well. The largest 64-bit count would
// give far more than 32 bits hold, so the result stops at 4294967295.
TEST(SpeakingEstimate, CharactersOverThreeAndAHalf) {
    EXPECT_EQ(estimate_speaking_seconds(7), 2u);
    EXPECT_EQ(estimate_speaking_seconds(8), 2u);
    EXPECT_EQ(estimate_speaking_seconds(0), 0u);
    EXPECT_EQ(estimate_speaking_seconds(35), 10u);
    EXPECT_EQ(estimate_speaking_seconds(UINT64_MAX), 4294967295u);
}

// The calls are written on a runtime thread without a lock. Read them only after finish_and_run
// has returned, because the drain's promise puts the task's writes before the test's reads.
class ScriptedResult final : public recording::ResultProcessor {
public:
    asio::awaitable<std::string> process_transcription_result(std::optional<std::string> template_id, std::string text,
                                                              std::string final_text) override {
        calls.push_back({std::move(template_id), text, final_text});
        co_return rewrite.value_or(final_text);
    }
    struct Call {
        std::optional<std::string> template_id;
        std::string text, final_text;
    };
    std::vector<Call> calls;
    std::optional<std::string> rewrite;  // none: the final text is chosen
};

class ScriptedDelivery final : public recording::TextDelivery {
public:
    asio::awaitable<std::expected<void, std::string>> output_text_to_cursor(std::string text) override {
        // Recorded before the failure is looked at, so a refused output also leaves its text here.
        texts.push_back(std::move(text));
        if (failure) co_return std::unexpected(*failure);
        co_return std::expected<void, std::string>{};
    }
    std::vector<std::string> texts;
    std::optional<std::string> failure;
};

class ScriptedUsage final : public recording::UsageStats {
public:
    explicit ScriptedUsage(settings::AppState & state) : state_(state) {}
    std::expected<void, std::string> update_stats(std::uint32_t e, std::uint32_t c, std::uint32_t r) override {
        // Called with the usage-statistics lock held.
        locked = !state_.usage_stats_lock.try_lock();
        if (!locked) state_.usage_stats_lock.unlock();
        std::lock_guard l(mu);
        args = {e, c, r};
        // Set after the arguments and the lock state are stored, so a test that has waited on the
        // future sees both. A promise can be set once, which allows one usage update for each rig.
        done.set_value();
        if (failure) return std::unexpected(*failure);
        return {};
    }
    std::mutex mu;
    std::array<std::uint32_t, 3> args{};
    std::atomic<bool> locked{false};
    std::promise<void> done;
    std::optional<std::string> failure;

private:
    settings::AppState & state_;
};

// The log capture comes first so that it is there before the queue writes and goes away last. The
// tasks come last because they are built from nearly everything above.
struct Rig {
    LogCapture logs;
    runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    settings::AppState state;
    recording::SharedRecordingRuntime recording;
    std::shared_ptr<events::RecordingSink> sink = std::make_shared<events::RecordingSink>();
    recording::testing::FakePanelWindows panel;
    // The clock stands still at 1000 ms, so an expiry of 3500 in the tests is a notice lasting
    // 2500 ms.
    recording::FeedbackPresenter feedback{recording::FeedbackDeps{
        .runtime = rt,
        .recording = recording,
        .events = events::Events(sink),
        .windows = panel,
        .floating_ball_enabled = [] { return false; },
        .now_ms = [] { return std::uint64_t{1000}; },
    }};
    ScriptedResult result;
    ScriptedDelivery delivery;
    ScriptedUsage usage{state};
    std::atomic<bool> exiting{false};
    // Makes the recogniser itself set `exiting`, so the exit falls between recognition and what
    // follows it.
    std::atomic<bool> exit_during_recognition{false};
    std::atomic<int> recognitions{0};
    std::expected<Transcript, TranscriptionFailure> recognised = Transcript{"你好，世界。", 2};
    ModelSwitchGate gate{[] { return false; }};
    QueueRuntime queue{rt};
    TranscriptionTasks tasks{TranscriptionTaskDeps{
        .runtime = rt,
        .queue = queue,
        .shutting_down = [this] { return exiting.load(); },
        .recognise = [this](std::vector<float> samples, std::uint32_t rate)
            -> asio::awaitable<std::expected<Transcript, TranscriptionFailure>> {
            EXPECT_EQ(samples.size(), 480u);
            EXPECT_EQ(rate, 48000u);
            ++recognitions;
            if (exit_during_recognition) exiting = true;
            co_return recognised;
        },
        .feedback = feedback,
        .result = result,
        .delivery = delivery,
        .usage = usage,
        .state = state,
        .events = events::Events(sink),
    }};

    // Without a startup lease taken and dropped, and then set_ready, the gate would refuse the
    // recording.
    Rig() {
        { auto startup = gate.startup_lease(); }
        gate.set_ready(true);
    }
    ~Rig() { rt.shutdown(); }

    // A finished session with its recording lease, handed to the queue; returns when the task ended.
    std::uint64_t finish_and_run(recording::RecordingContext context = {}) {
        std::uint64_t id = 0;
        auto begun = gate.begin_recording([&]() -> std::optional<std::uint64_t> {
            return recording.with([&](recording::RecordingRuntime & r) {
                id = r.begin_session({}, 1)->session_id;
                return id;
            });
        });
        EXPECT_TRUE(begun.has_value() && begun->has_value());
        recording.with([&](recording::RecordingRuntime & r) {
            r.mark_recording(id, recording::CaptureMode::SessionStream, "Mic");
            r.try_finish(id, recording::FinishReason::UserStop);
            r.complete_finish(id, std::nullopt);
        });
        // The session is over but its lease has not been given up, so the gate stays busy; the
        // lease then moves into the task and is gone when that has ended.
        EXPECT_TRUE(gate.task_snapshot().busy);
        auto lease = gate.take_recording_lease(id);
        tasks.enqueue_transcription_task(id, std::vector<float>(480, 0.1f), 48000, std::move(context),
                                         std::move(*lease));
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        // The promise is a parameter and not a capture: a coroutine copies its parameters into its
        // frame, while captures stay in the lambda object, which is gone once this function
        // returns.
        auto mark = [](std::shared_ptr<std::promise<void>> d) -> QueueTask {
            d->set_value();
            co_return std::expected<void, std::string>{};
        };
        queue.enqueue({std::nullopt, "test.drain"}, mark(done));
        EXPECT_EQ(f.wait_for(quorvel::test::kHangLimit), std::future_status::ready);
        return id;
    }
    // Stops logging, so use it once, after everything of interest has been logged. It looks only
    // at the first queued task, drops its "enqueued" and "started" lines and returns the rest from
    // "event=" on, which the tests expect to be one closing line.
    std::vector<std::string> queue_results() {
        std::vector<std::string> out;
        for (const auto & r : LogCapture::matching(logs.finish(), "queue=transcribe seq=1 event="))
            if (r.message.find("event=enqueued") == std::string::npos && r.message.find("event=started") == std::string::npos)
                out.push_back(r.message.substr(r.message.find("event=")));
        return out;
    }
};

TEST(TranscriptionTask, SuccessDeliversAndReportsTheResult) {
    Rig rig;
    const auto id = rig.finish_and_run({.template_id = "tpl", .shortcut = "alt+k"});
    EXPECT_FALSE(rig.gate.task_snapshot().busy);  // the lease went with the task

    ASSERT_EQ(rig.result.calls.size(), 1u);
    EXPECT_EQ(rig.result.calls[0].template_id, "tpl");
    EXPECT_EQ(rig.result.calls[0].text, "你好，世界。");  // before the punctuation mode
    EXPECT_EQ(rig.result.calls[0].final_text, "你好，世界");  // remove_trailing, the default
    EXPECT_EQ(rig.delivery.texts, std::vector<std::string>{"你好，世界"});

    const auto outcomes = rig.sink->payloads(recording::TranscribeOutcomeEvent::kName);
    const auto results = rig.sink->payloads(recording::TranscribeResultEvent::kName);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(outcomes[0]["outcome"], "success");
    EXPECT_TRUE(outcomes[0]["expiresAtMs"].is_null());
    // The audio lasts only 10 ms, so the duration of 1 is not its length; it fits the speaking
    // estimate for 5 characters, 5 / 3.5 or about 1.43. Both text fields carry the text after the
    // punctuation mode.
    EXPECT_EQ(results[0], (quorvel::Json{{"sessionId", id},
                                          {"revision", outcomes[0]["revision"]},
                                          {"text", "你好，世界"},
                                          {"rawText", "你好，世界"},
                                          {"duration", 1.0}}));
    const auto names = rig.sink->records();
    EXPECT_EQ(names.back().name, recording::TranscribeResultEvent::kName);  // after the outcome

    // The wait is on the update's own promise, since the end of the queue task does not show that
    // the update has run.
    ASSERT_EQ(rig.usage.done.get_future().wait_for(quorvel::test::kHangLimit), std::future_status::ready);
    {
        std::lock_guard l(rig.usage.mu);
        EXPECT_EQ(rig.usage.args, (std::array<std::uint32_t, 3>{1, 5, 2}));  // 5 characters, 2 replacements
    }
    EXPECT_TRUE(rig.usage.locked.load());
    const auto logged = rig.queue_results();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("event=finished")) << logged[0];
}

// Text with a piece missing is still delivered, with the notice that part could not be recognised.
TEST(TranscriptionTask, APartialTranscriptIsDeliveredWithItsNotice) {
    Rig rig;
    rig.recognised = Transcript{"你好。", 0, true};
    const auto id = rig.finish_and_run();
    ASSERT_EQ(rig.result.calls.size(), 1u);
    EXPECT_EQ(rig.result.calls[0].final_text, "你好");
    const auto outcomes = rig.sink->payloads(recording::TranscribeOutcomeEvent::kName);
    const auto results = rig.sink->payloads(recording::TranscribeResultEvent::kName);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(outcomes[0]["outcome"], "success");
    // A plain success has no expiry; here the notice gives it one, 1000 + 2500.
    EXPECT_EQ(outcomes[0]["expiresAtMs"], 3500);
    EXPECT_EQ(results[0]["revision"], outcomes[0]["revision"]);
    const auto notice = rig.recording.with([](recording::RecordingRuntime & r) { return r.snapshot().feedback; });
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->kind, recording::RecordingFeedbackKind::PartlyRecognised);
    EXPECT_EQ(notice->to_json()["kind"], "partly_recognised");
    // The panel learns of it from the snapshot (a success outcome shows nothing by itself).
    const auto snapshots = rig.sink->payloads(recording::RecordingSessionSnapshotEvent::kName);
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(snapshots.back()["feedback"]["kind"], "partly_recognised");
    EXPECT_EQ(snapshots.back()["revision"], outcomes[0]["revision"]);
    EXPECT_EQ(LogCapture::matching(rig.logs.finish(), "部分录音未能识别，session_id=" + std::to_string(id)).size(), 1u);
}

// No speech and an unrecognised recording are ordinary endings for the queue, reported in the
// outcome event but logged as finished. Only a processing failure is also passed to the queue as
// an error, with "转写处理失败: " put before its own message.
TEST(TranscriptionTask, RecognitionFailuresArePresented) {
    struct Case {
        TranscriptionFailure failure;
        const char * outcome;
        const char * queue_result;  // the start of what the queue logs
    };
    const Case cases[] = {
        {recording::NoSpeech{}, "no_speech", "event=finished"},
        {recording::RecognitionFailed{}, "recognition_failed", "event=finished"},
        {recording::ProcessingFailed{"识别任务失败: x"}, "processing_failed", "event=failed"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.outcome);
        Rig rig;
        rig.recognised = std::unexpected(c.failure);
        rig.finish_and_run();
        const auto outcomes = rig.sink->payloads(recording::TranscribeOutcomeEvent::kName);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0]["outcome"], c.outcome);
        EXPECT_EQ(outcomes[0]["expiresAtMs"], 3500);
        EXPECT_TRUE(rig.sink->payloads(recording::TranscribeResultEvent::kName).empty());
        EXPECT_TRUE(rig.result.calls.empty());
        EXPECT_FALSE(rig.gate.task_snapshot().busy);
        const auto logged = rig.queue_results();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_TRUE(logged[0].starts_with(c.queue_result)) << logged[0];
        if (std::holds_alternative<recording::ProcessingFailed>(c.failure)) {
            EXPECT_TRUE(logged[0].ends_with("error=转写处理失败: 识别任务失败: x")) << logged[0];
        }
    }
}

// What the result step chose is what goes out, converted when the setting says so at that moment; the
// result event keeps the transcript.
TEST(TranscriptionTask, TheChosenTextIsOutputInTheScriptTheSettingsAsk) {
    // In the second row "简体中文。" loses its full stop, the result step keeps the text as it is, and
    // the conversion gives "簡體中文". Conversion comes after the result step, so a rewrite is
    // converted too, while the event keeps the unconverted transcript.
    struct Case {
        const char * name;
        std::optional<std::string> rewrite;
        bool traditional;
        const char * delivered;
    };
    const Case cases[] = {
        {"transcript", std::nullopt, false, "简体中文"},
        {"transcript in traditional", std::nullopt, true, "簡體中文"},
        {"rewrite", "改写", false, "改写"},
        {"rewrite in traditional", "改写", true, "改寫"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.recognised = Transcript{"简体中文。", 0};
        rig.result.rewrite = c.rewrite;
        rig.state.system_settings.with([&](auto & s) { s.output_traditional_chinese = c.traditional; });
        rig.finish_and_run();
        EXPECT_EQ(rig.delivery.texts, std::vector<std::string>{c.delivered});
        EXPECT_EQ(rig.sink->payloads(recording::TranscribeResultEvent::kName).at(0)["text"], "简体中文");
    }
}

// Recognition succeeds here, but without delivery there is no result event. The delivery's error
// reaches the queue as it is, without the prefix that a recognition failure gets, and the usage
// failure does not take its place.
TEST(TranscriptionTask, AFailedOutputIsAProcessingFailure) {
    Rig rig;
    rig.delivery.failure = "无法输入文本";
    rig.usage.failure = "磁盘已满";  // logged, nothing more
    rig.finish_and_run();
    const auto outcomes = rig.sink->payloads(recording::TranscribeOutcomeEvent::kName);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["outcome"], "processing_failed");
    EXPECT_TRUE(rig.sink->payloads(recording::TranscribeResultEvent::kName).empty());
    const auto logged = rig.queue_results();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].ends_with("error=无法输入文本")) << logged[0];
}

// The exit is looked at before recognition, which then does not start, and again after it, when
// the transcript is dropped. Either way the queue sees an ordinary end and the lease is released,
// so the gate does not stay busy.
TEST(TranscriptionTask, NothingFollowsWhileTheApplicationExits) {
    for (const bool during : {false, true}) {
        SCOPED_TRACE(during ? "exit during recognition" : "exit before the task");
        Rig rig;
        rig.exiting = !during;
        rig.exit_during_recognition = during;
        rig.finish_and_run();
        EXPECT_EQ(rig.recognitions.load(), during ? 1 : 0);
        EXPECT_TRUE(rig.sink->payloads(recording::TranscribeOutcomeEvent::kName).empty());
        EXPECT_TRUE(rig.sink->payloads(recording::TranscribeResultEvent::kName).empty());
        EXPECT_TRUE(rig.result.calls.empty());
        EXPECT_FALSE(rig.gate.task_snapshot().busy);
        const auto logged = rig.queue_results();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_TRUE(logged[0].starts_with("event=finished")) << logged[0];
    }
}

TEST(TranscriptionTask, ThePunctuationModeIsReadAtTheTask) {
    Rig rig;
    // Set after the rig has built its tasks, so a mode copied at construction would fail this
    // test.
    rig.state.punctuation_mode.set(settings::PunctuationMode::RemoveAll);
    rig.finish_and_run();
    ASSERT_EQ(rig.result.calls.size(), 1u);
    EXPECT_EQ(rig.result.calls[0].final_text, "你好世界");
    EXPECT_EQ(rig.sink->payloads(recording::TranscribeResultEvent::kName).at(0)["text"], "你好世界");
}

}  // namespace
}  // namespace quorvel::transcribe
