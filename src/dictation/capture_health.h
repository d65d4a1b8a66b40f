#pragma once
// The health of a recording's capture stream, judged from its telemetry at one instant: a stream
// error or a stall ends the session; otherwise waiting for a signal, receiving, or no signal.
#include <chrono>
#include <string>
#include <variant>

#include "recording/recording_types.h"
#include "transcribe/capture/capture_telemetry.h"

namespace quorvel::dictation {

struct CaptureHealthLimits {
    // No audio callback for this long (since the last one, or since capture started when none
    // came) ends the session.
    std::chrono::milliseconds callback_timeout{3000};
    // Callbacks without any signal for this long after the first one: no_signal.
    std::chrono::milliseconds no_signal_after{2000};
};

struct StreamErrorVerdict {
    std::string text;
    bool operator==(const StreamErrorVerdict &) const = default;
};
struct CallbackTimeoutVerdict {
    bool operator==(const CallbackTimeoutVerdict &) const = default;
};
using CaptureHealthVerdict = std::variant<recording::RecordingHealth, StreamErrorVerdict, CallbackTimeoutVerdict>;

// Pure. Elapsed times are whole milliseconds of the monotonic clock.
CaptureHealthVerdict evaluate_capture_health(const transcribe::capture::CaptureTelemetrySnapshot & snapshot,
                                             transcribe::capture::Instant now, const CaptureHealthLimits & limits = {});

}  // namespace quorvel::dictation
