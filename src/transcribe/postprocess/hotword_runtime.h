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

#include "paths/path_resolver.h"

namespace quorvel::transcribe {

// What a reconciliation needs of the current engine. Holding the value holds the engine manager's
// read handle; dropping it releases the handle.
struct HotwordEngineView {
    std::uint64_t generation = 0;
    bool contextual = false;  // the model type is ParaformerChineseContextual
    std::function<std::expected<void, std::string>(std::vector<std::string>)> apply_hotwords;
    std::shared_ptr<void> handle;
};

class HotwordEngineSource {
public:
    virtual ~HotwordEngineSource() = default;
    // None when no engine is loaded.
    virtual std::optional<HotwordEngineView> snapshot() = 0;
    // Unloads the current engine (the engine manager's write side).
    virtual void unload() = 0;
};

struct HotwordRuntimeState {
    std::uint64_t generation = 0;
    std::vector<std::string> hotwords;
};

class HotwordRuntimeManager {
public:
    using Spawner = std::function<void(std::function<void()>)>;

    HotwordRuntimeManager(HotwordEngineSource & engines, paths::PathResolver resolve, Spawner spawn_blocking);

    // Detached; a failure is only logged ("[HotwordRuntime] 收敛失败(reason=…): …").
    void schedule_reconcile(std::string reason);
    std::expected<void, std::string> reconcile_now();
    // Unloads the engine under the state lock, so no reconciliation reaches an engine being unloaded.
    void release_engine_for_switch();

    static bool already_applied(const std::optional<HotwordRuntimeState> & record, std::uint64_t generation,
                                const std::vector<std::string> & hotwords);

    std::optional<HotwordRuntimeState> record() const;

private:
    HotwordEngineSource & engines_;
    paths::PathResolver resolve_;
    Spawner spawn_;
    // Lock order: this state lock, then the engine manager's read or write side.
    mutable std::mutex mu_;
    std::optional<HotwordRuntimeState> record_;
};

}  // namespace quorvel::transcribe
