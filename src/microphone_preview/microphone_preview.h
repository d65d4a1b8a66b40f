#pragma once
// Microphone test for the settings pages: a stream of its own on the microphone dictation would
// use, a smoothed level for a meter and a verdict on whether any sound arrives. One preview at a
// time; each belongs to a `source` label of the calling page.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/events.h"
#include "ipc/command.h"
#include "microphone/microphone.h"
#include "platform/audio/audio_host.h"

namespace quorvel::microphone_preview {

enum class MicrophonePreviewStatus { Idle, Starting, Active, SignalDetected, NoSignal, Stopped, Error };
std::string_view status_name(MicrophonePreviewStatus s);  // snake_case

// Sound from this first-channel RMS on counts as a signal.
inline constexpr float kPreviewSignalThreshold = 0.015f;
inline constexpr std::uint64_t kLevelIntervalMs = 80;
inline constexpr std::uint64_t kNoSignalAfterMs = 1500;

// Wall-clock milliseconds since the Unix epoch (0 before it).
using WallClockMs = std::function<std::uint64_t()>;
std::uint64_t system_wall_clock_ms();

struct MicrophonePreviewStateEvent {
    static constexpr const char * kName = events::names::kMicrophonePreviewState;
    std::string source;
    MicrophonePreviewStatus status = MicrophonePreviewStatus::Idle;
    std::optional<std::string> device_name;
    bool signal_detected = false;
    std::optional<std::string> message;
    std::uint64_t updated_at_ms = 0;
    Json to_json() const;
};

struct MicrophonePreviewLevelEvent {
    static constexpr const char * kName = events::names::kMicrophonePreviewLevel;
    std::string source;
    std::optional<std::string> device_name;
    float raw_level = 0.0f;
    float display_level = 0.0f;
    bool signal_detected = false;
    std::uint64_t updated_at_ms = 0;
    Json to_json() const;
};

// The last published state (the answer of `get_microphone_preview_state`).
struct MicrophonePreviewStateSnapshot {
    MicrophonePreviewStatus status = MicrophonePreviewStatus::Idle;
    std::optional<std::string> source;
    std::optional<std::string> device_name;
    bool signal_detected = false;
    float level = 0.0f;
    std::optional<std::string> message;
    std::uint64_t updated_at_ms = 0;
    Json to_json() const;
};

// One per running preview; shared by its data and error callbacks under `mu`.
struct PreviewEmitState {
    std::string source;
    std::optional<std::string> device_name;
    std::uint64_t started_at_ms = 0;
    std::uint64_t last_level_emit_ms = 0;
    float display_level = 0.0f;
    bool signal_detected = false;
    MicrophonePreviewStatus status = MicrophonePreviewStatus::Active;
};
struct SharedEmitState {
    std::mutex mu;
    PreviewEmitState state;
};

struct StartMicrophonePreviewPayload {
    std::string source;
    bool force_restart = false;
};
struct StopMicrophonePreviewPayload {
    std::string source;
};

// A float as JSON the way a person would write it (0.28, not 0.2800000011920929); null when not finite.
Json float_json(float v);

class MicrophonePreview {
public:
    MicrophonePreview(microphone::MicrophoneResolver resolver, events::Events events,
                      WallClockMs clock = system_wall_clock_ms);
    ~MicrophonePreview();
    MicrophonePreview(const MicrophonePreview &) = delete;
    MicrophonePreview & operator=(const MicrophonePreview &) = delete;

    // true when the preview runs (started now or already running for this source).
    std::expected<bool, std::string> start_microphone_preview(const StartMicrophonePreviewPayload & payload);
    std::expected<bool, std::string> stop_microphone_preview(const StopMicrophonePreviewPayload & payload);
    MicrophonePreviewStateSnapshot get_microphone_preview_state() const;

    // Ends the running preview; with a source, only that source's preview.
    void stop_preview_session(const std::optional<std::string> & source, bool emit_stopped);
    // The running preview's source, for moving it to a newly selected microphone.
    std::optional<std::string> running_source() const;

    void emit_preview_state(const MicrophonePreviewStateEvent & event);
    void emit_preview_level(const MicrophonePreviewLevelEvent & event);
    // Per-buffer analysis, on the audio thread.
    void handle_preview_samples(SharedEmitState & emit, std::span<const float> samples, std::uint16_t channels);

private:
    struct Session;
    void emit_state(const std::string & source, MicrophonePreviewStatus status,
                    const std::optional<std::string> & device_name, bool signal, std::optional<std::string> message);

    microphone::MicrophoneResolver resolver_;
    events::Events events_;
    WallClockMs clock_;
    mutable std::mutex snapshot_mu_;
    MicrophonePreviewStateSnapshot snapshot_;
    // Held only to test, take or store; never while a stream is dropped or an event sent.
    mutable std::mutex session_mu_;
    std::unique_ptr<Session> session_;
};

// `start_microphone_preview`, `stop_microphone_preview`, `get_microphone_preview_state`,
// `open_windows_sound_settings`. Start and stop open and drop streams: asynchronous, on the blocking
// pool within the sound server's call limit (a hung server answers with the no-answer text).
std::vector<ipc::CommandSpec> microphone_preview_commands(MicrophonePreview & preview, runtime::LimitedCalls & sound_calls);

}  // namespace quorvel::microphone_preview
