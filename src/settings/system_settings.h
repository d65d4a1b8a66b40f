#pragma once
// The effective dictation settings: computed from ui_settings.json, stored in AppState with the four
// single-setting mirrors, numbered by a version and broadcast as "settings-state-updated".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_state.h"
#include "settings/settings_store.h"
#include "settings/settings_types.h"
#include "events/events.h"

namespace quorvel::settings {

// The preference as stored in the file (defaults when unreadable). The punctuation mode falls back
// to the legacy flag: remove_trailing when it is true or absent, keep when false.
SystemSettingsEffective preference_from(const UiSettings & s);

class SystemSettingsService {
public:
    SystemSettingsService(AppState & state, SettingsStore & store, events::Events events)
        : state_(state), store_(store), events_(std::move(events)) {}

    SystemSettingsEffective load_preference_from_ui_settings() const;
    // Computes, stores and numbers a new snapshot; emits nothing.
    SystemSettingsSnapshot refresh_system_settings(std::string_view trigger);
    // refresh_system_settings, then the event.
    SystemSettingsSnapshot refresh_and_broadcast(std::string_view trigger);
    // The first refresh at start-up (no event).
    void bootstrap_system_settings();
    // The file's settings now, with the current version; stores nothing.
    SystemSettingsSnapshot get_system_settings_snapshot() const;

    // Setters behind set_dataset_settings, set_punctuation_mode_setting and
    // set_filter_filler_words_setting: save, refresh, broadcast; the save's error text on failure.
    std::expected<SystemSettingsSnapshot, std::string> set_dataset_settings_preference(
        bool save_dataset, std::optional<std::string> dataset_dir);
    std::expected<SystemSettingsSnapshot, std::string> set_punctuation_mode_preference(PunctuationMode mode);
    std::expected<SystemSettingsSnapshot, std::string> set_filter_filler_words_preference(bool enabled);

    AppState & state() { return state_; }
    SettingsStore & store() { return store_; }

private:
    AppState & state_;
    SettingsStore & store_;
    events::Events events_;
};

}  // namespace quorvel::settings
