// The capture monitor of a recording session: every period it checks the stream's telemetry, ends
// the session on a stream error or a stall, confirms the device once, and publishes health and
// level.
#include <limits>

#include "dictation/recording_controller.h"
#include "logging/log.h"

namespace quorvel::dictation {

namespace {

using recording::RecordingRuntime;

std::uint64_t add_saturating_capture_monitor(std::uint64_t a, std::uint64_t b) {
    // The comparison subtracts from the maximum instead of adding, so the check itself cannot
    // wrap. With b = 1500, an a of the maximum minus 1000 exceeds the maximum minus 1500 and the
    // result is the maximum.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void RecordingController::spawn_capture_monitor(std::uint64_t session_id, std::string device_name,
                                                std::shared_ptr<transcribe::capture::CaptureTelemetry> telemetry) {
    // The task runs detached and nobody waits for it, so it ends itself once its session is no
    // longer recording. It shares ownership of the telemetry and holds its own copy of the device
    // name.
    d_.runtime.spawn_detached(run_capture_monitor(session_id, std::move(device_name), std::move(telemetry)));
}

asio::awaitable<void> RecordingController::run_capture_monitor(
    std::uint64_t session_id, std::string device_name, std::shared_ptr<transcribe::capture::CaptureTelemetry> telemetry) {
    bool device_confirmed = false;
    // Ticks keep their spacing from the start rather than from the end of each check.
    auto next = runtime::Clock::now();
    for (;;) {
        // With a period of 80 ms, ticks fall at 80, 160 and 240 ms after the start even when a
        // check takes 10 ms. If a check ends at 500 ms with next still at 160, next is set to 500
        // and the following tick comes at 580.
        next += d_.monitor.period;
        co_await runtime::sleep_until(next);
        // Checked after each sleep, because the session may have been finished by another caller
        // in the meantime.
        if (!d_.recording.is_session_recording(session_id)) co_return;
        const auto snapshot = telemetry->snapshot();
        // The telemetry names the session it is collecting for; once that is a different one, its
        // figures must not be judged or published under this id.
        if (snapshot.active_session != session_id) co_return;
        const auto verdict = evaluate_capture_health(snapshot, transcribe::capture::Instant::clock::now(), d_.monitor.limits);
        if (const auto * error = std::get_if<StreamErrorVerdict>(&verdict)) {
            // The monitor ends a session through finish_session like every other caller. If a user
            // stop has claimed the session first, the call finds nothing to claim and returns.
            auto finish = finish_session(session_id, recording::FinishReason::StreamError, error->text);
            co_await std::move(finish);
            co_return;
        }
        if (std::holds_alternative<CallbackTimeoutVerdict>(verdict)) {
            auto finish = finish_session(session_id, recording::FinishReason::CallbackTimeout, std::string(kCallbackTimeoutDetail));
            co_await std::move(finish);
            co_return;
        }
        if (snapshot.first_callback_at && !device_confirmed) {
            // Set before the call, so the confirmation is tried once per monitor whether or not
            // the runtime accepts it. The first audio callback is what proves the device works.
            device_confirmed = true;
            emit_device_confirmation(session_id, device_name);
        }
        // The two other alternatives have returned above, so the variant holds a RecordingHealth
        // here and std::get cannot throw.
        update_health(session_id, std::get<recording::RecordingHealth>(verdict));
        update_level(session_id, snapshot.level);
        // A stall of the run time must not turn into a burst of checks.
        if (next < runtime::Clock::now()) next = runtime::Clock::now();
    }
}

void RecordingController::update_level(std::uint64_t session_id, float level) {
    // The lambda changes the runtime and hands out a copy; the event is emitted from that copy
    // after the runtime call has returned. No copy means no event.
    auto copy = d_.recording.with([&](RecordingRuntime & r) { return r.update_level(session_id, level); });
    if (copy) d_.events.emit(recording::RecordingLevelEvent{*copy});
}

void RecordingController::update_health(std::uint64_t session_id, recording::RecordingHealth health) {
    // An empty result ends the update without an event or a panel change, so a health value the
    // runtime did not take is not shown.
    auto copy = d_.recording.with([&](RecordingRuntime & r) { return r.update_health(session_id, health); });
    if (!copy) return;
    d_.events.emit(recording::RecordingHealthEvent{*copy});
    // show_floating_ball does nothing while the panel is disabled.
    if (copy->is_recording) d_.feedback.show_floating_ball(recording::panel_width(*copy));
}

void RecordingController::emit_device_confirmation(std::uint64_t session_id, const std::string & device_name) {
    // Confirming and storing the notice are two separate runtime operations with an event between
    // them. The session can change in between, which is why the second result is checked as well.
    auto change = d_.recording.with([&](RecordingRuntime & r) { return r.confirm_device(session_id, device_name); });
    if (!change) return;
    d_.events.emit(recording::RecordingDeviceChangedEvent{session_id, change->revision, change->previous_device_name,
                                                          change->device_name});
    // The notice stores an absolute wall-clock end, while the expiry task below gets the plain
    // duration together with the revision of the snapshot that holds the notice.
    const auto expires = add_saturating_capture_monitor(recording::wall_clock_ms(), kDeviceChangedNoticeMs);
    auto copy = d_.recording.with(
        [&](RecordingRuntime & r) { return r.store_device_changed_notice(session_id, device_name, expires); });
    if (!copy) return;
    d_.events.emit(recording::RecordingSessionSnapshotEvent{*copy});
    if (d_.ui_settings().floating_ball_enabled) {
        d_.feedback.show_floating_ball(recording::kPanelNoticeWidth);
        d_.feedback.spawn_feedback_expiry(kDeviceChangedNoticeMs, session_id, copy->revision);
    }
}

}  // namespace quorvel::dictation
