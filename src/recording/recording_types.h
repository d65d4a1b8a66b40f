#pragma once
// The values of one dictation session: its phase and health, the notice shown after it, the
// snapshot every recording event carries, and the event payloads. JSON keys are camelCase and come
// out in the order the front end reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "events/event_names.h"

namespace quorvel::recording {

using Json = nlohmann::ordered_json;

enum class RecordingPhase { Idle, Starting, Recording, Finishing };
enum class RecordingHealth { AwaitingSignal, Receiving, NoSignal, DeviceError };
// PartlyRecognised: the text was delivered, but a piece of the recording could not be recognised.
enum class RecordingFeedbackKind { DeviceChanged, DeviceError, NoSpeech, RecognitionFailed, ProcessingFailed, PartlyRecognised };
// "Succeeded" rather than "Success": X11 headers define a macro of that name.
enum class TranscribeOutcome { Succeeded, NoSpeech, RecognitionFailed, ProcessingFailed };
// Written in log lines by these names: UserStop, StartFailed, StreamError, CallbackTimeout.
enum class FinishReason { UserStop, StartFailed, StreamError, CallbackTimeout };
enum class CaptureMode { Persistent, SessionStream };

// "idle", "awaiting_signal", "device_changed", "success", ...
std::string_view to_name(RecordingPhase v);
std::string_view to_name(RecordingHealth v);
std::string_view to_name(RecordingFeedbackKind v);
std::string_view to_name(TranscribeOutcome v);
std::string_view to_name(FinishReason v);
std::string_view to_name(CaptureMode v);

// A short notice shown after (or, for a device change, during) a session.
struct RecordingFeedback {
    RecordingFeedbackKind kind = RecordingFeedbackKind::DeviceError;
    std::optional<std::string> device_name;  // device notices only
    std::uint64_t expires_at_ms = 0;          // wall clock, ms since the Unix epoch
    std::uint64_t revision = 0;               // the runtime revision that stored it

    Json to_json() const;  // {kind, deviceName, expiresAtMs, revision}
    bool operator==(const RecordingFeedback &) const = default;
};

struct RecordingSessionSnapshot {
    std::optional<std::uint64_t> session_id;
    std::uint64_t revision = 0;
    RecordingPhase phase = RecordingPhase::Idle;
    bool is_recording = false;
    std::optional<RecordingHealth> health;
    float level = 0.0f;
    std::optional<std::string> device_name;
    std::optional<std::uint64_t> started_at_ms;
    std::optional<RecordingFeedback> feedback;

    // {sessionId, revision, phase, isRecording, health, level, deviceName, startedAtMs, feedback}
    Json to_json() const;
    bool operator==(const RecordingSessionSnapshot &) const = default;
};

// What the press that started (or stopped) a recording wants done with its text.
struct RecordingContext {
    std::optional<std::string> template_id;  // a template shortcut's template
    std::optional<std::string> shortcut;     // the text of the triggering shortcut
    bool operator==(const RecordingContext &) const = default;
};

// Why a recording produced no text; presented as a notice.
struct NoSpeech {};
struct RecognitionFailed {};
struct ProcessingFailed {
    std::string message;
};
using TranscriptionFailure = std::variant<NoSpeech, RecognitionFailed, ProcessingFailed>;

// Events carrying the snapshot.
struct TranscribeStateEvent {
    static constexpr const char * kName = events::names::kTranscribeState;
    RecordingSessionSnapshot snapshot;
    Json to_json() const { return snapshot.to_json(); }
};
struct RecordingHealthEvent {
    static constexpr const char * kName = events::names::kRecordingHealth;
    RecordingSessionSnapshot snapshot;
    Json to_json() const { return snapshot.to_json(); }
};
struct RecordingLevelEvent {
    static constexpr const char * kName = events::names::kRecordingLevel;
    RecordingSessionSnapshot snapshot;
    Json to_json() const { return snapshot.to_json(); }
};
struct RecordingSessionSnapshotEvent {
    static constexpr const char * kName = events::names::kRecordingSessionSnapshot;
    RecordingSessionSnapshot snapshot;
    Json to_json() const { return snapshot.to_json(); }
};

struct TranscribeResultEvent {
    static constexpr const char * kName = events::names::kTranscribeResult;
    std::uint64_t session_id = 0;
    std::uint64_t revision = 0;
    std::string text;
    std::string raw_text;
    double duration = 0;  // estimated speaking time, whole seconds
    Json to_json() const;  // {sessionId, revision, text, rawText, duration}
};

struct TranscribeOutcomeEvent {
    static constexpr const char * kName = events::names::kTranscribeOutcome;
    std::uint64_t session_id = 0;
    std::uint64_t revision = 0;
    TranscribeOutcome outcome = TranscribeOutcome::Succeeded;
    std::optional<std::uint64_t> expires_at_ms;
    Json to_json() const;  // {sessionId, revision, outcome, expiresAtMs}
};

struct RecordingDeviceChangedEvent {
    static constexpr const char * kName = events::names::kRecordingDeviceChanged;
    std::uint64_t session_id = 0;
    std::uint64_t revision = 0;
    std::string previous_device_name;
    std::string device_name;
    Json to_json() const;  // {sessionId, revision, previousDeviceName, deviceName}
};

struct RecordingNotificationRequest {
    static constexpr const char * kName = events::names::kRecordingNotificationRequest;
    std::uint64_t session_id = 0;
    std::uint64_t revision = 0;
    RecordingFeedbackKind kind = RecordingFeedbackKind::DeviceError;
    Json to_json() const;  // {sessionId, revision, kind}
};

}  // namespace quorvel::recording
