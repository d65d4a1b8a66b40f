#pragma once
// The data and error callbacks of the capture streams: convert, observe, append; record errors.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/audio_host.h"
#include "transcribe/capture/capture_telemetry.h"
#include "transcribe/capture/sample_buffer.h"

namespace quorvel::transcribe::capture {

// The formats a capture can open; anything else is refused before a stream is built.
bool capturable(platform::audio::SampleFormat f);

// `collecting` null: always keep the buffer (session stream). Otherwise buffers are dropped,
// unconverted, while it reads false (persistent stream).
platform::audio::DataCallback make_data_callback(std::shared_ptr<CaptureTelemetry> telemetry,
                                                 std::shared_ptr<SampleBuffer> buffer, std::uint16_t channels,
                                                 std::shared_ptr<std::atomic<bool>> collecting);

// Logs "{log_prefix}{e}" at Error under `log_target` and records e in the telemetry.
platform::audio::ErrorCallback make_error_callback(std::shared_ptr<CaptureTelemetry> telemetry,
                                                   std::string log_target, std::string_view log_prefix);

}  // namespace quorvel::transcribe::capture
