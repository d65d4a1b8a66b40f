#pragma once
// Model change and the engine status: applies one user choice (model type, GGUF acceleration or a
// recognition language), saves it, and when it touches the engine that is or should be loaded,
// swaps the recogniser while the gate and the model-store lock keep other work away. Every step that
// changes the engine status goes out as "asr-engine-status".
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "json/json.h"

#include "runtime/guarded.h"
#include "settings/settings_store.h"
#include "error/command_error.h"
#include "events/events.h"
#include "model_store/model_store.h"
#include "runtime/runtime.h"
#include "transcribe/engine/asr_engine_manager.h"
#include "transcribe/engine/asr_runtime_state.h"
#include "transcribe/engine/model_switch_gate.h"
#include "transcribe/postprocess/hotword_runtime.h"

namespace quorvel::transcribe {

struct AsrEngineStatus {
    static constexpr const char * kName = events::names::kAsrEngineStatus;
    Json payload;
    Json to_json() const { return payload; }
};

// One GPU of the speech library's device list (GPU and integrated-GPU devices only).
struct GgufGpuDevice {
    std::string id;  // the device key
    std::string name;
    std::uint64_t total_vram_mb = 0;
    Json to_json() const;  // {id, name, totalVramMb}
};

struct AsrChange {
    struct ModelType {
        asr_model_type::AsrModelType type;
    };
    struct Acceleration {
        std::string value;
    };
    struct Language {
        asr_model_type::AsrModelType type;
        std::string value;
    };
    std::variant<ModelType, Acceleration, Language> what;
};

// What the service needs of the rest of the program, wired once by the app.
struct AsrServiceDeps {
    runtime::Runtime & runtime;
    settings::SettingsStore & settings;
    AsrEngineManager & engines;
    ModelSwitchGate & gate;
    model_store::ModelStore & store;
    HotwordRuntimeManager & hotwords;
    events::Events events;
    // Make sure the process-wide punctuation / voice-activity engine exists (created on first success).
    // Building one loads a model: they are called on the blocking pool.
    std::function<std::expected<void, std::string>()> ensure_punctuation;
    std::function<std::expected<void, std::string>()> ensure_vad;
    // Lets go of the punctuation engine (only the Paraformer models use it); called on the blocking pool.
    std::function<void()> release_punctuation;
    // The speech library's usable GPUs, its back-ends started first; empty while there is no library.
    std::function<std::vector<GgufGpuDevice>()> gpu_devices;
    // Shows a window by label, creating it when needed.
    std::function<std::expected<void, std::string>(std::string_view label)> show_window;
};


class AsrModelService {
public:
    using StatusUpdate = std::function<void(AsrRuntimeState &)>;
    using Release = std::function<void()>;

    explicit AsrModelService(AsrServiceDeps deps);

    AsrServiceDeps & deps() { return deps_; }

    // Runs the change as a coroutine of its own on the run time and awaits it: an abandoned command
    // does not stop it halfway. Nothing in a change holds a thread while it waits.
    asio::awaitable<std::expected<void, error::CommandError>> apply_asr_change(AsrChange change);
    asio::awaitable<std::expected<void, error::CommandError>> reconfigure_asr(AsrChange change);
    // Writes the choice into ui_settings.json (on the blocking pool).
    asio::awaitable<std::expected<void, error::CommandError>> save(AsrChange change);

    // Applies `update`, counts the revision, then emits the status with the gate's task state.
    void publish_runtime_state(const StatusUpdate & update);
    // The same, giving back `release` (leases, the store lock) before the task state is taken.
    void publish_runtime_state_with_release(const StatusUpdate & update, const Release & release);

    // The status object of the event, without counting a revision.
    Json get_asr_engine_status() const;
    AsrRuntimeState runtime_state() const { return runtime_state_.get(); }
    std::optional<asr_model_type::AsrModelType> get_current_asr_model_type() const;

    // Runs one of the companion makers on the blocking pool.
    asio::awaitable<std::expected<void, std::string>> ensure(const std::function<std::expected<void, std::string>()> & make);

private:
    // After a load: the punctuation engine goes unless the loaded model uses it, and the heap pages the old
    // models freed go back to the system.
    asio::awaitable<void> release_unused(bool punctuation_in_use);

    AsrServiceDeps deps_;
    runtime::Guarded<AsrRuntimeState> runtime_state_;
};

}  // namespace quorvel::transcribe
