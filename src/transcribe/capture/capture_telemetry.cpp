/*
 * Keeps one mutex-guarded record of a stream's state, which readers get as a whole copy.
 * begin_session wipes the record and opens the window in which observe_samples updates the times,
 * level and signal flag; end_session closes it but leaves the last figures readable. An error text
 * survives end_session but not the next begin_session, so health has to be asked before a new
 * session begins.
 */
#include "transcribe/capture/capture_telemetry.h"

#include <algorithm>
#include <cmath>

namespace quorvel::transcribe::capture {

float first_channel_rms(std::span<const float> samples, std::uint16_t channels) {
    if (channels == 0 || samples.empty()) return 0.0f;
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < samples.size(); i += channels) {
        const double x = samples[i];
        sum += x * x;
        ++n;
    }
    // `n` counts the frames visited, not the samples: 5 samples in 2 channels read indexes 0, 2
    // and 4 and divide by 3.
    return static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

void CaptureTelemetry::begin_session(std::uint64_t session_id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    state_ = CaptureTelemetrySnapshot{};
    state_.active_session = session_id;
    state_.session_started_at = now;
}

void CaptureTelemetry::end_session(std::uint64_t session_id) {
    std::lock_guard lock(mu_);
    // A late end for an earlier session must not close the window of the one that replaced it.
    if (state_.active_session == session_id) state_.active_session.reset();
}

void CaptureTelemetry::observe_samples(std::span<const float> samples, std::uint16_t channels) {
    if (channels == 0 || samples.empty()) return;
    const float rms = first_channel_rms(samples, channels);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!state_.active_session) return;
    const float r = std::min(rms, 1.0f);
    // Speech is quiet in RMS terms, so it is scaled up: 0.05 gives 0.4, and 0.125 or more gives
    // full level.
    const float instant = std::min(std::max(8.0f * r, 0.0f), 1.0f);
    if (!state_.first_callback_at) state_.first_callback_at = now;
    state_.last_callback_at = now;
    // Each buffer moves the level 28% of the way to the new value: from 0, two buffers at 1 give
    // 0.28, then 0.4816.
    state_.level = std::min(std::max(instant * 0.28f + state_.level * 0.72f, 0.0f), 1.0f);
    if (r >= kSignalThreshold) state_.signal_detected = true;
}

void CaptureTelemetry::record_runtime_error(std::string message) {
    std::lock_guard lock(mu_);
    state_.last_error = std::move(message);
}

bool CaptureTelemetry::is_healthy() const {
    std::lock_guard lock(mu_);
    return !state_.last_error.has_value();
}

CaptureTelemetrySnapshot CaptureTelemetry::snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
}

}  // namespace quorvel::transcribe::capture
