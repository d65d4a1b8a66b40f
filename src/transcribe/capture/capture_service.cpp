/*
 * Owns the two ways of recording: a stream opened for one session, and a persistent stream that
 * stays open while sessions start and stop collecting on it. Each has its own slot and mutex, so
 * work on one never waits for the other's lock. A stop must name the session that is recording;
 * otherwise it fails and leaves that recording running. The persistent stream has to be set up
 * before collecting can start.
 */
#include "transcribe/capture/capture_service.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvel::transcribe::capture {

namespace {
const logging::Logger & capture_service_log() {
    static const logging::Logger l{"quorvel_lib::transcribe"};
    return l;
}
}  // namespace

std::expected<std::shared_ptr<CaptureTelemetry>, std::string> CaptureService::start_capture(
    const microphone::ResolvedMicrophone & microphone, std::uint64_t session_id) {
    capture_service_log().debug("开始音频采集");
    // Opened before the lock is taken and before the slot is touched, so a failure here leaves a
    // capture already in progress as it was.
    auto stream = AudioCaptureStream::create(host_, microphone, session_id);
    if (!stream) return std::unexpected(stream.error());
    // Taken before the stream is moved into the slot; the caller shares ownership and can use it
    // after the capture ends.
    auto telemetry = stream->telemetry();
    std::optional<AudioCaptureStream> replaced;
    {
        std::lock_guard lock(capture_mu_);
        replaced = std::exchange(capture_stream_, std::move(*stream));
    }
    // `replaced` goes here, outside the slot: its device stops and its samples are dropped.
    return telemetry;
}

std::expected<CapturedAudio, std::string> CaptureService::stop_capture(std::uint64_t session_id) {
    std::optional<AudioCaptureStream> stream;
    {
        std::lock_guard lock(capture_mu_);
        if (!capture_stream_) return std::unexpected(std::string("没有正在进行的录音"));
        // With session 8 in the slot, a late stop for 7 returns the mismatch error and 8 goes on
        // recording.
        if (capture_stream_->session_id() != session_id)
            return std::unexpected(
                fmt::format("录音会话不匹配: expected={}, actual={}", session_id, capture_stream_->session_id()));
        // Emptying the slot under the lock lets just one caller win: a second stop for the same
        // session finds no recording.
        stream = std::exchange(capture_stream_, std::nullopt);
    }
    // Runs outside the lock, so closing the device does not hold up a start for the next session.
    auto audio = std::move(*stream).stop_and_get_samples();
    capture_service_log().debug("录制完成，采样数: {}, 采样率: {}", audio.samples.size(), audio.sample_rate);
    return audio;
}

std::expected<void, std::string> CaptureService::init_persistent_stream(const microphone::MicrophoneResolver & resolver) {
    capture_service_log().info("初始化常驻音频流...");
    auto mic = resolver.resolve();
    if (!mic) return std::unexpected(mic.error());
    if (auto r = ensure_persistent_stream(*mic); !r) return r;
    capture_service_log().info("常驻音频流初始化完成");
    return {};
}

std::expected<void, std::string> CaptureService::ensure_persistent_stream(const microphone::ResolvedMicrophone & microphone) {
    std::lock_guard lock(persistent_mu_);
    // The stream is kept only if both the name and the health check pass; a stream on the right
    // device that reports itself unhealthy is reopened.
    if (persistent_stream_ && persistent_stream_->device_name() == microphone.name && persistent_stream_->is_healthy())
        return {};
    // The old stream is closed before the new one opens: one device cannot always be opened twice.
    persistent_stream_.reset();
    auto stream = PersistentAudioStream::create(host_, microphone);
    // The old stream is already gone, so after a failure the slot stays empty and collecting is
    // refused until a later call succeeds.
    if (!stream) return std::unexpected(stream.error());
    persistent_stream_.emplace(std::move(*stream));
    return {};
}

std::expected<std::shared_ptr<CaptureTelemetry>, std::string> CaptureService::start_persistent_collecting(
    std::uint64_t session_id, const std::string & expected_device_name) {
    std::lock_guard lock(persistent_mu_);
    if (!persistent_stream_) return std::unexpected(std::string("常驻音频流未初始化"));
    // Guards against recording from the wrong device when the caller's microphone differs from the
    // one the stream was opened on.
    if (persistent_stream_->device_name() != expected_device_name)
        return std::unexpected(fmt::format("常驻音频流设备不匹配: expected={}, actual={}", expected_device_name,
                                           persistent_stream_->device_name()));
    return persistent_stream_->start_collecting(session_id);
}

std::expected<CapturedAudio, std::string> CaptureService::stop_persistent_collecting(std::uint64_t session_id) {
    std::lock_guard lock(persistent_mu_);
    if (!persistent_stream_) return std::unexpected(std::string("常驻音频流未初始化"));
    // As for a session stream: a stale or foreign stop must not take another session's samples.
    const auto owner = persistent_stream_->collecting_session();
    // An open stream with no owner is idle, which is reported differently from a stream that was
    // never opened.
    if (!owner) return std::unexpected(std::string("没有正在进行的录音"));
    if (*owner != session_id)
        return std::unexpected(fmt::format("录音会话不匹配: expected={}, actual={}", session_id, *owner));
    // The lock is held from the owner check to here, so no other call through this service can
    // change the owner in between.
    auto audio = persistent_stream_->stop_collecting(session_id);
    capture_service_log().debug("常驻模式录制完成，采样数: {}, 采样率: {}", audio.samples.size(), audio.sample_rate);
    return audio;
}

void CaptureService::shutdown_persistent_stream() {
    std::lock_guard lock(persistent_mu_);
    // A repeated shutdown does nothing and logs nothing.
    if (!persistent_stream_) return;
    persistent_stream_.reset();
    capture_service_log().info("常驻音频流已关闭");
}

std::optional<std::string> CaptureService::persistent_device_name() const {
    std::lock_guard lock(persistent_mu_);
    if (!persistent_stream_) return std::nullopt;
    // The name is copied into the result while the lock is still held, so the caller's string
    // survives a later shutdown.
    return persistent_stream_->device_name();
}

}  // namespace quorvel::transcribe::capture
