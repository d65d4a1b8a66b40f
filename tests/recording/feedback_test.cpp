/*
 * Checks where and how wide the recording panel is drawn, and how a presenter turns faults and
 * transcription outcomes into panel calls, events and timed notices. Most presenter tests build a
 * Rig, bring a session to the state they need through the shared runtime, call the presenter and
 * then read the fake panel, the event sink and the recorded waits. A notice is known by its
 * session id and the revision it was stored at, so a late expiry can be told from a current one.
 * Expiry runs on the runtime's threads, so tests either wait for its event or spawn the task
 * themselves and block on it.
 */
#include "recording/feedback.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fake_panel.h"
#include "platform/shell/fake_shell.h"
#include "recording/shell_panel_windows.h"
#include "window/labels.h"

namespace quorvel::recording {
namespace {

using testing::FakePanelWindows;
using namespace std::chrono_literals;

// Sizes and positions are logical, so the monitor's pixels are divided by its scale first. At
// scale 2.0, 2880x1800 becomes 1440x900: x = (1440 - 110) / 2 = 665 and y = 900 - 136 = 764. The
// 136 is measured to the panel's top edge, which leaves 100 below its height of 36. Without a
// monitor the size is still given, but the position stays empty.
TEST(PanelPlacement, CentredAbove136FromTheBottomInLogicalPixels) {
    struct Case {
        double width;
        std::optional<platform::shell::Monitor> monitor;
        PanelPlacement expected;
    };
    const Case cases[] = {
        {110, platform::shell::Monitor{2.0, 0, 0, 2880, 1800}, {{110, 36}, platform::shell::Position{665, 764}}},
        {260, platform::shell::Monitor{2.0, 0, 0, 2880, 1800}, {{260, 36}, platform::shell::Position{590, 764}}},
        {110, platform::shell::Monitor{1.0, 0, 0, 1920, 1080}, {{110, 36}, platform::shell::Position{905, 944}}},
        {260, std::nullopt, {{260, 36}, std::nullopt}},
    };
    for (const auto & c : cases) EXPECT_EQ(panel_placement(c.width, c.monitor), c.expected) << c.width;
}

// Two things widen the panel to 260: a health of NoSignal or DeviceError, or a stored notice
// whatever the health is. The last case pairs a notice with Receiving, which alone would give 110,
// to show that the notice is enough.
TEST(PanelPlacement, WidthRule) {
    struct Case {
        std::optional<RecordingHealth> health;
        bool notice;
        double width;
    };
    const Case cases[] = {
        {std::nullopt, false, 110}, {RecordingHealth::AwaitingSignal, false, 110}, {RecordingHealth::Receiving, false, 110},
        {RecordingHealth::NoSignal, false, 260}, {RecordingHealth::DeviceError, false, 260},
        {RecordingHealth::Receiving, true, 260},
    };
    for (const auto & c : cases) {
        RecordingSessionSnapshot s;
        s.health = c.health;
        // A default notice will do, because the case asks only whether one is present, not what
        // kind it is.
        if (c.notice) s.feedback = RecordingFeedback{};
        EXPECT_EQ(panel_width(s), c.width);
    }
}

// The presenter over a real run time, a recording sink and the fake panel; notices wait 1/100 of
// their time and the waits asked for are kept.
struct Rig {
    // Declared first and so destroyed last, after the presenter that holds a reference to it. The
    // same order keeps the recording, the sink, the panel, the mutex and the list of waits alive
    // for as long as the presenter's callbacks can use them.
    runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    SharedRecordingRuntime recording;
    std::shared_ptr<events::RecordingSink> sink = std::make_shared<events::RecordingSink>();
    FakePanelWindows panel;
    std::atomic<bool> panel_enabled{true};
    std::mutex mu;
    std::vector<std::chrono::milliseconds> sleeps;
    // The clock stands still at 1'000'000, so a notice that expires at 1'002'500 asks for a wait
    // of exactly 2500 ms. The sleep callback records that full figure and then really waits 2500 /
    // 100 = 25 ms. The panel setting is read through a callback, so a test can flip it after the
    // presenter is built.
    FeedbackPresenter presenter{FeedbackDeps{
        .runtime = rt,
        .recording = recording,
        .events = events::Events(sink),
        .windows = panel,
        .floating_ball_enabled = [this] { return panel_enabled.load(); },
        .now_ms = [] { return std::uint64_t{1'000'000}; },
        .sleep = [this](std::chrono::milliseconds d) {
            {
                // The list is written from runtime threads while the test thread may read it
                // through waits(). The inner block releases the lock before the sleep is made, so
                // it is not held while waiting.
                std::lock_guard l(mu);
                sleeps.push_back(d);
            }
            return runtime::sleep_for(d / 100);
        },
    }};

