#pragma once
// The single owner of the dictation session: which session exists, its phase and id, its device,
// its context and the notice shown after it. Every change bumps one revision counter and is
// published as a snapshot, so listeners can order what they receive.
//
// RecordingRuntime itself has no lock: it lives in SharedRecordingRuntime, whose mutex is held for
// one operation at a time and never across a wait, an event or I/O. The model-switch gate takes
// that mutex while it holds its own (gate first, runtime second); nothing takes the gate while
// holding the runtime's mutex.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "recording/recording_types.h"

namespace quorvel::recording {

// The session in flight.
struct ActiveSession {
    std::optional<std::string> device_name;
    RecordingContext context;
    std::uint64_t session_id = 0;
    RecordingPhase phase = RecordingPhase::Starting;  // never idle
    std::optional<CaptureMode> capture_mode;
};

struct BeginSession {
    RecordingSessionSnapshot snapshot;
    std::uint64_t session_id = 0;
};

struct FinishClaim {
    std::optional<std::string> device_name;
    RecordingContext context;
    std::uint64_t session_id = 0;
    FinishReason reason = FinishReason::UserStop;
    std::optional<CaptureMode> capture_mode;
};

struct DeviceChange {
    std::string previous_device_name;
    std::string device_name;
    std::uint64_t revision = 0;
};

// Operations refuse by returning nothing (or false) and then change nothing. The session id and
// the revision saturate at the largest 64-bit value instead of wrapping.
class RecordingRuntime {
public:
    RecordingRuntime() = default;
    // A runtime whose counters already stand at these values (for tests near the limit).
    static RecordingRuntime with_counters(std::uint64_t last_session_id, std::uint64_t revision);

    // Refused while any session is in flight.
    std::optional<BeginSession> begin_session(RecordingContext context, std::uint64_t started_at_ms);
    // Only for the session in flight while it is starting.
    std::optional<RecordingSessionSnapshot> mark_recording(std::uint64_t session_id, CaptureMode mode,
                                                           std::string device_name);
    // Remembers the device delivering audio; a change from an earlier confirmed device is reported
    // (and bumps the revision). Only while the session records.
    std::optional<DeviceChange> confirm_device(std::uint64_t session_id, std::string device_name);
    // Replaces the context of the session in flight, in any phase; no revision change.
    bool update_context(RecordingContext context);
    // Claims the finish once: from starting or recording to finishing.
    std::optional<FinishClaim> try_finish(std::uint64_t session_id, FinishReason reason);
    // Ends a finishing session; a device_error notice also sets the health.
    std::optional<RecordingSessionSnapshot> complete_finish(std::uint64_t session_id,
                                                            std::optional<RecordingFeedback> feedback);
    // Always bumps the revision; stores the feedback only when no newer session has begun.
    std::pair<std::uint64_t, bool> record_outcome(std::uint64_t session_id, std::optional<RecordingFeedback> feedback);

    // The capture monitor's changes, only while the session records. The level is limited to 0..1
    // and bumps the revision on every call; the health only when it changes.
    std::optional<RecordingSessionSnapshot> update_level(std::uint64_t session_id, float level);
    std::optional<RecordingSessionSnapshot> update_health(std::uint64_t session_id, RecordingHealth health);
    std::optional<RecordingSessionSnapshot> store_device_changed_notice(std::uint64_t session_id, std::string device_name,
                                                                        std::uint64_t expires_at_ms);
    // Removes the notice stored at `revision` if it is still shown for this session (and no other
    // session is in flight).
    std::optional<RecordingSessionSnapshot> expire_feedback(std::uint64_t session_id, std::uint64_t revision);

    bool is_recording() const { return active_.has_value(); }
    bool is_session_starting(std::uint64_t session_id) const;
    bool is_session_recording(std::uint64_t session_id) const;
    const RecordingSessionSnapshot & snapshot() const { return snapshot_; }
    const std::optional<ActiveSession> & active() const { return active_; }
    const std::optional<std::string> & confirmed_device_name() const { return confirmed_device_name_; }

private:
    std::uint64_t bump_revision();
    bool in_phase(std::uint64_t session_id, RecordingPhase phase) const;

    RecordingSessionSnapshot snapshot_;
    std::optional<std::string> confirmed_device_name_;  // kept across sessions
    std::optional<ActiveSession> active_;
    std::uint64_t last_session_id_ = 0;
    std::uint64_t revision_ = 0;
};

// The runtime behind its mutex. `with` runs one operation under the lock; the callers emit events
// after it returns.
class SharedRecordingRuntime {
public:
    template <class F> decltype(auto) with(F && fn) {
        std::lock_guard lock(mu_);
        return std::forward<F>(fn)(runtime_);
    }

    bool is_recording() const;
    bool is_session_starting(std::uint64_t session_id) const;
    bool is_session_recording(std::uint64_t session_id) const;
    RecordingSessionSnapshot snapshot() const;

private:
    mutable std::mutex mu_;
    RecordingRuntime runtime_;
};

}  // namespace quorvel::recording
