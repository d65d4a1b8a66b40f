/*
 * Opens a microphone stream that plays from creation on, so that starting or stopping a recording
 * changes only shared state and never the device. The sample buffer, the collecting flag and the
 * telemetry are handed to the stream's callbacks, and the methods here steer those callbacks
 * through them. start_collecting and stop_collecting bracket one recording. Neither locks
 * collecting_session_, so callers must serialise them.
 */
#include "transcribe/capture/persistent_audio.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "transcribe/capture/capture_callbacks.h"

namespace quorvel::transcribe::capture {

namespace {
constexpr const char * kTargetPersistentAudio = "quorvel_lib::transcribe::persistent_audio";
const logging::Logger & persistent_audio_log() {
    static const logging::Logger l{kTargetPersistentAudio};
    return l;
}
}  // namespace

std::expected<PersistentAudioStream, std::string> PersistentAudioStream::create(
    platform::audio::AudioHost & host, const microphone::ResolvedMicrophone & microphone) {
    const auto & config = microphone.config;
    PersistentAudioStream s;
    s.sample_rate_ = config.sample_rate;
    // These three live on the heap so that what the callbacks are given stays in place when `s` is
    // moved out to the caller.
    s.buffer_ = std::make_shared<SampleBuffer>();
    s.collecting_ = std::make_shared<std::atomic<bool>>(false);
    s.telemetry_ = std::make_shared<CaptureTelemetry>();
    // Checked before the device is opened, so an unsupported format never starts a stream.
    if (!capturable(config.sample_format))
        return std::unexpected(fmt::format("当前平台的采样格式暂不受支持: {}",
                                           platform::audio::sample_format_name(config.sample_format)));

    auto stream = host.build_input_stream(microphone.device, config,
                                          make_data_callback(s.telemetry_, s.buffer_, config.channels, s.collecting_),
                                          make_error_callback(s.telemetry_, kTargetPersistentAudio, "常驻音频流错误: "));
    if (!stream) return std::unexpected(fmt::format("启动常驻音频流失败: {}", stream.error()));
    if (auto played = (*stream)->play(); !played) {
        stream->reset();
        return std::unexpected(fmt::format("播放常驻音频流失败: {}", played.error()));
    }
    s.stream_ = std::move(*stream);
    s.device_name_ = microphone.name;
    persistent_audio_log().info("常驻音频流已启动，设备={}, 采样率={}Hz, 声道数={}", microphone.name, config.sample_rate, config.channels);
    return s;
}

std::expected<std::shared_ptr<CaptureTelemetry>, std::string> PersistentAudioStream::start_collecting(
    std::uint64_t session_id) {
    // Must come before begin_session, which erases the recorded error and would make a failed
    // stream look healthy again.
    if (!telemetry_->is_healthy()) return std::unexpected(std::string("常驻音频流已进入错误状态"));
    // Emptied before collecting is set again: leftovers of a late callback never reach a session.
    buffer_->clear();
    telemetry_->begin_session(session_id);
    collecting_session_ = session_id;
    // Set last and with release order: a callback that reads true with acquire order also sees the
    // emptied buffer and the new telemetry session.
    collecting_->store(true, std::memory_order_release);
    persistent_audio_log().debug("常驻音频流: session_id={} 开始收集", session_id);
    return telemetry_;
}

// Hands over the samples whatever `session_id` is, so ownership must be checked by the caller
// beforehand. An id other than the active one leaves the telemetry session open.
CapturedAudio PersistentAudioStream::stop_collecting(std::uint64_t session_id) {
    // Lowered before the buffer is taken, so that new device buffers are turned away while the
    // collected ones are handed over.
    collecting_->store(false, std::memory_order_release);
    collecting_session_.reset();
    telemetry_->end_session(session_id);
    auto samples = buffer_->take();
    // The samples are mono, so count over rate is seconds: 32000 at 16000 Hz is 2.00. A zero rate
    // gives 0 instead of a division by zero.
    const float duration = sample_rate_ ? static_cast<float>(samples.size()) / static_cast<float>(sample_rate_) : 0.0f;
    persistent_audio_log().debug("常驻音频流: session_id={} 停止收集，获取 {} 个采样点 ({:.2f}s)", session_id, samples.size(), duration);
    return {std::move(samples), sample_rate_};
}

}  // namespace quorvel::transcribe::capture