    // The runtime is shut down in the destructor's body, which runs before the members are
    // destroyed, because its tasks use the presenter, the panel and the sink.
    ~Rig() { rt.shutdown(); }

    // A session that recorded and was completed (with the fault notice when `fault`).
    std::pair<std::uint64_t, RecordingSessionSnapshot> finished(bool fault) {
        // Begin, mark, finish and complete run under one lock, so no other caller sees the session
        // half way. They take the revision from 0 to 4. The fault notice is built with revision 0,
        // and the runtime replaces that with the revision at which it stores the notice.
        return recording.with([&](RecordingRuntime & r) {
            const auto id = r.begin_session({}, 1)->session_id;
            r.mark_recording(id, CaptureMode::SessionStream, "Mic");
            r.try_finish(id, fault ? FinishReason::StreamError : FinishReason::UserStop);
            std::optional<RecordingFeedback> fb;
            if (fault) fb = RecordingFeedback{RecordingFeedbackKind::DeviceError, "Mic", 1'002'500, 0};
            return std::pair{id, *r.complete_finish(id, fb)};
        });
    }
    std::vector<std::chrono::milliseconds> waits() {
        std::lock_guard l(mu);
        return sleeps;
    }
    // Waits until `name` was emitted `n` times (or a second passed).
    std::vector<quorvel::Json> await_events(const char * name, std::size_t n) {
        // Polls every 2 ms and gives up at the deadline, returning whatever has arrived by then.
        // Callers must therefore check the size before they index the result.
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (sink->payloads(name).size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        return sink->payloads(name);
    }
};

// The whole path of a fault: the panel is shown wide at once, one wait of 1'002'500 - 1'000'000 =
// 2500 ms is asked for, and the expiry then emits a snapshot without the notice, one revision
// later. No notification is requested, since the panel has already told the user.
TEST(FeedbackPresenter, HardFaultWithThePanelShowsItWideAndExpiresTheNotice) {
    Rig rig;
    const auto [id, snapshot] = rig.finished(true);
    rig.presenter.present_hard_fault(id, snapshot.revision);
    ASSERT_EQ(rig.panel.shown().size(), 1u);
    EXPECT_EQ(rig.panel.shown()[0].size.width, 260);

    const auto expired = rig.await_events(RecordingSessionSnapshotEvent::kName, 1);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_TRUE(expired[0]["feedback"].is_null());
    EXPECT_EQ(expired[0]["revision"], snapshot.revision + 1);
    EXPECT_EQ(expired[0]["health"], "device_error");  // the health stays; only the notice goes
    EXPECT_EQ(rig.waits(), (std::vector<std::chrono::milliseconds>{2500ms}));
    EXPECT_EQ(rig.panel.hidden(), 1);  // no session records: the panel goes away
    EXPECT_TRUE(rig.sink->payloads(RecordingNotificationRequest::kName).empty());
}

// With the panel switched off, a fault hides it and falls back to a notification request, which is
// emitted only if the widget exists to receive it. The request carries the session id and the
// revision, so the page can match it to a snapshot.
TEST(FeedbackPresenter, HardFaultWithoutThePanelAsksTheWidgetForANotification) {
    for (const bool widget : {true, false}) {
        SCOPED_TRACE(widget);
        Rig rig;
        rig.panel_enabled = false;
        rig.panel.widget = widget;
        const auto [id, snapshot] = rig.finished(true);
        rig.presenter.present_hard_fault(id, snapshot.revision);
        EXPECT_TRUE(rig.panel.shown().empty());
        EXPECT_EQ(rig.panel.hidden(), 1);
        const auto requests = rig.sink->payloads(RecordingNotificationRequest::kName);
        if (widget) {
            ASSERT_EQ(requests.size(), 1u);
            // The members in their declared order, as the page receives them.
            EXPECT_EQ(requests[0].dump(), R"({"sessionId":)" + std::to_string(id) + R"(,"revision":)" +
                                              std::to_string(snapshot.revision) + R"(,"kind":"device_error"})");
        } else {
            EXPECT_TRUE(requests.empty());
        }
        // Longer than the 25 ms a scaled expiry would take, so a wrongly scheduled one would have
        // shown up in the waits by now.
        std::this_thread::sleep_for(60ms);
        EXPECT_TRUE(rig.waits().empty());  // no expiry task: the notice stays in the snapshot
        EXPECT_TRUE(rig.recording.snapshot().feedback);
    }
}

// The fault's notice is stored at revision 4 and the failure's at 5. An expiry started for 4 must
// change nothing and emit nothing, or it would cut the newer notice short. The expiry for 5
// removes it and emits one snapshot.
TEST(FeedbackPresenter, AReplacedNoticeIsLeftToItsOwnExpiry) {
    Rig rig;
    rig.panel_enabled = false;  // no expiry tasks of their own: this test runs them
    const auto [id, snapshot] = rig.finished(true);
    rig.presenter.present_transcription_failure(id, NoSpeech{});  // replaces the fault's notice
    const auto failure_revision = rig.recording.snapshot().feedback->revision;

    // get() blocks until the expiry task has ended, so the state can be checked straight after it
    // without polling.
    rig.rt.spawn(rig.presenter.schedule_feedback_expiry(0, id, snapshot.revision)).get();
    ASSERT_TRUE(rig.recording.snapshot().feedback);
    EXPECT_EQ(rig.recording.snapshot().feedback->revision, failure_revision);
    EXPECT_TRUE(rig.sink->payloads(RecordingSessionSnapshotEvent::kName).empty());

    rig.rt.spawn(rig.presenter.schedule_feedback_expiry(0, id, failure_revision)).get();
    EXPECT_FALSE(rig.recording.snapshot().feedback);
    EXPECT_EQ(rig.sink->payloads(RecordingSessionSnapshotEvent::kName).size(), 1u);
}

// When a notice expires while a session still records, the panel is not hidden but shown again at
// the width the remaining state calls for. The health is first AwaitingSignal, set by
// mark_recording, which gives 110, and later NoSignal, which gives 260. With the setting off, the
// same expiry hides the panel instead.
TEST(FeedbackPresenter, ExpiryDuringARecordingReshowsThePanelByTheWidthRule) {
    Rig rig;
    const auto id = rig.recording.with([](RecordingRuntime & r) {
        const auto id = r.begin_session({}, 1)->session_id;
        r.mark_recording(id, CaptureMode::SessionStream, "Mic");
        return id;
    });
    // Each stored notice has its own revision, so it is read back every time and handed to the
    // expiry meant for that notice.
    const auto revision = rig.recording.with(
        [&](RecordingRuntime & r) { return r.store_device_changed_notice(id, "Mic", 5)->feedback->revision; });
    rig.rt.spawn(rig.presenter.schedule_feedback_expiry(0, id, revision)).get();
    ASSERT_EQ(rig.panel.shown().size(), 1u);
    EXPECT_EQ(rig.panel.shown()[0].size.width, 110);

    rig.recording.with([&](RecordingRuntime & r) { r.update_health(id, RecordingHealth::NoSignal); });
    const auto again = rig.recording.with(
        [&](RecordingRuntime & r) { return r.store_device_changed_notice(id, "Mic", 5)->feedback->revision; });
    rig.rt.spawn(rig.presenter.schedule_feedback_expiry(0, id, again)).get();
    ASSERT_EQ(rig.panel.shown().size(), 2u);
    EXPECT_EQ(rig.panel.shown()[1].size.width, 260);  // no signal keeps it wide

    rig.panel_enabled = false;
    const auto third = rig.recording.with(
        [&](RecordingRuntime & r) { return r.store_device_changed_notice(id, "Mic", 5)->feedback->revision; });
    rig.rt.spawn(rig.presenter.schedule_feedback_expiry(0, id, third)).get();
    EXPECT_EQ(rig.panel.shown().size(), 2u);
    EXPECT_EQ(rig.panel.hidden(), 1);
}

// For a failure, the outcome event and the stored notice use the same name and revision, one above
// that of the completed session. The expiry is the fixed clock plus 2500 ms, and there is no
// device name because the device is not at fault.
TEST(FeedbackPresenter, TranscriptionFailuresRecordTheirOutcomeAndNotice) {
    struct Case {
        TranscriptionFailure failure;
        const char * outcome;
    };
    const Case cases[] = {
        {NoSpeech{}, "no_speech"},
        {RecognitionFailed{}, "recognition_failed"},
        {ProcessingFailed{"识别任务失败: boom"}, "processing_failed"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.outcome);
        Rig rig;
        const auto [id, snapshot] = rig.finished(false);
        rig.presenter.present_transcription_failure(id, c.failure);
        const auto outcomes = rig.sink->payloads(TranscribeOutcomeEvent::kName);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0]["outcome"], c.outcome);
        EXPECT_EQ(outcomes[0]["expiresAtMs"], 1'002'500u);
        EXPECT_EQ(outcomes[0]["revision"], snapshot.revision + 1);
        // The stored notice is checked before the wait for the snapshot event further down,
        // because that event means the notice has expired and is gone.
        const auto stored = rig.recording.snapshot().feedback;
        ASSERT_TRUE(stored);
        EXPECT_EQ(to_name(stored->kind), c.outcome);
        EXPECT_FALSE(stored->device_name);
        EXPECT_EQ(stored->revision, snapshot.revision + 1);
        ASSERT_EQ(rig.panel.shown().size(), 1u);
        EXPECT_EQ(rig.panel.shown()[0].size.width, 260);
        EXPECT_EQ(rig.await_events(RecordingSessionSnapshotEvent::kName, 1).size(), 1u);
        EXPECT_FALSE(rig.recording.snapshot().feedback);
    }
}

// A late failure must not put its notice on a newer session. Its outcome is still emitted under
// the old id, so the listener learns how that transcription ended, but no panel is shown and no
// expiry is started.
TEST(FeedbackPresenter, AFailureAfterTheNextRecordingBeganOnlyEmitsItsOutcome) {
    Rig rig;
    const auto [id, snapshot] = rig.finished(false);
    rig.recording.with([](RecordingRuntime & r) { r.begin_session({}, 2); });
    rig.presenter.present_transcription_failure(id, RecognitionFailed{});
    const auto outcomes = rig.sink->payloads(TranscribeOutcomeEvent::kName);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["sessionId"], id);
    EXPECT_FALSE(rig.recording.snapshot().feedback);
    EXPECT_TRUE(rig.panel.shown().empty());
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(rig.waits().empty());
}

