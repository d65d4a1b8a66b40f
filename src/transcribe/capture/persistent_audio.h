#pragma once
// A capture stream kept open between recordings. It plays all the time; its callbacks drop every
// buffer unless a session collects.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "microphone/microphone.h"
#include "platform/audio/audio_host.h"
#include "transcribe/capture/audio_capture.h"
#include "transcribe/capture/capture_telemetry.h"
#include "transcribe/capture/sample_buffer.h"

namespace quorvel::transcribe::capture {

class PersistentAudioStream {
public:
    static std::expected<PersistentAudioStream, std::string> create(platform::audio::AudioHost & host,
                                                                    const microphone::ResolvedMicrophone & microphone);

    // Refused once the stream has recorded an error. Empties the buffer, begins a telemetry
    // session and starts keeping buffers; called again it restarts the collection.
    std::expected<std::shared_ptr<CaptureTelemetry>, std::string> start_collecting(std::uint64_t session_id);
    // Stops keeping buffers and hands back what was collected.
    CapturedAudio stop_collecting(std::uint64_t session_id);

    const std::string & device_name() const { return device_name_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    bool is_healthy() const { return telemetry_->is_healthy(); }
    // The session that collects now, if any.
    std::optional<std::uint64_t> collecting_session() const { return collecting_session_; }
    const std::shared_ptr<CaptureTelemetry> & telemetry() const { return telemetry_; }

private:
    PersistentAudioStream() = default;

    std::string device_name_;
    std::unique_ptr<platform::audio::InputStream> stream_;
    std::shared_ptr<SampleBuffer> buffer_;
    std::shared_ptr<std::atomic<bool>> collecting_;
    std::shared_ptr<CaptureTelemetry> telemetry_;
    std::uint32_t sample_rate_ = 0;
    std::optional<std::uint64_t> collecting_session_;
};

}  // namespace quorvel::transcribe::capture
