// The capture health verdict at one instant, from a telemetry snapshot and an injected clock.
#include "dictation/capture_health.h"

#include <gtest/gtest.h>

namespace quorvel::dictation {
namespace {

using namespace std::chrono_literals;
using recording::RecordingHealth;
using transcribe::capture::CaptureTelemetrySnapshot;
using transcribe::capture::Instant;

// Every time in these tests is an offset from this fixed point, so nothing sleeps or reads the
// real clock.
const Instant t0{std::chrono::seconds(1000)};

struct Case {
    const char * name;
    std::optional<std::string> error;
    // An empty value means the event never happened, while 0ms means it happened at t0 itself.
    std::optional<std::chrono::milliseconds> started, first, last;  // after t0
    bool signal;
    std::chrono::milliseconds now;  // after t0
    CaptureHealthVerdict verdict;
};

TEST(CaptureHealth, VerdictTable) {
    // Rows come in pairs around a limit, which is itself inclusive. A last callback at 1000ms
    // still passes at 3999ms and times out at 4000ms. Silence counts from the first callback:
    // 100ms plus 2 s gives NoSignal at 2100ms, with the last callback at 2090ms keeping the
    // timeout out.
    const Case cases[] = {
        {"error wins over everything", "device gone", 0ms, 0ms, 10ms, true, 20ms, StreamErrorVerdict{"device gone"}},
        {"no callback yet", std::nullopt, 0ms, {}, {}, false, 2999ms, RecordingHealth::AwaitingSignal},
        {"no callback for 3 s since the start", std::nullopt, 0ms, {}, {}, false, 3000ms, CallbackTimeoutVerdict{}},
        {"callbacks stopped 2999 ms ago", std::nullopt, 0ms, 100ms, 1000ms, true, 3999ms, RecordingHealth::Receiving},
        {"callbacks stopped 3 s ago", std::nullopt, 0ms, 100ms, 1000ms, true, 4000ms, CallbackTimeoutVerdict{}},
        {"a signal is final", std::nullopt, 0ms, 100ms, 9000ms, true, 9050ms, RecordingHealth::Receiving},
        {"silence just under 2 s", std::nullopt, 0ms, 100ms, 2090ms, false, 2099ms, RecordingHealth::AwaitingSignal},
        {"silence for 2 s after the first callback", std::nullopt, 0ms, 100ms, 2090ms, false, 2100ms, RecordingHealth::NoSignal},
        {"no start time and no callback", std::nullopt, {}, {}, {}, false, 60000ms, RecordingHealth::AwaitingSignal},
    };
    for (const auto & c : cases) {
        CaptureTelemetrySnapshot s;
        s.active_session = 1;
        s.last_error = c.error;
        if (c.started) s.session_started_at = t0 + *c.started;
        if (c.first) s.first_callback_at = t0 + *c.first;
        if (c.last) s.last_callback_at = t0 + *c.last;
        s.signal_detected = c.signal;
        // No limits are passed, so the table also pins the defaults of 3 s and 2 s.
        EXPECT_EQ(evaluate_capture_health(s, t0 + c.now), c.verdict) << c.name;
    }
}

TEST(CaptureHealth, LimitsComeFromTheCaller) {
    CaptureTelemetrySnapshot s;
    s.session_started_at = t0;
    s.first_callback_at = t0;
    s.last_callback_at = t0 + 40ms;
    const CaptureHealthLimits quick{.callback_timeout = 100ms, .no_signal_after = 50ms};
    // The first callback is 60ms old, past 50ms, but the last is only 20ms old.
    EXPECT_EQ(evaluate_capture_health(s, t0 + 60ms, quick), CaptureHealthVerdict(RecordingHealth::NoSignal));
    // The last callback is now exactly 100ms old; silence is over its limit too, so the timeout
    // takes precedence.
    EXPECT_EQ(evaluate_capture_health(s, t0 + 140ms, quick), CaptureHealthVerdict(CallbackTimeoutVerdict{}));
}

}  // namespace
}  // namespace quorvel::dictation
