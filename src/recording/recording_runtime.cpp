/*
 * Moves one session through Starting, Recording and Finishing and back to Idle, keeping two
 * records in step: active_, which exists only while a session is in flight, and snapshot_, which
 * outlives it and is what callers get back. begin_session issues an id that the calls advancing
 * the session must present, so in_phase turns down a late call made for an earlier one. Finishing
 * takes two steps: try_finish hands its caller a copy of the session's data, and complete_finish
 * then frees the runtime for the next session.
 */
#include "recording/recording_runtime.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::recording {
namespace {

// Later values are never smaller than earlier ones, but at the limit two successive values are
// equal and no longer tell two changes apart.
std::uint64_t saturating_increment(std::uint64_t v) {
    return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

}  // namespace

// The revision goes into the snapshot as well, because bump_revision keeps the two equal and a
// snapshot read before the first change would otherwise show 0. After with_counters(7, 20),
// begin_session gives id 8 at revision 21.
RecordingRuntime RecordingRuntime::with_counters(std::uint64_t last_session_id, std::uint64_t revision) {
    RecordingRuntime r;
    r.last_session_id_ = last_session_id;
    r.revision_ = revision;
    r.snapshot_.revision = revision;
    return r;
}

// Keeps revision_ and the snapshot's copy equal. Call it before copying snapshot_ out, or the copy
// carries the previous revision.
std::uint64_t RecordingRuntime::bump_revision() {
    revision_ = saturating_increment(revision_);
    snapshot_.revision = revision_;
    return revision_;
}

// Tests active_ first, so an idle runtime answers false for any id. Callers may dereference
// active_ once this returned true.
bool RecordingRuntime::in_phase(std::uint64_t session_id, RecordingPhase phase) const {
    return active_ && active_->session_id == session_id && active_->phase == phase;
}

bool RecordingRuntime::is_session_starting(std::uint64_t session_id) const {
    return in_phase(session_id, RecordingPhase::Starting);
}

bool RecordingRuntime::is_session_recording(std::uint64_t session_id) const {
    return in_phase(session_id, RecordingPhase::Recording);
}

// A fresh runtime starts at 0, so its first session has id 1. The snapshot still holds the
// previous session's device, notice, level and health, which are cleared here so that they do not
// show under the new id. confirmed_device_name_ is deliberately not among the resets: it spans
// sessions.
std::optional<BeginSession> RecordingRuntime::begin_session(RecordingContext context, std::uint64_t started_at_ms) {
    if (active_) return std::nullopt;
    last_session_id_ = saturating_increment(last_session_id_);
    bump_revision();
    active_ = ActiveSession{.device_name = std::nullopt,
                            .context = std::move(context),
                            .session_id = last_session_id_,
                            .phase = RecordingPhase::Starting,
                            .capture_mode = std::nullopt};
    snapshot_.session_id = last_session_id_;
    snapshot_.started_at_ms = started_at_ms;
    snapshot_.device_name.reset();
    snapshot_.feedback.reset();
    snapshot_.level = 0.0f;
    // True from Starting through Finishing; only complete_finish turns it off.
    snapshot_.is_recording = true;
    snapshot_.phase = RecordingPhase::Starting;
    snapshot_.health.reset();
    return BeginSession{snapshot_, last_session_id_};
}

std::optional<RecordingSessionSnapshot> RecordingRuntime::mark_recording(std::uint64_t session_id, CaptureMode mode,
                                                                         std::string device_name) {
    if (!in_phase(session_id, RecordingPhase::Starting)) return std::nullopt;
    active_->phase = RecordingPhase::Recording;
    active_->capture_mode = mode;
    // Copied here because the same string is moved into the snapshot below; swapping the two would
    // leave the session with a moved-from name.
    active_->device_name = device_name;
    bump_revision();
    snapshot_.is_recording = true;
    snapshot_.phase = RecordingPhase::Recording;
    snapshot_.health = RecordingHealth::AwaitingSignal;
    snapshot_.device_name = std::move(device_name);
    return snapshot_;
}

std::optional<DeviceChange> RecordingRuntime::confirm_device(std::uint64_t session_id, std::string device_name) {
    if (!in_phase(session_id, RecordingPhase::Recording)) return std::nullopt;
    // The new name is stored before the comparison, so a first confirmation returns nothing yet is
    // remembered. With "A" confirmed in one session and "B" in the next, the second call reports A
    // to B; confirming "B" again reports nothing and leaves the revision alone.
    auto previous = std::exchange(confirmed_device_name_, device_name);
    if (!previous || *previous == device_name) return std::nullopt;
    const auto revision = bump_revision();
    return DeviceChange{std::move(*previous), std::move(device_name), revision};
}

bool RecordingRuntime::update_context(RecordingContext context) {
    if (!active_) return false;
    // The snapshot carries no context, so there is nothing to publish. After try_finish a
    // replacement no longer reaches the claim, which holds its own copy.
    active_->context = std::move(context);
    return true;
}

std::optional<FinishClaim> RecordingRuntime::try_finish(std::uint64_t session_id, FinishReason reason) {
    if (!in_phase(session_id, RecordingPhase::Starting) && !in_phase(session_id, RecordingPhase::Recording))
        return std::nullopt;
    // Leaving Starting or Recording is what makes the claim unique: a second try_finish for the
    // same id fails the check above. A session claimed while still Starting yields a claim without
    // device name or capture mode, as mark_recording sets both.
    active_->phase = RecordingPhase::Finishing;
    FinishClaim claim{active_->device_name, active_->context, session_id, reason, active_->capture_mode};
    bump_revision();
    snapshot_.phase = RecordingPhase::Finishing;
    return claim;
}

std::optional<RecordingSessionSnapshot> RecordingRuntime::complete_finish(std::uint64_t session_id,
                                                                          std::optional<RecordingFeedback> feedback) {
    if (!in_phase(session_id, RecordingPhase::Finishing)) return std::nullopt;
    // From here begin_session is accepted again. The snapshot keeps the session id, which
    // record_outcome and expire_feedback compare against afterwards.
    active_.reset();
    const auto revision = bump_revision();
    snapshot_.is_recording = false;
    snapshot_.phase = RecordingPhase::Idle;
    snapshot_.level = 0.0f;
    // Must run before the feedback is moved away below. Without a device error the last health
    // stays in the snapshot.
    if (feedback && feedback->kind == RecordingFeedbackKind::DeviceError) snapshot_.health = RecordingHealth::DeviceError;
    // The stamp is the key that expire_feedback later matches, so it has to be the revision of
    // this very change.
    if (feedback) feedback->revision = revision;
    snapshot_.feedback = std::move(feedback);
    return snapshot_;
}

std::pair<std::uint64_t, bool> RecordingRuntime::record_outcome(std::uint64_t session_id,
                                                                std::optional<RecordingFeedback> feedback) {
    // Bumped before the test, so the caller gets a fresh revision even when the feedback is not
    // applied.
    const auto revision = bump_revision();
    const bool applied = !active_ && snapshot_.session_id == session_id;
    if (applied) {
        if (feedback) feedback->revision = revision;
        // An empty feedback clears a notice that is still stored.
        snapshot_.feedback = std::move(feedback);
    }
    return {revision, applied};
}

std::optional<RecordingSessionSnapshot> RecordingRuntime::update_level(std::uint64_t session_id, float level) {
    if (!in_phase(session_id, RecordingPhase::Recording)) return std::nullopt;
    bump_revision();
    // NaN needs its own test because it compares false with both bounds and std::clamp would pass
    // it through. For example 1.7 becomes 1, -0.2 becomes 0 and NaN becomes 0.
    snapshot_.level = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
    return snapshot_;
}

std::optional<RecordingSessionSnapshot> RecordingRuntime::update_health(std::uint64_t session_id,
                                                                        RecordingHealth health) {
    if (!in_phase(session_id, RecordingPhase::Recording) || snapshot_.health == health) return std::nullopt;
    bump_revision();
    snapshot_.health = health;
    return snapshot_;
}

std::optional<RecordingSessionSnapshot> RecordingRuntime::store_device_changed_notice(std::uint64_t session_id,
                                                                                      std::string device_name,
                                                                                      std::uint64_t expires_at_ms) {
    if (!in_phase(session_id, RecordingPhase::Recording)) return std::nullopt;
    const auto revision = bump_revision();
    // Replaces whatever notice was stored; the revision inside it lets expire_feedback tell this
    // one from its successors.
    snapshot_.feedback = RecordingFeedback{RecordingFeedbackKind::DeviceChanged, std::move(device_name), expires_at_ms,
                                           revision};
    return snapshot_;
}

std::optional<RecordingSessionSnapshot> RecordingRuntime::expire_feedback(std::uint64_t session_id,
                                                                          std::uint64_t revision) {
    // Compares with the notice's own revision, not the snapshot's, which level updates keep
    // raising. If a notice stored at 12 was replaced by one stored at 15, an expiry for 12 changes
    // nothing.
    const bool same_session = snapshot_.session_id == session_id && (!active_ || active_->session_id == session_id);
    if (!same_session || !snapshot_.feedback || snapshot_.feedback->revision != revision) return std::nullopt;
    bump_revision();
    snapshot_.feedback.reset();
    return snapshot_;
}

// The lock covers just this one call, so the answer may be outdated once it returns. To check and
// then act as one step, do both inside a single `with` call.
bool SharedRecordingRuntime::is_recording() const {
    std::lock_guard lock(mu_);
    return runtime_.is_recording();
}

bool SharedRecordingRuntime::is_session_starting(std::uint64_t session_id) const {
    std::lock_guard lock(mu_);
    return runtime_.is_session_starting(session_id);
}

bool SharedRecordingRuntime::is_session_recording(std::uint64_t session_id) const {
    std::lock_guard lock(mu_);
    return runtime_.is_session_recording(session_id);
}

// Returns by value: the copy is made while the lock is held, so the caller never reads a snapshot
// that is half changed.
RecordingSessionSnapshot SharedRecordingRuntime::snapshot() const {
    std::lock_guard lock(mu_);
    return runtime_.snapshot();
}

}  // namespace quorvel::recording
