#pragma once
// Health record of one capture stream: written by the stream's audio callbacks, read by the
// dictation session's capture monitor. Observations count only inside a session window; errors
// count at any time.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace quorvel::transcribe::capture {

using Instant = std::chrono::steady_clock::time_point;

// A buffer whose first-channel RMS reaches this is sound.
inline constexpr float kSignalThreshold = 0.005f;

struct CaptureTelemetrySnapshot {
    std::optional<std::uint64_t> active_session;
    std::optional<std::string> last_error;
    std::optional<Instant> session_started_at;
    std::optional<Instant> first_callback_at;
    std::optional<Instant> last_callback_at;
    float level = 0.0f;  // smoothed, 0..1
    bool signal_detected = false;
};

// RMS of the first channel of interleaved samples (a trailing partial frame gives its first
// sample), summed in double precision. 0 for an empty buffer or no channels.
float first_channel_rms(std::span<const float> samples, std::uint16_t channels);

class CaptureTelemetry {
public:
    void begin_session(std::uint64_t session_id);
    void end_session(std::uint64_t session_id);
    // Audio thread: no allocation; the lock is held only for the field updates.
    void observe_samples(std::span<const float> samples, std::uint16_t channels);
    void record_runtime_error(std::string message);
    bool is_healthy() const;
    CaptureTelemetrySnapshot snapshot() const;

private:
    mutable std::mutex mu_;
    CaptureTelemetrySnapshot state_;
};

}  // namespace quorvel::transcribe::capture
