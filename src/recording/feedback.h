#pragma once
// What the user sees of a session's end: the floating panel's placement, the notice after a capture
// fault or a failed transcription, the outcome of every transcription with its
// "transcribe-outcome" event, and the expiry that removes a notice once its time is up.
//
// Runtime changes are single operations under the runtime's mutex; events and window requests
// follow after it is released.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "events/events.h"
#include "recording/panel_windows.h"
#include "recording/recording_runtime.h"
#include "recording/recording_types.h"
#include "runtime/runtime.h"

namespace quorvel::recording {

// Lifetime of the device_error notice and of the three transcription-failure notices.
inline constexpr std::uint64_t kFailureNoticeMs = 2500;

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::uint64_t wall_clock_ms();

struct FeedbackDeps {
    runtime::Runtime & runtime;
    SharedRecordingRuntime & recording;
    events::Events events;
    PanelWindows & windows;
    // The UI setting `floating_ball_enabled`, read anew at every use.
    std::function<bool()> floating_ball_enabled;
    std::function<std::uint64_t()> now_ms = wall_clock_ms;
    // How a notice's expiry task waits; tests shorten it.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        return runtime::sleep_for(d);
    };
};

class FeedbackPresenter {
public:
    explicit FeedbackPresenter(FeedbackDeps deps) : d_(std::move(deps)) {}

    // Shows the panel at `width` when the setting allows it; a failure is logged. Neither waits
    // for the main thread.
    void show_floating_ball(double width);
    void hide_floating_ball();

    // A capture fault of a finished session: the wide panel with an expiry task, or, with the
    // panel disabled, a "recording-notification-request" to the widget.
    void present_hard_fault(std::uint64_t session_id, std::uint64_t revision);

    // Sleeps, then removes the notice stored at `revision` if it is still shown for the session.
    asio::awaitable<void> schedule_feedback_expiry(std::uint64_t delay_ms, std::uint64_t session_id,
                                                   std::uint64_t revision);
    // The same as a task of its own.
    void spawn_feedback_expiry(std::uint64_t delay_ms, std::uint64_t session_id, std::uint64_t revision);

    // Records the outcome in the runtime and emits "transcribe-outcome" (also when a newer session
    // keeps it from being applied). Returns (revision, applied).
    std::pair<std::uint64_t, bool> record_transcribe_outcome(std::uint64_t session_id, TranscribeOutcome outcome,
                                                             std::optional<RecordingFeedback> feedback);

    // The notice of a failed transcription, shown for 2500 ms unless a newer session has begun.
    void present_transcription_failure(std::uint64_t session_id, const TranscriptionFailure & failure);
    // The success of a transcription whose text lacks a piece that could not be recognised: the outcome with
    // the "partly_recognised" notice, shown like a failure's. Returns the outcome's revision.
    std::uint64_t present_partial_success(std::uint64_t session_id);

private:
    FeedbackDeps d_;
};

}  // namespace quorvel::recording
