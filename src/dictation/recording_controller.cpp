/*
 * Drives a recording session from request to queued audio. Start begins the session, submits the
 * mute job, starts capture on the blocking pool and marks the session recording; every finish goes
 * through one claim, which decides who cleans up. A stop can arrive at any await during start, so
 * start checks the session again after each long step and undoes its own work when it has lost the
 * session. A finish stops capture, submits the restore job and closes the session before it
 * enqueues audio or presents a fault.
 */
#include "dictation/recording_controller.h"

#include <limits>

#include "logging/log.h"

namespace quorvel::dictation {

namespace {

const logging::Logger log{"quorvel_lib::recording"};

using recording::CaptureMode;
using recording::FinishReason;
using recording::RecordingRuntime;
using transcribe::capture::CapturedAudio;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    // Saturates instead of wrapping, so a notice's expiry time cannot land in the past through
    // overflow.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

error::CommandError recording_start_error(std::string details) {
    return error::of(error::rows::microphone_unavailable).with_details(std::move(details));
}

bool RecordingController::prepare_recording_audio_environment(std::uint64_t session_id, bool mute) {
    // The check and the mute submission share one runtime operation. A finish claims the session
    // through the same runtime, so it comes either before the check, and nothing is muted, or
    // after it, and its restore job follows the mute job.
    return d_.recording.with([&](RecordingRuntime & r) {
        if (!r.is_session_starting(session_id)) return false;
        // A mute job that cannot be submitted is logged and the recording goes on; false is
        // returned solely for a session that is no longer starting.
        if (mute)
            if (auto sent = d_.volume.submit_mute_job(); !sent) log.warn("静音系统声音失败: {}", sent.error());
        return true;
    });
}

std::expected<CaptureStart, std::string> RecordingController::start_capture_for_session(std::uint64_t session_id,
                                                                                      bool keep_alive) {
    auto mic = d_.microphone.resolve();
    if (!mic) return std::unexpected(mic.error());
    if (keep_alive) {
        // Opening the persistent stream and starting to collect from it are folded into one
        // result, so a failure of either leads to the same fallback.
        auto collecting = [&]() -> std::expected<std::shared_ptr<transcribe::capture::CaptureTelemetry>, std::string> {
            if (auto open = d_.capture.ensure_persistent_stream(*mic); !open) return std::unexpected(open.error());
            return d_.capture.start_persistent_collecting(session_id, mic->name);
        }();
        if (collecting) {
            log.info("音频采集已启动（常驻模式），session_id={}, device={}", session_id, mic->name);
            return CaptureStart{mic->name, std::move(*collecting), CaptureMode::Persistent};
        }
        log.warn("常驻采集启动失败，使用同一设备尝试传统模式: {}", collecting.error());
        // The persistent stream is closed before the per-session one is opened on the same
        // microphone.
        d_.capture.shutdown_persistent_stream();
    }
    log.debug("开始音频采集");
    auto telemetry = d_.capture.start_capture(*mic, session_id);
    if (!telemetry) return std::unexpected(telemetry.error());
    log.info("音频采集已启动（传统模式），session_id={}, device={}", session_id, mic->name);
    return CaptureStart{mic->name, std::move(*telemetry), CaptureMode::SessionStream};
}

asio::awaitable<std::expected<void, error::CommandError>> RecordingController::start_recording_internal(
    recording::RecordingContext context) {
    using Result = std::expected<void, error::CommandError>;
    if (is_recording()) co_return Result{};
    log.info("开始录音");

    // Three outcomes: an error is the gate's refusal and goes to the caller, an empty value means
    // a session is already in flight and counts as success, and a value is the new session.
    auto begun = d_.begin_recording(std::move(context));
    if (!begun) co_return std::unexpected(recording_start_error(std::move(begun.error())));
    if (!*begun) {
        log.debug("已有录音会话，忽略重复开始");
        co_return Result{};
    }
    const auto session_id = (*begun)->session_id;
    d_.events.emit(recording::TranscribeStateEvent{(*begun)->snapshot});

    const auto ui = d_.ui_settings();
    // When a stop has already claimed the session, start returns success and leaves the cleanup to
    // that finish.
    if (!prepare_recording_audio_environment(session_id, ui.mute_on_recording)) co_return Result{};
    if (!d_.recording.is_session_starting(session_id)) co_return Result{};

    auto start_capture = [this, session_id, keep_alive = ui.keep_microphone_alive] {
        return start_capture_for_session(session_id, keep_alive);
    };
    // A placeholder that both paths below replace: the awaited result on return, the exception
    // text on a throw. The handler does no more than store the text, because co_await is not
    // allowed inside a catch block.
    std::expected<CaptureStart, std::string> started = std::unexpected(std::string());
    try {
        started = co_await d_.runtime.run_blocking(std::move(start_capture));
    } catch (const std::exception & e) {
        started = std::unexpected(std::string(e.what()));
    }
    if (!started) {
        // Capture failed, but the session was finished meanwhile, so the failure is neither
        // reported nor finished a second time.
        if (!d_.recording.is_session_starting(session_id)) co_return Result{};
        log.error("录音启动失败，session_id={}, error={}", session_id, started.error());
        auto finish = finish_session(session_id, FinishReason::StartFailed, started.error());
        co_await std::move(finish);
        co_return std::unexpected(recording_start_error(started.error()));
    }

    // Passes the capture mode and device to the session in the same step that makes it recording.
    // A finish needs the mode to choose the matching stop call.
    auto marked = d_.recording.with([&](RecordingRuntime & r) {
        return r.mark_recording(session_id, started->capture_mode, started->device_name);
    });
    if (!marked) {
        // A stop claimed the session while capture was starting: undo what was started.
        auto undo = [this, session_id, mode = started->capture_mode] {
            // The finish that claimed the session may have run before its capture mode was
            // recorded and so have stopped nothing; this path stops what it started, by the mode
            // it was started in.
            if (mode == CaptureMode::Persistent) (void)d_.capture.stop_persistent_collecting(session_id);
            else (void)d_.capture.stop_capture(session_id);
        };
        try {
            co_await d_.runtime.run_blocking(std::move(undo));
        } catch (const std::exception &) {
        }
        (void)d_.volume.submit_restore_job();
        co_return Result{};
    }
    d_.events.emit(recording::TranscribeStateEvent{*marked});
    d_.events.emit(recording::RecordingHealthEvent{*marked});
    d_.feedback.show_floating_ball(recording::kPanelWidth);
    // Comes after the session is marked, since the monitor leaves at its first tick if the session
    // is not recording.
    if (started->telemetry) spawn_capture_monitor(session_id, started->device_name, started->telemetry);
    co_return Result{};
}

asio::awaitable<void> RecordingController::stop_recording_internal(std::optional<recording::RecordingContext> context) {
    log.info("停止录音");
    // The new context is stored before the active session is looked up, so the claim in
    // finish_session carries it. Only the id leaves the runtime call, and nothing is locked during
    // the await.
    const auto session_id = d_.recording.with([&](RecordingRuntime & r) -> std::optional<std::uint64_t> {
        if (context) r.update_context(std::move(*context));
        if (!r.active()) return std::nullopt;
        return r.active()->session_id;
    });
    if (!session_id) co_return;
    auto finish = finish_session(*session_id, FinishReason::UserStop, std::nullopt);
    co_await std::move(finish);
}

asio::awaitable<std::expected<void, error::CommandError>> RecordingController::toggle_recording_internal(
    recording::RecordingContext context) {
    if (is_recording()) {
        auto stop = stop_recording_internal(std::move(context));
        co_await std::move(stop);
        // A stop has no error to pass on, so a toggle that stops reports success; a toggle that
        // starts returns the start's own result.
        co_return std::expected<void, error::CommandError>{};
    }
    auto start = start_recording_internal(std::move(context));
    co_return co_await std::move(start);
}

asio::awaitable<void> RecordingController::finish_session(std::uint64_t session_id, FinishReason reason,
                                                          std::optional<std::string> detail) {
    // try_finish lets one caller through per session. The monitor, a user stop and a failed start
    // may all arrive here, and whoever gets no claim returns without touching capture, volume or
    // the lease.
    auto claim = d_.recording.with([&](RecordingRuntime & r) { return r.try_finish(session_id, reason); });
    if (!claim) co_return;
    // The gate registered the lease with the session, so a finish that claims a session always
    // finds it, however early it comes.
    auto lease = d_.take_lease(session_id);
    d_.press_state.in_flight.store(false);

    std::optional<CapturedAudio> audio;
    std::optional<std::string> stop_error;
    // Without a capture mode there is nothing to stop: the session ended before capture was
    // recorded for it, and audio stays empty.
    if (claim->capture_mode) {
        auto stop = [this, session_id, mode = *claim->capture_mode]() -> std::expected<CapturedAudio, std::string> {
            if (mode == CaptureMode::Persistent) return d_.capture.stop_persistent_collecting(session_id);
            return d_.capture.stop_capture(session_id);
        };
        try {
            auto stopped = co_await d_.runtime.run_blocking(std::move(stop));
            if (stopped) audio = std::move(*stopped);
            else stop_error = std::move(stopped.error());
        } catch (const std::exception & e) {
            stop_error = e.what();
        }
    }

    // Submitted after the attempt to stop capture, so the output stays muted while audio is
    // collected. It is sent on every finish that claims a session, whether or not muting was asked
    // for.
    if (auto sent = d_.volume.submit_restore_job(); !sent) log.warn("恢复系统音量失败: {}", sent.error());

    // Every reason but UserStop is a fault, and a user stop becomes one when capture fails to
    // stop, as there is then no audio to hand on.
    bool fault = reason != FinishReason::UserStop;
    if (stop_error) {
        log.error("停止采集失败，session_id={}, reason={}, error={}", session_id, recording::to_name(reason), *stop_error);
        fault = true;
    }
    if (detail) log.error("录音硬故障，session_id={}, reason={}, details={}", session_id, recording::to_name(reason), *detail);

    if (claim->capture_mode == CaptureMode::Persistent) {
        // The persistent stream stays open only after a stop without fault while the setting is
        // still on. The setting is read here again, so switching it off during a recording closes
        // the stream at its end.
        const bool close = fault || !d_.ui_settings().keep_microphone_alive;
        if (close) {
            auto shutdown = [this] { d_.capture.shutdown_persistent_stream(); };
            try {
                co_await d_.runtime.run_blocking(std::move(shutdown));
            } catch (const std::exception &) {
            }
        }
    }

    std::optional<recording::RecordingFeedback> feedback;
    if (fault)
        feedback = recording::RecordingFeedback{recording::RecordingFeedbackKind::DeviceError, claim->device_name,
                                                add_saturating(recording::wall_clock_ms(), recording::kFailureNoticeMs), 0};
    // Completed after the capture stop and any stream shutdown have been awaited, so the session
    // is not closed while its device work is still running.
    auto snapshot = d_.recording.with([&](RecordingRuntime & r) { return r.complete_finish(session_id, feedback); });
    if (!snapshot) co_return;  // the lease and any audio go with this frame
    d_.events.emit(recording::TranscribeStateEvent{*snapshot});

    if (fault) {
        if (snapshot->health) d_.events.emit(recording::RecordingHealthEvent{*snapshot});
        d_.feedback.present_hard_fault(session_id, snapshot->revision);
        // A fault ends here: audio gathered before a stream error or timeout is dropped even when
        // capture stopped properly, and the lease is released with it.
        co_return;
    }
    d_.feedback.hide_floating_ball();
    // Both are needed: the queue takes over the samples and the lease that goes with them. A
    // session stopped before capture began has no audio and enqueues nothing.
    if (audio && lease)
        d_.enqueue(session_id, std::move(audio->samples), audio->sample_rate, std::move(claim->context), std::move(*lease));
}

}  // namespace quorvel::dictation
