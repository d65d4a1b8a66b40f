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

#include "runtime/guarded.h"
#include "settings/settings_types.h"

namespace quorvel::settings {

struct AppState {
    AppState();

    std::mutex usage_stats_lock;
    runtime::Guarded<PunctuationMode> punctuation_mode{PunctuationMode::RemoveTrailing};
    runtime::Guarded<bool> convert_chinese_number{true};
    runtime::Guarded<bool> save_dataset{false};
    runtime::Guarded<bool> filter_filler_words{false};
    runtime::Guarded<SystemSettingsEffective> system_settings;
    std::mutex settings_refresh_lock;
    std::atomic<std::uint64_t> settings_snapshot_version{0};

    // Creation time in ms since the Unix epoch (0 before 1970): the microphone preview state's
    // initial time stamp.
    const std::int64_t created_at_ms;
};

}  // namespace quorvel::settings
