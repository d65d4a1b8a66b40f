#pragma once
// The one application-wide state object. Each member has its own lock; the settings refresh takes
// `settings_refresh_lock` first and then, one at a time, `system_settings` and the four mirrors.
//
// Members whose types belong to other modules (recording runtime, hotkey press state, replacement
// dictionary, microphone preview, model-store async lock) are owned by those modules' services.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/guarded.h"
#include "app/settings_types.h"
#include "transcribe/asr_model/asr_model_type.h"

namespace quorvel::app {

enum class AsrStatus { Loading, Ready, Error };

// The speech engine's status as the front end sees it.
struct AsrRuntimeState {
    AsrStatus status = AsrStatus::Loading;
    std::optional<std::string> error_message;  // only meaningful when status is Error
    std::optional<std::string> error_key;      // only meaningful when status is Error
    // Why it failed, as a native error key ("error.download.network"), when that is known.
    std::optional<std::string> error_reason;
    std::optional<transcribe::AsrModelType> target_model;
    std::optional<transcribe::AsrModelType> loaded_model;
    transcribe::AsrModelType saved_model = transcribe::AsrModelType::ParaformerChinese;
    std::uint64_t revision = 0;

    // {"error","errorKey","errorReason","loadedModel","revision","savedModel","status","targetModel"}:
    // the keys sorted, "error"/"errorKey" null unless the status is error, "errorReason" null unless
    // it is an error whose reason is known.
    nlohmann::json snapshot() const;
};

std::string_view to_name(AsrStatus s);

struct AppState {
    AppState();

    Guarded<std::string> current_recording_hotkey;
    std::mutex usage_stats_lock;
    Guarded<PunctuationMode> punctuation_mode{PunctuationMode::RemoveTrailing};
    Guarded<bool> convert_chinese_number{true};
    Guarded<bool> save_dataset{false};
    Guarded<AsrRuntimeState> asr_runtime_state;
    Guarded<bool> filter_filler_words{false};
    Guarded<SystemSettingsEffective> system_settings;
    std::mutex settings_refresh_lock;
    std::atomic<std::uint64_t> settings_snapshot_version{0};

    // Creation time in ms since the Unix epoch (0 before 1970): the microphone preview state's
    // initial time stamp.
    const std::int64_t created_at_ms;
};

}  // namespace quorvel::app
