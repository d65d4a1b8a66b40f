#pragma once
// Turns a request into a recording and a finished recording into a transcription task. Start opens
// a session under the model-switch gate, mutes the output when asked, resolves the microphone,
// starts capture (persistent or per-session), marks the session recording, shows the panel and
// starts the capture monitor. Stop, a failed start and a capture fault all end in `finish_session`,
// which claims the session once, stops capture, restores the output and either hands the audio to
// the queue or presents the fault.
//
// Everything runs on the run time's io pool; capture and its device calls go to the blocking pool.
// The runtime's mutex is taken for single operations only, never across an await.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "settings/ui_settings.h"
#include "dictation/capture_health.h"
#include "error/command_error.h"
#include "events/events.h"
#include "hotkey/hotkey_model.h"
#include "microphone/microphone.h"
#include "recording/feedback.h"
#include "recording/recording_runtime.h"
#include "recording/session_control.h"
#include "runtime/runtime.h"
#include "transcribe/capture/capture_service.h"
#include "transcribe/engine/model_switch_gate.h"
#include "volume_control/volume_worker.h"

namespace quorvel::dictation {

// What a started capture gives the session.
struct CaptureStart {
    std::string device_name;
    std::shared_ptr<transcribe::capture::CaptureTelemetry> telemetry;
    recording::CaptureMode capture_mode = recording::CaptureMode::SessionStream;
};

struct MonitorOptions {
    std::chrono::milliseconds period{80};
    CaptureHealthLimits limits;
};

// Lifetime of the device_changed notice.
inline constexpr std::uint64_t kDeviceChangedNoticeMs = 1500;
inline constexpr const char * kCallbackTimeoutDetail = "连续 3 秒未收到音频回调";

// 4101 "error.microphone.unavailable" / "麦克风不可用" with the given details.
error::CommandError recording_start_error(std::string details);

// The gate's refusal text, or none when a session is already in flight.
using BeginRecording =
    std::function<std::expected<std::optional<recording::BeginSession>, std::string>(recording::RecordingContext)>;
// The lease of a begun session, handed out once by the gate.
using TakeRecordingLease = std::function<std::optional<transcribe::RecordingLease>(std::uint64_t session_id)>;
using EnqueueRecording = std::function<void(std::uint64_t session_id, std::vector<float> samples,
                                            std::uint32_t sample_rate, recording::RecordingContext context,
                                            transcribe::RecordingLease lease)>;

struct RecordingControllerDeps {
    runtime::Runtime & runtime;
    recording::SharedRecordingRuntime & recording;
    recording::FeedbackPresenter & feedback;
    events::Events events;
    // Begins a session under the gate (the dictation core's begin_recording).
    BeginRecording begin_recording;
    // Where the finish finds the session's lease: the gate, which registered it with the session.
    TakeRecordingLease take_lease;
    // Hands a finished recording to the transcription queue.
    EnqueueRecording enqueue;
    hotkey::HotkeyPressState & press_state;
    transcribe::capture::CaptureService & capture;
    const microphone::MicrophoneResolver & microphone;
    volume_control::VolumeWorker & volume;
    // ui_settings.json, read anew at each use.
    std::function<settings::UiSettings()> ui_settings;
    MonitorOptions monitor = {};
};

class RecordingController final : public recording::RecordingControl {
public:
    explicit RecordingController(RecordingControllerDeps deps) : d_(std::move(deps)) {}
    RecordingController(const RecordingController &) = delete;
    RecordingController & operator=(const RecordingController &) = delete;

    bool is_recording() const override { return d_.recording.is_recording(); }
    asio::awaitable<std::expected<void, error::CommandError>> start_recording(recording::RecordingContext c) override {
        return start_recording_internal(std::move(c));
    }
    asio::awaitable<void> stop_recording(std::optional<recording::RecordingContext> c) override {
        return stop_recording_internal(std::move(c));
    }
    asio::awaitable<std::expected<void, error::CommandError>> toggle_recording(recording::RecordingContext c) override {
        return toggle_recording_internal(std::move(c));
    }

    asio::awaitable<std::expected<void, error::CommandError>> start_recording_internal(recording::RecordingContext context);
    asio::awaitable<void> stop_recording_internal(std::optional<recording::RecordingContext> context);
    asio::awaitable<std::expected<void, error::CommandError>> toggle_recording_internal(recording::RecordingContext context);

    // The only way a session ends; a second caller for the same session finds nothing to claim.
    asio::awaitable<void> finish_session(std::uint64_t session_id, recording::FinishReason reason,
                                         std::optional<std::string> detail);

    // Whether the session is still the one in flight and still starting; then, when `mute` is set,
    // the mute job is submitted.
    bool prepare_recording_audio_environment(std::uint64_t session_id, bool mute);

    // The capture monitor of a recording session: starts it as a task of its own.
    void spawn_capture_monitor(std::uint64_t session_id, std::string device_name,
                               std::shared_ptr<transcribe::capture::CaptureTelemetry> telemetry);
    void update_level(std::uint64_t session_id, float level);
    void update_health(std::uint64_t session_id, recording::RecordingHealth health);
    void emit_device_confirmation(std::uint64_t session_id, const std::string & device_name);

private:
    // Blocking: resolves the microphone and starts capture.
    std::expected<CaptureStart, std::string> start_capture_for_session(std::uint64_t session_id, bool keep_alive);
    asio::awaitable<void> run_capture_monitor(std::uint64_t session_id, std::string device_name,
                                              std::shared_ptr<transcribe::capture::CaptureTelemetry> telemetry);

    RecordingControllerDeps d_;
};

}  // namespace quorvel::dictation
