#pragma once
// The two capture slots of the process: the session capture stream and the persistent stream,
// with the operations the dictation session, the settings commands and start-up call.
// One instance, wired by the app. Every call is synchronous and may block on the sound server:
// call it from a blocking-pool thread or a command handler, never from an audio callback.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "microphone/microphone.h"
#include "platform/audio/audio_host.h"
#include "transcribe/capture/audio_capture.h"
#include "transcribe/capture/capture_telemetry.h"
#include "transcribe/capture/persistent_audio.h"

namespace quorvel::transcribe::capture {

class CaptureService {
public:
    explicit CaptureService(platform::audio::AudioHost & host) : host_(host) {}

    // Session capture. A stream already held is replaced (stopped, its samples discarded).
    std::expected<std::shared_ptr<CaptureTelemetry>, std::string> start_capture(
        const microphone::ResolvedMicrophone & microphone, std::uint64_t session_id);
    // Only the owning session may stop; another id leaves the stream recording.
    std::expected<CapturedAudio, std::string> stop_capture(std::uint64_t session_id);

    // Persistent stream.
    std::expected<void, std::string> init_persistent_stream(const microphone::MicrophoneResolver & resolver);
    // Keeps a healthy stream on a microphone of the same name; otherwise closes it, then opens one.
    std::expected<void, std::string> ensure_persistent_stream(const microphone::ResolvedMicrophone & microphone);
    std::expected<std::shared_ptr<CaptureTelemetry>, std::string> start_persistent_collecting(
        std::uint64_t session_id, const std::string & expected_device_name);
    // Only the collecting session may stop; another id leaves the collection running.
    std::expected<CapturedAudio, std::string> stop_persistent_collecting(std::uint64_t session_id);
    void shutdown_persistent_stream();

    // For the app's health view and tests: the device of the held persistent stream, if any.
    std::optional<std::string> persistent_device_name() const;

private:
    platform::audio::AudioHost & host_;
    // Held only to test, take or store: streams are opened and stopped outside it.
    std::mutex capture_mu_;
    std::optional<AudioCaptureStream> capture_stream_;
    // Held for each whole persistent operation, opening included, as the wrappers serialise on it.
    mutable std::mutex persistent_mu_;
    std::optional<PersistentAudioStream> persistent_stream_;
};

}  // namespace quorvel::transcribe::capture