// A success stores no notice, so passing nullopt removes the one the fault left and the event's
// expiresAtMs is null. No snapshot event is emitted here; the outcome event carries the new
// revision.
TEST(FeedbackPresenter, SuccessClearsThePreviousNotice) {
    Rig rig;
    const auto [id, snapshot] = rig.finished(true);
    const auto [revision, applied] = rig.presenter.record_transcribe_outcome(id, TranscribeOutcome::Succeeded, std::nullopt);
    EXPECT_TRUE(applied);
    EXPECT_FALSE(rig.recording.snapshot().feedback);
    const auto outcomes = rig.sink->payloads(TranscribeOutcomeEvent::kName);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["revision"], revision);
    EXPECT_TRUE(outcomes[0]["expiresAtMs"].is_null());
    EXPECT_TRUE(rig.sink->payloads(RecordingSessionSnapshotEvent::kName).empty());
}

// The setting is consulted on each show call: the same presenter ignores the first request and
// obeys the second, once the flag has been flipped.
TEST(FeedbackPresenter, ThePanelSetting) {
    Rig rig;
    rig.panel_enabled = false;
    rig.presenter.show_floating_ball(110);
    EXPECT_TRUE(rig.panel.shown().empty());
    rig.panel_enabled = true;
    rig.presenter.show_floating_ball(110);
    EXPECT_EQ(rig.panel.shown().size(), 1u);
    rig.presenter.hide_floating_ball();
    EXPECT_EQ(rig.panel.hidden(), 1);
}

// The panel the recording shows is the app's one declaration: titled, on every workspace, never
// taking the focus, at the size and place the presenter asks for.
TEST(ShellPanelWindows, BuildsThePanelFromItsDeclaration) {
    platform::shell::FakeShell shell;
    ShellPanelWindows windows(shell.windows(), shell.main_thread(), [] { return window::UiLanguage::English; });
    windows.show_floating_ball(kPanelNoticeWidth);
    // The window is looked up only after the fake main thread has run its pending work, since
    // showing the panel goes through that thread.
    shell.fake_main.run_pending();
    const auto panel = shell.fake_windows.window(window::kFloatingBall);
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->options.title, "Quorvel Recording");
    EXPECT_EQ(panel->options.url, "floating.html");
    EXPECT_TRUE(panel->options.visible_on_all_workspaces);
    EXPECT_FALSE(panel->options.focusable);
    EXPECT_FALSE(panel->options.decorations);
    EXPECT_TRUE(panel->visible);
    EXPECT_EQ(panel->options.size.width, 260);
}

}  // namespace
}  // namespace quorvel::recording
