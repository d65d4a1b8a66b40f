/*
 * Turns the end of a session into runtime state, events and panel changes. A transcription result
 * is first recorded through record_transcribe_outcome, which yields a revision and whether it was
 * applied; only an applied result may touch the panel. A shown notice gets a detached expiry task
 * carrying the same session id and revision, which lets the runtime reject a stale expiry. Runtime
 * access goes through d_.recording.with, and events and window calls come after it returns.
 */
#include "recording/feedback.h"

#include <limits>

#include "logging/log.h"

namespace quorvel::recording {
namespace {

const logging::Logger log{"quorvel_lib::recording"};

// Compares against max - b because a + b itself would wrap: with a at max - 10 and b at 2500, the
// result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

PanelPlacement panel_placement(double width, const std::optional<platform::shell::Monitor> & monitor) {
    PanelPlacement p{{width, kPanelHeight}, std::nullopt};
    // The scale check also prevents a division by zero; without a usable monitor the size is still
    // returned, with no position.
    if (monitor && monitor->scale_factor > 0) {
        const double w = monitor->physical_width / monitor->scale_factor;
        const double h = monitor->physical_height / monitor->scale_factor;
        // For a 1920x1080 monitor at scale 1.5 the logical size is 1280x720, so a 260 wide panel
        // lands at x = (1280 - 260) / 2 = 510 and y = 720 - 36 - 100 = 584.
        p.position = platform::shell::Position{(w - width) / 2.0, h - kPanelHeight - kPanelBottomMargin};
    }
    return p;
}

double panel_width(const RecordingSessionSnapshot & snapshot) {
    const bool bad_health =
        snapshot.health == RecordingHealth::NoSignal || snapshot.health == RecordingHealth::DeviceError;
    return snapshot.feedback || bad_health ? kPanelNoticeWidth : kPanelWidth;
}

void FeedbackPresenter::show_floating_ball(double width) {
    if (d_.floating_ball_enabled()) d_.windows.show_floating_ball(width);
}

void FeedbackPresenter::hide_floating_ball() { d_.windows.hide_floating_ball(); }

// The caller passes the revision of a fault already stored in the runtime; nothing is recorded
// here.
void FeedbackPresenter::present_hard_fault(std::uint64_t session_id, std::uint64_t revision) {
    if (d_.floating_ball_enabled()) {
        show_floating_ball(kPanelNoticeWidth);
        spawn_feedback_expiry(kFailureNoticeMs, session_id, revision);
        return;
    }
    hide_floating_ball();
    // The request is emitted only when a widget window exists to act on it.
    if (d_.windows.widget_exists())
        d_.events.emit(RecordingNotificationRequest{session_id, revision, RecordingFeedbackKind::DeviceError});
}

asio::awaitable<void> FeedbackPresenter::schedule_feedback_expiry(std::uint64_t delay_ms, std::uint64_t session_id,
                                                                  std::uint64_t revision) {
    co_await d_.sleep(std::chrono::milliseconds(delay_ms));
    // Matching and removal happen in one operation under the runtime's lock, so no newer notice
    // can slip in between them.
    const auto snapshot = d_.recording.with([&](RecordingRuntime & r) { return r.expire_feedback(session_id, revision); });
    if (!snapshot) co_return;  // replaced by a later notice, or another session took over
    d_.events.emit(RecordingSessionSnapshotEvent{*snapshot});
    // During a recording the panel stays and shrinks to 110 once the notice is gone, or keeps 260
    // if the health is still bad. The setting is read again because it may have changed during the
    // sleep.
    if (snapshot->is_recording && d_.floating_ball_enabled())
        show_floating_ball(panel_width(*snapshot));
    else
        hide_floating_ball();
}

void FeedbackPresenter::spawn_feedback_expiry(std::uint64_t delay_ms, std::uint64_t session_id, std::uint64_t revision) {
    d_.runtime.spawn_detached(schedule_feedback_expiry(delay_ms, session_id, revision));
}

std::pair<std::uint64_t, bool> FeedbackPresenter::record_transcribe_outcome(std::uint64_t session_id,
                                                                            TranscribeOutcome outcome,
                                                                            std::optional<RecordingFeedback> feedback) {
    // Copied out first, since the feedback is moved into the runtime below and the event still
    // needs its expiry time.
    const std::optional<std::uint64_t> expires = feedback ? std::optional(feedback->expires_at_ms) : std::nullopt;
    const auto [revision, applied] =
        d_.recording.with([&](RecordingRuntime & r) { return r.record_outcome(session_id, std::move(feedback)); });
    d_.events.emit(TranscribeOutcomeEvent{session_id, revision, outcome, expires});
    return {revision, applied};
}

std::uint64_t FeedbackPresenter::present_partial_success(std::uint64_t session_id) {
    log.warn("部分录音未能识别，session_id={}", session_id);
    RecordingFeedback feedback{RecordingFeedbackKind::PartlyRecognised, std::nullopt,
                               saturating_add(d_.now_ms(), kFailureNoticeMs), 0};
    const auto [revision, applied] = record_transcribe_outcome(session_id, TranscribeOutcome::Succeeded, std::move(feedback));
    // When the outcome was not applied, the panel belongs to another session, so only the revision
    // is handed back.
    if (!applied) return revision;
    // A success outcome carries no notice of its own: the snapshot brings this one to the panel.
    d_.events.emit(RecordingSessionSnapshotEvent{d_.recording.with([](RecordingRuntime & r) { return r.snapshot(); })});
    if (d_.floating_ball_enabled()) {
        show_floating_ball(kPanelNoticeWidth);
        // The task sleeps as long as the stored expiry allows, using the revision just recorded so
        // that it removes this notice and no later one.
        spawn_feedback_expiry(kFailureNoticeMs, session_id, revision);
    }
    return revision;
}

void FeedbackPresenter::present_transcription_failure(std::uint64_t session_id, const TranscriptionFailure & failure) {
    // These defaults stand when neither test below matches, so a new failure alternative would be
    // reported as no speech.
    RecordingFeedbackKind kind = RecordingFeedbackKind::NoSpeech;
    TranscribeOutcome outcome = TranscribeOutcome::NoSpeech;
    if (std::holds_alternative<RecognitionFailed>(failure)) {
        kind = RecordingFeedbackKind::RecognitionFailed;
        outcome = TranscribeOutcome::RecognitionFailed;
    } else if (const auto * p = std::get_if<ProcessingFailed>(&failure)) {
        // The message goes only to the log; the notice itself carries just the kind.
        log.error("转写处理失败，session_id={}, details={}", session_id, p->message);
        kind = RecordingFeedbackKind::ProcessingFailed;
        outcome = TranscribeOutcome::ProcessingFailed;
    }
    RecordingFeedback feedback{kind, std::nullopt, saturating_add(d_.now_ms(), kFailureNoticeMs), 0};
    const auto [revision, applied] = record_transcribe_outcome(session_id, outcome, std::move(feedback));
    // The outcome event has already gone out by now, so returning here skips only the panel and
    // its expiry task.
    if (!applied || !d_.floating_ball_enabled()) return;
    show_floating_ball(kPanelNoticeWidth);
    spawn_feedback_expiry(kFailureNoticeMs, session_id, revision);
}

}  // namespace quorvel::recording
