/*
 * Records one dictation session from opening the device to handing over its samples. Creation
 * makes a buffer and a telemetry object, shares both with the audio callbacks and then starts
 * playback; stopping closes the stream before it empties the buffer. The callbacks hold shared
 * pointers, so moving the capture object does not disturb them.
 */
#include "transcribe/capture/audio_capture.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "transcribe/capture/capture_callbacks.h"

namespace quorvel::transcribe::capture {

namespace {
constexpr const char * kTarget = "quorvel_lib::transcribe::audio_capture";
const logging::Logger & log() {
    static const logging::Logger l{kTarget};
    return l;
}
}  // namespace

std::expected<AudioCaptureStream, std::string> AudioCaptureStream::create(platform::audio::AudioHost & host,
                                                                          const microphone::ResolvedMicrophone & microphone,
                                                                          std::uint64_t session_id) {
    const auto & config = microphone.config;
    AudioCaptureStream s;
    s.sample_rate_ = config.sample_rate;
    s.session_id_ = session_id;
    s.buffer_ = std::make_shared<SampleBuffer>();
    s.telemetry_ = std::make_shared<CaptureTelemetry>();
    // Refused before the host is asked for a stream, so an unsupported format never opens the
    // device.
    if (!capturable(config.sample_format))
        return std::unexpected(fmt::format("当前平台的采样格式暂不受支持: {}",
                                           platform::audio::sample_format_name(config.sample_format)));

    // The null `collecting` flag means every buffer is kept for as long as the stream plays.
    auto stream = host.build_input_stream(microphone.device, config,
                                          make_data_callback(s.telemetry_, s.buffer_, config.channels, nullptr),
                                          make_error_callback(s.telemetry_, kTarget, "音频输入流错误: "));
    if (!stream) return std::unexpected(fmt::format("启动音频输入失败: {}", stream.error()));
    // Must come before play(): callbacks may run as soon as playback starts, and they report to
    // this telemetry.
    s.telemetry_->begin_session(session_id);
    if (auto played = (*stream)->play(); !played) {
        // Closes the stream before returning; `played` is a separate object, so its error text is
        // still readable.
        stream->reset();
        return std::unexpected(fmt::format("播放音频输入流失败: {}", played.error()));
    }
    s.stream_ = std::move(*stream);
    log().info("音频采集流已启动，session_id={}, 设备={}, 采样率={}Hz, 声道数={}", session_id, microphone.name,
               config.sample_rate, config.channels);
    return s;
}

CapturedAudio AudioCaptureStream::stop_and_get_samples() && {
    // Release first: after this no callback can append behind the copy.
    stream_.reset();
    telemetry_->end_session(session_id_);
    auto samples = buffer_->take();
    // For the log only: 48000 samples at 16000 Hz give 3.00s, and a zero rate gives 0 instead of a
    // division by zero.
    const float duration = sample_rate_ ? static_cast<float>(samples.size()) / static_cast<float>(sample_rate_) : 0.0f;
    log().debug("音频采集停止，session_id={}, 获取 {} 个采样点 ({:.2f}s)", session_id_, samples.size(), duration);
    return {std::move(samples), sample_rate_};
}

}  // namespace quorvel::transcribe::capture
