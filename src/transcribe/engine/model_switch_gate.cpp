/*
 * Decides under one mutex whether recordings, file jobs and model switches may start, and counts
 * the work that is running. Recordings, files and native jobs enter and leave through change_work,
 * which announces when the gate turns busy or idle; leases come back through give_back. A switch
 * holds loading_, which refuses new recordings, files and switches until its lease returns. A
 * recording is registered by begin_recording first and its lease collected later by
 * take_recording_lease.
 */
#include "transcribe/engine/model_switch_gate.h"

namespace quorvel::transcribe {

Json TaskSnapshot::to_json() const { return {{"busy", busy}, {"revision", revision}}; }

ModelSwitchGate::ModelSwitchGate(std::function<bool()> exiting) : exiting_(std::move(exiting)) {}

void ModelSwitchGate::attach_events(events::Events events) {
    std::lock_guard lock(mu_);
    // The first events object stays; later calls change nothing. Flips before it is attached still
    // raise the revision but send no event.
    if (!events_) events_.emplace(std::move(events));
}

// Runs change under the lock and compares busy before and after. Idle to busy raises the revision
// by one; a second start while already busy raises nothing and sends nothing. change must not wait
// for a thread that needs the gate.
template <class F> void ModelSwitchGate::change_work(F && change) {
    std::optional<TaskSnapshot> flipped;
    std::optional<events::Events> events;
    {
        std::lock_guard lock(mu_);
        const bool before = busy_locked();
        change();
        const bool after = busy_locked();
        if (after != before) {
            ++revision_;
            flipped = TaskSnapshot{after, revision_};
            events = events_;
        }
    }
    // Sent outside the lock: two flips on different threads may arrive in either order, each with
    // the revision it produced.
    if (flipped && events) {
        try {
            events->emit(AsrTaskBusy{*flipped});
        } catch (...) {
        }
    }
}

// The order decides which reason is given: exiting comes before loading, and both before the rest.
// A switch does not need ready_, so another model can be loaded after a failure; other work does,
// and gets the stored reason if there is one.
std::optional<std::string> ModelSwitchGate::refusal_locked(bool for_switch) const {
    if (exiting_ && exiting_()) return kGateExitingText;
    if (loading_) return kGateLoadingText;
    if (for_switch) {
        if (busy_locked()) return kGateBusyText;
    } else if (!ready_) {
        if (unavailable_) return "模型不可用: " + *unavailable_;
        return kGateNotReadyText;
    }
    return std::nullopt;
}

// Has three outcomes: an error when refused, an empty id when start itself declines, or a
// registered id. start runs under the lock after the check, so no switch can begin between them.
std::expected<std::optional<std::uint64_t>, std::string> ModelSwitchGate::begin_recording(const StartAction & start) {
    std::optional<std::string> refused;
    std::optional<std::uint64_t> id;
    change_work([&] {
        refused = refusal_locked(false);
        if (refused) return;
        id = start();
        if (!id) return;
        recordings_.insert(*id);
        unclaimed_recordings_.insert(*id);
    });
    if (refused) return std::unexpected(*refused);
    return id;
}

std::optional<RecordingLease> ModelSwitchGate::take_recording_lease(std::uint64_t session_id) {
    std::lock_guard lock(mu_);
    auto it = unclaimed_recordings_.find(session_id);
    if (it == unclaimed_recordings_.end()) return std::nullopt;
    // Each registered id yields one lease; a second call finds nothing. The id stays in
    // recordings_, so the recording still counts until the lease is given back.
    unclaimed_recordings_.erase(it);
    return RecordingLease(this, session_id);
}

std::expected<FileLease, std::string> ModelSwitchGate::begin_file() {
    std::optional<std::string> refused;
    // Check and count in one hold of the lock, so no switch slips in between.
    change_work([&] {
        refused = refusal_locked(false);
        if (!refused) ++file_jobs_;
    });
    if (refused) return std::unexpected(*refused);
    return FileLease(this, 0);
}

// Not refused even while loading or exiting; the job is simply counted.
NativeJobLease ModelSwitchGate::begin_native_job() {
    change_work([this] { ++native_jobs_; });
    return NativeJobLease(this, 0);
}

std::expected<SwitchLease, std::string> ModelSwitchGate::begin_switch() {
    // Check and set share one hold of the lock, so two switches cannot both get in. This bypasses
    // change_work, so it raises no revision and sends no event.
    std::lock_guard lock(mu_);
    if (auto refused = refusal_locked(true)) return std::unexpected(*refused);
    loading_ = true;
    return SwitchLease(this, 0);
}

// Does not set loading_ itself; giving the lease back clears it.
StartupLease ModelSwitchGate::startup_lease() { return StartupLease(this, 0); }

void ModelSwitchGate::set_ready(bool ready) {
    std::lock_guard lock(mu_);
    ready_ = ready;
    // A reason from an earlier failure is dropped whichever way ready goes.
    unavailable_.reset();
}

void ModelSwitchGate::set_unavailable(std::string reason) {
    std::lock_guard lock(mu_);
    ready_ = false;
    unavailable_ = std::move(reason);
}

TaskSnapshot ModelSwitchGate::task_snapshot() const {
    std::lock_guard lock(mu_);
    return {busy_locked(), revision_};
}

void ModelSwitchGate::give_back(LeaseKind kind, std::uint64_t session_id) {
    switch (kind) {
    case LeaseKind::Recording:
        change_work([&] {
            // An id that is not registered changes nothing and so sends no event.
            if (auto it = recordings_.find(session_id); it != recordings_.end()) recordings_.erase(it);
        });
        return;
    case LeaseKind::File: change_work([this] { --file_jobs_; }); return;
    case LeaseKind::NativeJob: change_work([this] { --native_jobs_; }); return;
    case LeaseKind::Switch:
    case LeaseKind::Startup: {
        std::lock_guard lock(mu_);
        // Both kinds clear the same flag and leave ready_ alone, so the holder sets ready or
        // unavailable before giving the lease back.
        loading_ = false;
        return;
    }
    }
}

std::function<std::shared_ptr<void>()> native_job_token_source(ModelSwitchGate & gate) {
    // The shared pointer remembers the real type behind void, so dropping its last copy destroys
    // the lease. The gate is held by reference and must outlive the returned function and its
    // tokens.
    return [&gate] { return std::static_pointer_cast<void>(std::make_shared<NativeJobLease>(gate.begin_native_job())); };
}

}  // namespace quorvel::transcribe
