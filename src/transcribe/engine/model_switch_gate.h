#pragma once
// Keeps a change of recognition model away from work that uses the current engine. Work takes a
// lease (a recording, a file job, one native inference, the start-up load); a model change takes a
// switch lease. A lease gives its part back exactly once, when it is destroyed or released, on any
// thread. Whether work is running goes out as "asr-task-busy", only when that flips.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "events/events.h"

namespace quorvel::transcribe {

inline constexpr const char * kGateExitingText = "应用正在退出";
inline constexpr const char * kGateLoadingText = "模型正在加载，请稍后重试";
inline constexpr const char * kGateNotReadyText = "模型不可用，请先选择模型";
inline constexpr const char * kGateBusyText = "正在录音或转写，请结束后再切换";

struct TaskSnapshot {
    bool busy = false;
    std::uint64_t revision = 0;
    Json to_json() const;
    bool operator==(const TaskSnapshot &) const = default;
};

struct AsrTaskBusy {
    static constexpr const char * kName = events::names::kAsrTaskBusy;
    TaskSnapshot snapshot;
    Json to_json() const { return snapshot.to_json(); }
};

class ModelSwitchGate;

enum class LeaseKind { Recording, File, NativeJob, Switch, Startup };

template <LeaseKind K> class [[nodiscard]] GateLease {
public:
    GateLease() = default;
    GateLease(GateLease && o) noexcept
        : gate_(std::exchange(o.gate_, nullptr)), session_id_(o.session_id_) {}
    GateLease & operator=(GateLease && o) noexcept {
        if (this != &o) {
            release();
            gate_ = std::exchange(o.gate_, nullptr);
            session_id_ = o.session_id_;
        }
        return *this;
    }
    GateLease(const GateLease &) = delete;
    GateLease & operator=(const GateLease &) = delete;
    ~GateLease() { release(); }

    // Gives the lease back now; later calls and the destructor do nothing.
    void release();
    bool held() const { return gate_ != nullptr; }
    std::uint64_t session_id() const { return session_id_; }

private:
    friend class ModelSwitchGate;
    GateLease(ModelSwitchGate * gate, std::uint64_t session_id) : gate_(gate), session_id_(session_id) {}
    ModelSwitchGate * gate_ = nullptr;
    std::uint64_t session_id_ = 0;
};

using RecordingLease = GateLease<LeaseKind::Recording>;
using FileLease = GateLease<LeaseKind::File>;
using NativeJobLease = GateLease<LeaseKind::NativeJob>;
using SwitchLease = GateLease<LeaseKind::Switch>;
using StartupLease = GateLease<LeaseKind::Startup>;

class ModelSwitchGate {
public:
    // Begins a recording session while the gate is held; the new session's id, or none when no
    // session began. It may lock the recording runtime (gate first, then runtime), never the gate.
    using StartAction = std::function<std::optional<std::uint64_t>()>;

    // `exiting` reads the engine manager's shut-down flag.
    explicit ModelSwitchGate(std::function<bool()> exiting);
    ModelSwitchGate(const ModelSwitchGate &) = delete;
    ModelSwitchGate & operator=(const ModelSwitchGate &) = delete;

    // Where "asr-task-busy" goes. Only the first call counts; until then flips are counted silently.
    void attach_events(events::Events events);

    // Refusals in order: "应用正在退出", "模型正在加载，请稍后重试", "模型不可用，请先选择模型" (or
    // "模型不可用: {reason}" after a failed load). Registers the new session as an active recording in the same hold of the lock as the start
    // action, and returns its id (none when no session began). Its lease waits in the gate until
    // the session's finish takes it, so no stop, however early, can miss it.
    std::expected<std::optional<std::uint64_t>, std::string> begin_recording(const StartAction & start);
    // The lease of a session begun here, handed out once; none for an unknown session or a second
    // call. Dropping it ends the recording's part.
    std::optional<RecordingLease> take_recording_lease(std::uint64_t session_id);
    std::expected<FileLease, std::string> begin_file();
    // Never refuses.
    NativeJobLease begin_native_job();
    // Refusals in order: "应用正在退出", "模型正在加载，请稍后重试", "正在录音或转写，请结束后再切换".
    std::expected<SwitchLease, std::string> begin_switch();
    // The lease of the start-up load: the gate starts out loading, so taking it changes nothing.
    StartupLease startup_lease();

    void set_ready(bool ready);
    // Not ready because the model could not be loaded: work is refused with "模型不可用: {reason}"
    // (the reason, say the punctuation model's lack of memory) instead of being told to choose a
    // model that is chosen already. Cleared by the next set_ready.
    void set_unavailable(std::string reason);
    TaskSnapshot task_snapshot() const;

private:
    template <LeaseKind> friend class GateLease;
    void give_back(LeaseKind kind, std::uint64_t session_id);
    std::optional<std::string> refusal_locked(bool for_switch) const;
    bool busy_locked() const { return !recordings_.empty() || file_jobs_ > 0 || native_jobs_ > 0; }
    // Applies `change` under the lock and publishes if the busy state flipped.
    template <class F> void change_work(F && change);

    std::function<bool()> exiting_;
    mutable std::mutex mu_;  // held only for checks, counters and the start action
    std::multiset<std::uint64_t> recordings_;
    std::multiset<std::uint64_t> unclaimed_recordings_;  // begun, lease not yet taken
    std::uint64_t file_jobs_ = 0;
    std::uint64_t native_jobs_ = 0;
    std::uint64_t revision_ = 0;
    bool loading_ = true;
    bool ready_ = false;
    std::optional<std::string> unavailable_;  // why the last load failed
    std::optional<events::Events> events_;
};

template <LeaseKind K> void GateLease<K>::release() {
    if (auto * g = std::exchange(gate_, nullptr)) g->give_back(K, session_id_);
}

// A type-erased native-job token for callers that must not see the gate's types (the punctuation
// engine's holder): holding the pointer holds the lease.
std::function<std::shared_ptr<void>()> native_job_token_source(ModelSwitchGate & gate);

}  // namespace quorvel::transcribe
