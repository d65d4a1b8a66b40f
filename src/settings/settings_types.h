#pragma once
// Value types shared by the settings files, the effective-settings snapshot and AppState.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "events/event_names.h"

namespace quorvel::settings {

enum class PunctuationMode { Keep, RemoveTrailing, RemoveAll };

// Stored form: "keep", "remove_trailing", "remove_all".
std::string_view to_stored_name(PunctuationMode m);
std::optional<PunctuationMode> punctuation_mode_from_stored(std::string_view name);
// Log form: the variant name ("Keep", "RemoveTrailing", "RemoveAll").
std::string_view to_log_name(PunctuationMode m);

// The dictation settings every recording reads. Serves both as the user's preference (read from
// ui_settings.json) and as the settings in force.
struct SystemSettingsEffective {
    bool filter_filler_words = false;
    bool save_dataset = false;
    PunctuationMode punctuation_mode = PunctuationMode::RemoveTrailing;
    bool convert_chinese_number = false;
    bool hold_to_record = false;
    bool floating_ball_enabled = false;
    bool mute_on_recording = false;
    bool keep_microphone_alive = false;
    std::optional<std::string> selected_microphone_name;
    bool keep_output_in_clipboard = false;
    bool force_clipboard_input = false;
    bool output_traditional_chinese = false;

    // Keys in declaration order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const SystemSettingsEffective &) const = default;
};

// Payload of "settings-state-updated" and the result of the snapshot command.
struct SystemSettingsSnapshot {
    static constexpr const char * kName = events::names::kSettingsStateUpdated;

    SystemSettingsEffective preference;
    SystemSettingsEffective effective;
    std::uint64_t snapshot_version = 0;

    nlohmann::ordered_json to_json() const;
};

}  // namespace quorvel::settings
