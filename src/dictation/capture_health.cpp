/*
 * Judges a capture stream from one telemetry snapshot by checks in order of precedence: a stream
 * error beats a stall, and a stall beats any signal seen earlier.
 */
#include "dictation/capture_health.h"

namespace quorvel::dictation {

namespace {

std::chrono::milliseconds whole_ms(transcribe::capture::Instant from, transcribe::capture::Instant to) {
    // The cast truncates, so 2999.9 ms counts as 2999 and is still below a limit of 3000.
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

}  // namespace

CaptureHealthVerdict evaluate_capture_health(const transcribe::capture::CaptureTelemetrySnapshot & s,
                                             transcribe::capture::Instant now, const CaptureHealthLimits & limits) {
    using recording::RecordingHealth;
    if (s.last_error) return StreamErrorVerdict{*s.last_error};
    // Before the first callback the wait is measured from the session's start; with neither time
    // known there is no timeout.
    const auto reference = s.last_callback_at ? s.last_callback_at : s.session_started_at;
    if (reference && whole_ms(*reference, now) >= limits.callback_timeout) return CallbackTimeoutVerdict{};
    if (s.signal_detected) return RecordingHealth::Receiving;
    if (!s.first_callback_at) return RecordingHealth::AwaitingSignal;
    // With the default limits, silence reads as AwaitingSignal up to 1999 ms after the first
    // callback and as NoSignal from 2000 ms on.
    if (whole_ms(*s.first_callback_at, now) >= limits.no_signal_after) return RecordingHealth::NoSignal;
    return RecordingHealth::AwaitingSignal;
}

}  // namespace quorvel::dictation
