/*
 * Builds the closures that an input stream calls with audio data or an error. Each buffer is
 * converted to floats, shown to the telemetry and then appended to the sample buffer. The closures
 * co-own what they write to, so it lives as long as they do.
 */
#include "transcribe/capture/capture_callbacks.h"

#include <vector>

#include "logging/log.h"

namespace quorvel::transcribe::capture {

using platform::audio::SampleFormat;

bool capturable(SampleFormat f) { return f == SampleFormat::I16 || f == SampleFormat::U16 || f == SampleFormat::F32; }

platform::audio::DataCallback make_data_callback(std::shared_ptr<CaptureTelemetry> telemetry,
                                                 std::shared_ptr<SampleBuffer> buffer, std::uint16_t channels,
                                                 std::shared_ptr<std::atomic<bool>> collecting) {
    // Runs on the audio thread: no I/O, no logging; two short locks, one after the other.
    return [telemetry = std::move(telemetry), buffer = std::move(buffer), channels, collecting = std::move(collecting),
            scratch = std::vector<float>()](const platform::audio::InputData & data) mutable {
        // The null test comes first because a session stream passes no flag. The acquire load
        // makes writes that preceded a release store of true visible here.
        if (collecting && !collecting->load(std::memory_order_acquire)) return;
        // `scratch` belongs to the closure and persists between calls, which is why the lambda is
        // mutable.
        const auto samples = convert_samples(data, scratch);
        telemetry->observe_samples(samples, channels);
        buffer->write(samples, channels);
    };
}

platform::audio::ErrorCallback make_error_callback(std::shared_ptr<CaptureTelemetry> telemetry,
                                                   std::string log_target, std::string_view log_prefix) {
    // The prefix is copied into a string, since the view's characters may be gone when an error
    // arrives later.
    return [telemetry = std::move(telemetry), log = logging::Logger(std::move(log_target)),
            prefix = std::string(log_prefix)](const std::string & e) {
        log.error("{}{}", prefix, e);
        telemetry->record_runtime_error(e);
    };
}

}  // namespace quorvel::transcribe::capture
