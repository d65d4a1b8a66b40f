#pragma once
// The capture stream of one dictation session: plays from creation until it is stopped, and
// hands back the first channel of everything captured as floats at the device rate.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "microphone/microphone.h"
#include "platform/audio/audio_host.h"
#include "transcribe/capture/capture_telemetry.h"
#include "transcribe/capture/sample_buffer.h"

namespace quorvel::transcribe::capture {

struct CapturedAudio {
    std::vector<float> samples;  // mono, device rate
    std::uint32_t sample_rate = 0;
};

class AudioCaptureStream {
public:
    // Opens and plays a stream on the microphone's device with its resolved configuration. The
    // telemetry session begins before the stream plays.
    static std::expected<AudioCaptureStream, std::string> create(platform::audio::AudioHost & host,
                                                                 const microphone::ResolvedMicrophone & microphone,
                                                                 std::uint64_t session_id);

    // Releases the stream (no callback runs afterwards), ends the telemetry session, returns
    // every sample. Dropping the stream without this also stops the device but leaves the
    // telemetry session active.
    CapturedAudio stop_and_get_samples() &&;

    std::uint64_t session_id() const { return session_id_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    const std::shared_ptr<CaptureTelemetry> & telemetry() const { return telemetry_; }

private:
    AudioCaptureStream() = default;

    std::unique_ptr<platform::audio::InputStream> stream_;
    std::shared_ptr<SampleBuffer> buffer_;
    std::shared_ptr<CaptureTelemetry> telemetry_;
    std::uint64_t session_id_ = 0;
    std::uint32_t sample_rate_ = 0;
};

}  // namespace quorvel::transcribe::capture
