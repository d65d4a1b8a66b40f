/*
 * Keeps the settings in the shared state in step with ui_settings.json. A setter saves through the
 * store, then refreshes: the record is loaded, copied into the state and given a version under
 * settings_refresh_lock, and the resulting snapshot is emitted after that lock is released. The
 * store's lock is released before the refresh begins, so the refresh must read the record again
 * and cannot rely on the setter's copy. Startup uses the same refresh without the event, and the
 * snapshot query reads without changing the state.
 */
#include "settings/system_settings.h"

#include "logging/log.h"

namespace quorvel::settings {

namespace {

const logging::Logger & settings_log() {
    static const logging::Logger l{"quorvel_lib::settings"};
    return l;
}

}  // namespace

// Copies field by field, so a new setting needs a line here as well as in the struct and its
// to_json; otherwise it stays at the struct's default.
SystemSettingsEffective preference_from(const UiSettings & s) {
    SystemSettingsEffective p;
    p.filter_filler_words = s.filter_filler_words;
    p.save_dataset = s.save_dataset;
    // The newer key wins when present. Without it the older boolean decides: true or absent gives
    // RemoveTrailing, false gives Keep. RemoveAll can come only from the newer key.
    if (s.punctuation_mode)
        p.punctuation_mode = *s.punctuation_mode;
    else
        p.punctuation_mode = s.remove_trailing_period.value_or(true) ? PunctuationMode::RemoveTrailing : PunctuationMode::Keep;
    p.convert_chinese_number = s.convert_chinese_number;
    p.hold_to_record = s.hold_to_record;
    p.floating_ball_enabled = s.floating_ball_enabled;
    p.mute_on_recording = s.mute_on_recording;
    p.keep_microphone_alive = s.keep_microphone_alive;
    p.selected_microphone_name = s.selected_microphone_name;
    p.keep_output_in_clipboard = s.keep_output_in_clipboard;
    p.force_clipboard_input = s.force_clipboard_input;
    p.output_traditional_chinese = s.output_traditional_chinese;
    return p;
}

SystemSettingsEffective SystemSettingsService::load_preference_from_ui_settings() const {
    return preference_from(store_.load_ui_settings());
}

// Publishes one loaded record to the state. The lock covers load, store and numbering together, so
// two refreshes cannot mix their values.
SystemSettingsSnapshot SystemSettingsService::refresh_system_settings(std::string_view trigger) {
    SystemSettingsSnapshot snap;
    {
        std::lock_guard refresh(state_.settings_refresh_lock);
        // Read the file under the refresh lock: a refresh that read it earlier but stored later
        // would otherwise leave the older settings in force after concurrent setters.
        snap.preference = load_preference_from_ui_settings();
        // The settings in force are a plain copy of the preference; nothing overrides a field in
        // between.
        snap.effective = snap.preference;
        const auto & eff = snap.effective;
        // The state holds the whole record and also four of its fields on their own. They are set
        // together from the same record, so a change to one of these fields has to reach both
        // places.
        state_.system_settings.set(eff);
        state_.punctuation_mode.set(eff.punctuation_mode);
        state_.convert_chinese_number.set(eff.convert_chinese_number);
        state_.save_dataset.set(eff.save_dataset);
        state_.filter_filler_words.set(eff.filter_filler_words);
        // fetch_add returns the old value, hence the + 1: with the counter at 4, it becomes 5 and
        // the snapshot carries 5. Numbering under the lock means a higher version was also loaded
        // later.
        snap.snapshot_version = state_.settings_snapshot_version.fetch_add(1) + 1;
    }
    settings_log().info("[Settings] 已刷新(trigger={}): save_dataset={} (配置: {}), filter_filler_words={} (配置: {})", trigger,
                        snap.effective.save_dataset, snap.preference.save_dataset, snap.effective.filter_filler_words,
                        snap.preference.filter_filler_words);
    return snap;
}

// The event is sent outside the refresh lock, so two concurrent refreshes may emit in either
// order; snapshot_version tells which one is newer.
SystemSettingsSnapshot SystemSettingsService::refresh_and_broadcast(std::string_view trigger) {
    auto snap = refresh_system_settings(trigger);
    // The settings are already in force at this point, so a failed event is logged and the caller
    // still gets its snapshot.
    try {
        events_.emit(snap);
    } catch (const std::exception & e) {
        settings_log().warn("[Settings] 发送 settings-state-updated 失败(trigger={}): {}", trigger, e.what());
    }
    return snap;
}

// Fills the state for the first time without emitting an event.
void SystemSettingsService::bootstrap_system_settings() {
    const auto snap = refresh_system_settings("startup_bootstrap");
    const auto & e = snap.effective;
    settings_log().info(
        "[Settings] 启动初始化: punctuation_mode={}, convert_chinese_numbers={}, output_traditional_chinese={}, "
        "save_dataset={} (配置: {}), filter_filler_words={} (配置: {})",
        to_log_name(e.punctuation_mode), e.convert_chinese_number, e.output_traditional_chinese, e.save_dataset,
        snap.preference.save_dataset, e.filter_filler_words, snap.preference.filter_filler_words);
}

// Takes no refresh lock and raises no version. Both halves come from the stored record and not
// from the state, and the number is that of the last refresh.
SystemSettingsSnapshot SystemSettingsService::get_system_settings_snapshot() const {
    SystemSettingsSnapshot snap;
    snap.preference = load_preference_from_ui_settings();
    snap.effective = snap.preference;
    snap.snapshot_version = state_.settings_snapshot_version.load();
    return snap;
}

// An absent dataset_dir leaves the stored folder as it is, while a given one replaces it, even if
// the text is empty.
std::expected<SystemSettingsSnapshot, std::string> SystemSettingsService::set_dataset_settings_preference(
    bool save_dataset, std::optional<std::string> dataset_dir) {
    auto saved = store_.update_ui_settings([&](UiSettings & s) {
        s.save_dataset = save_dataset;
        if (dataset_dir) s.dataset_dir = *dataset_dir;
    });
    if (!saved) return std::unexpected(saved.error());
    auto snap = refresh_and_broadcast("set_dataset_settings");
    settings_log().info("[Settings] 数据集偏好已保存: preference={}, effective={}, dataset_dir={}", snap.preference.save_dataset,
                        snap.effective.save_dataset, saved->dataset_dir);
    return snap;
}

// Writes both keys in one save: Keep sets the older one to false, RemoveTrailing and RemoveAll set
// it to true. After that preference_from uses the newer key.
std::expected<SystemSettingsSnapshot, std::string> SystemSettingsService::set_punctuation_mode_preference(PunctuationMode mode) {
    auto saved = store_.update_ui_settings([&](UiSettings & s) {
        s.punctuation_mode = mode;
        s.remove_trailing_period = mode != PunctuationMode::Keep;  // keep the legacy key in agreement
    });
    if (!saved) return std::unexpected(saved.error());
    auto snap = refresh_and_broadcast("set_punctuation_mode");
    settings_log().info("[Settings] 标点处理模式已保存: {}", to_log_name(mode));
    return snap;
}

// The snapshot comes from the refresh and not from `saved`, so it can already include a change
// that another command saved in the meantime.
std::expected<SystemSettingsSnapshot, std::string> SystemSettingsService::set_filter_filler_words_preference(bool enabled) {
    auto saved = store_.update_ui_settings([&](UiSettings & s) { s.filter_filler_words = enabled; });
    if (!saved) return std::unexpected(saved.error());
    auto snap = refresh_and_broadcast("set_filter_filler_words");
    settings_log().info("[Settings] 填充词过滤偏好已保存: preference={}, effective={}", snap.preference.filter_filler_words,
                        snap.effective.filter_filler_words);
    return snap;
}

}  // namespace quorvel::settings
