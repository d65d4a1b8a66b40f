#pragma once
// Keeps the running contextual engine in step with `hotwords.txt`: after a save, an import, a start-up
// load or a model switch, the effective list is applied to the engine unless that very list was
// already applied to that very engine generation.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "paths/path_resolver.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace quorvel::transcribe {

// What a reconciliation needs of the current engine. Holding the value holds the engine manager's
// read handle; dropping it releases the handle.
struct HotwordEngineView {
    std::uint64_t generation = 0;
    bool contextual = false;  // the model type is ParaformerChineseContextual
    // Runs the engine's hotword encoder and waits for it: blocking-pool work.
    std::function<std::expected<void, std::string>(std::vector<std::string>)> apply_hotwords;
    std::shared_ptr<void> handle;
};

class HotwordEngineSource {
public:
    virtual ~HotwordEngineSource() = default;
    // None when no engine is loaded. Awaits the engine manager's read side.
    virtual asio::awaitable<std::optional<HotwordEngineView>> snapshot() = 0;
    // Unloads the current engine (the engine manager's write side).
    virtual asio::awaitable<void> unload() = 0;
};

struct HotwordRuntimeState {
    std::uint64_t generation = 0;
    std::vector<std::string> hotwords;
};

class HotwordRuntimeManager {
public:
    // Reconciliations run as coroutines on `runtime`; the file read and the hotword encoder run on
    // its blocking pool.
    HotwordRuntimeManager(HotwordEngineSource & engines, paths::PathResolver resolve, runtime::Runtime & runtime);

    // Detached; a failure is only logged ("[HotwordRuntime] 收敛失败(reason=…): …").
    void schedule_reconcile(std::string reason);
    asio::awaitable<std::expected<void, std::string>> reconcile_now();
    // Unloads the engine under the state lock, so no reconciliation reaches an engine being unloaded.
    asio::awaitable<void> release_engine_for_switch();

    static bool already_applied(const std::optional<HotwordRuntimeState> & record, std::uint64_t generation,
                                const std::vector<std::string> & hotwords);

    std::optional<HotwordRuntimeState> record() const;
    // Reconciliations and releases queued for the state lock (diagnostics and tests).
    std::size_t waiting() const { return state_lock_.waiting(); }

private:
    asio::awaitable<void> reconcile_logged(std::string reason);

    HotwordEngineSource & engines_;
    paths::PathResolver resolve_;
    runtime::Runtime & runtime_;
    // Lock order: this state lock, then the engine manager's read or write side. Waiters suspend.
    runtime::AsyncMutex state_lock_;
    // Guards only the copy of the record, briefly; written while `state_lock_` is held.
    mutable std::mutex record_mu_;
    std::optional<HotwordRuntimeState> record_;
};

}  // namespace quorvel::transcribe
