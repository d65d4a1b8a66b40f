/*
 * Turns the session's values into the names and JSON objects that events and log lines carry. Each
 * to_json fills an ordered object, so the order of the assignments is the order of the keys in the
 * output, and moving a line changes the payload. Enums pass through to_name and empty optionals
 * become null, so a key is present even when it has no value.
 */
#include "recording/recording_types.h"

#include <charconv>
#include <cstdlib>

namespace quorvel::recording {
namespace {

// T has to be a type the JSON library writes as intended. Enums do not qualify, since the library
// would write them as integers.
template <class T> Json optional_json(const std::optional<T> & v) {
    if (!v) return nullptr;
    return Json(*v);
}

// A 32-bit level written as its shortest decimal (0.1, not 0.10000000149011612).
Json float_json(float f) {
    char buf[32];
    // to_chars writes no terminator, so one byte of the buffer is held back for the one strtod
    // needs. Parsing the short text as a double yields the double nearest to 0.1, where a direct
    // float conversion would carry the float's rounding error along.
    const auto end = std::to_chars(buf, buf + sizeof buf - 1, f).ptr;
    *end = '\0';
    return std::strtod(buf, nullptr);
}

}  // namespace

// The switch has no default label, so a compiler can warn when a new enumerator lacks a name. The
// return after it serves values outside the enumerators and matches the default phase of a
// snapshot.
std::string_view to_name(RecordingPhase v) {
    switch (v) {
    case RecordingPhase::Idle: return "idle";
    case RecordingPhase::Starting: return "starting";
    case RecordingPhase::Recording: return "recording";
    case RecordingPhase::Finishing: return "finishing";
    }
    return "idle";
}

std::string_view to_name(RecordingHealth v) {
    switch (v) {
    case RecordingHealth::AwaitingSignal: return "awaiting_signal";
    case RecordingHealth::Receiving: return "receiving";
    case RecordingHealth::NoSignal: return "no_signal";
    case RecordingHealth::DeviceError: return "device_error";
    }
    return "awaiting_signal";
}

// The fallback equals the default kind in RecordingFeedback.
std::string_view to_name(RecordingFeedbackKind v) {
    switch (v) {
    case RecordingFeedbackKind::DeviceChanged: return "device_changed";
    case RecordingFeedbackKind::DeviceError: return "device_error";
    case RecordingFeedbackKind::NoSpeech: return "no_speech";
    case RecordingFeedbackKind::RecognitionFailed: return "recognition_failed";
    case RecordingFeedbackKind::ProcessingFailed: return "processing_failed";
    case RecordingFeedbackKind::PartlyRecognised: return "partly_recognised";
    }
    return "device_error";
}

// The enumerator Succeeded is written as "success", so the string cannot be derived from the C++
// name.
std::string_view to_name(TranscribeOutcome v) {
    switch (v) {
    case TranscribeOutcome::Succeeded: return "success";
    case TranscribeOutcome::NoSpeech: return "no_speech";
    case TranscribeOutcome::RecognitionFailed: return "recognition_failed";
    case TranscribeOutcome::ProcessingFailed: return "processing_failed";
    }
    return "success";
}

// Unlike the names above, these keep the enumerators' spelling.
std::string_view to_name(FinishReason v) {
    switch (v) {
    case FinishReason::UserStop: return "UserStop";
    case FinishReason::StartFailed: return "StartFailed";
    case FinishReason::StreamError: return "StreamError";
    case FinishReason::CallbackTimeout: return "CallbackTimeout";
    }
    return "UserStop";
}

// Any value other than Persistent reads as "SessionStream", so a third mode needs its own branch
// here.
std::string_view to_name(CaptureMode v) {
    return v == CaptureMode::Persistent ? "Persistent" : "SessionStream";
}

Json RecordingFeedback::to_json() const {
    Json j = Json::object();
    j["kind"] = to_name(kind);
    j["deviceName"] = optional_json(device_name);
    j["expiresAtMs"] = expires_at_ms;
    j["revision"] = revision;
    return j;
}

Json RecordingSessionSnapshot::to_json() const {
    Json j = Json::object();
    j["sessionId"] = optional_json(session_id);
    j["revision"] = revision;
    j["phase"] = to_name(phase);
    j["isRecording"] = is_recording;
    // Goes through to_name by hand because optional_json would write the enum's number. Both
    // branches are Json so that the conditional has one type.
    j["health"] = health ? Json(to_name(*health)) : Json(nullptr);
    j["level"] = float_json(level);
    j["deviceName"] = optional_json(device_name);
    j["startedAtMs"] = optional_json(started_at_ms);
    j["feedback"] = feedback ? feedback->to_json() : Json(nullptr);
    return j;
}

Json TranscribeResultEvent::to_json() const {
    Json j = Json::object();
    j["sessionId"] = session_id;
    j["revision"] = revision;
    j["text"] = text;
    j["rawText"] = raw_text;
    // A double, so a whole value such as 3 is written as 3.0.
    j["duration"] = duration;
    return j;
}

Json TranscribeOutcomeEvent::to_json() const {
    Json j = Json::object();
    j["sessionId"] = session_id;
    j["revision"] = revision;
    j["outcome"] = to_name(outcome);
    j["expiresAtMs"] = optional_json(expires_at_ms);
    return j;
}

Json RecordingDeviceChangedEvent::to_json() const {
    Json j = Json::object();
    j["sessionId"] = session_id;
    j["revision"] = revision;
    j["previousDeviceName"] = previous_device_name;
    j["deviceName"] = device_name;
    return j;
}

Json RecordingNotificationRequest::to_json() const {
    Json j = Json::object();
    j["sessionId"] = session_id;
    j["revision"] = revision;
    j["kind"] = to_name(kind);
    return j;
}

}  // namespace quorvel::recording
