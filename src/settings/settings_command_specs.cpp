// Binds the settings commands to their IPC names and argument keys.
#include "settings/settings_commands.h"

namespace quorvel::settings {

namespace {

using nlohmann::json;
using ipc::Args;
using ipc::CommandSpec;
using ipc::Mode;
using ipc::Result;
using ipc::text_failure;

// Setters have nothing to hand back, so success is a JSON null and a failure carries the setter's
// own error text.
Result null_or_text(const std::expected<void, std::string> & r) {
    if (!r) return text_failure(r.error());
    return json(nullptr);
}

// Like null_or_text, but success replies with the value itself, so T must be convertible to json.
template <class T> Result value_or_text(const std::expected<T, std::string> & r) {
    if (!r) return text_failure(r.error());
    return json(*r);
}

// Rows of the many `enabled: bool` setters differ only in name and member.
CommandSpec bool_setter(std::string name, SettingsCommands & c,
                        std::expected<void, std::string> (SettingsCommands::*fn)(bool)) {
    // The handler runs long after this function has returned, so it owns a copy of `name`; `c` is
    // held by reference and must outlive the row. `fn` picks the setter, called only once
    // `enabled` has been read as a boolean.
    return {name, Mode::Sync, [name, &c, fn](const json & args) -> Result {
                auto enabled = Args(name, args).required<bool>("enabled");
                if (!enabled) return text_failure(enabled.error());
                return null_or_text((c.*fn)(*enabled));
            }};
}

// Checks the nested payload by hand, one field at a time, and returns at the first fault. The
// service is called only after both fields have passed, so a bad `dataset_dir` does not leave
// `save_dataset` changed.
Result set_dataset_settings(SystemSettingsService & s, const json & args) {
    constexpr const char * kName = "set_dataset_settings";
    const Args a(kName, args);
    auto payload = a.required<json>("payload");
    if (!payload) return text_failure(payload.error());
    if (!payload->is_object()) return text_failure(a.invalid("payload", "invalid type: expected struct SetDatasetSettingsPayload"));
    auto save = payload->find("save_dataset");
    if (save == payload->end()) return text_failure(a.invalid("payload", "missing field `save_dataset`"));
    if (!save->is_boolean()) return text_failure(a.invalid("payload", "invalid type: expected a boolean for `save_dataset`"));
    std::optional<std::string> dir;
    // An absent key and an explicit null both leave `dir` empty: {"save_dataset": true,
    // "dataset_dir": null} calls the service with (true, nullopt). An empty string is different
    // and is passed on as a present value.
    if (auto d = payload->find("dataset_dir"); d != payload->end() && !d->is_null()) {
        if (!d->is_string()) return text_failure(a.invalid("payload", "invalid type: expected a string for `dataset_dir`"));
        dir = d->get<std::string>();
    }
    // Reading `save` with get<bool>() cannot throw here, since its type was checked above.
    auto r = s.set_dataset_settings_preference(save->get<bool>(), std::move(dir));
    if (!r) return text_failure(r.error());
    return json(nullptr);  // the new snapshot reaches the front end through the event
}

// Works in two steps: the argument is read as a plain string, then mapped to a mode. A string with
// no mode is reported as an invalid argument and the service is not called.
Result set_punctuation_mode(SystemSettingsService & s, const json & args) {
    // This literal repeats the command name in the row registered below; keep the two the same.
    const Args a("set_punctuation_mode_setting", args);
    auto name = a.required<std::string>("mode");
    if (!name) return text_failure(name.error());
    // The error text under this call spells out the accepted names by hand, so a mode added to the
    // mapping has to be added there as well.
    auto mode = punctuation_mode_from_stored(*name);
    if (!mode)
        return text_failure(
            a.invalid("mode", "unknown variant `" + *name + "`, expected one of `keep`, `remove_trailing`, `remove_all`"));
    auto r = s.set_punctuation_mode_preference(*mode);
    if (!r) return text_failure(r.error());
    return json(nullptr);
}

}  // namespace

// Each row's handler captures `s` or `c` by reference, so both objects must outlive the returned
// vector and every copy made of its rows.
std::vector<CommandSpec> settings_command_specs(SystemSettingsService & s, SettingsCommands & c) {
    std::vector<CommandSpec> rows;
    rows.push_back({"get_system_settings_snapshot", Mode::Sync,
                    [&s](const json &) -> Result { return s.get_system_settings_snapshot().to_json(); }});
    rows.push_back({"set_dataset_settings", Mode::Sync, [&s](const json & args) { return set_dataset_settings(s, args); }});
    rows.push_back({"set_punctuation_mode_setting", Mode::Sync, [&s](const json & args) { return set_punctuation_mode(s, args); }});
    // Written out because bool_setter takes a member of SettingsCommands, while this setter
    // belongs to SystemSettingsService.
    rows.push_back({"set_filter_filler_words_setting", Mode::Sync, [&s](const json & args) -> Result {
                        auto enabled = Args("set_filter_filler_words_setting", args).required<bool>("enabled");
                        if (!enabled) return text_failure(enabled.error());
                        auto r = s.set_filter_filler_words_preference(*enabled);
                        if (!r) return text_failure(r.error());
                        return json(nullptr);
                    }});
    // The store's loader is called on every request; the row keeps no copy of the settings between
    // calls.
    rows.push_back({"get_ai_settings", Mode::Sync,
                    [&s](const json &) -> Result { return to_ordered_json(s.store().load_ai_settings()); }});
    // Loads the UI settings but replies with this one flag as a bare boolean, not with an object.
    rows.push_back({"get_floating_ball_enabled", Mode::Sync,
                    [&s](const json &) -> Result { return json(s.store().load_ui_settings().floating_ball_enabled); }});

    // The compiler checks only the setter's signature in these rows: a name paired with a
    // different bool setter would still build, so compare both halves when adding one.
    rows.push_back(bool_setter("set_hold_to_record_setting", c, &SettingsCommands::set_hold_to_record_setting));
    rows.push_back(bool_setter("set_keep_microphone_alive_setting", c, &SettingsCommands::set_keep_microphone_alive_setting));
    rows.push_back(bool_setter("set_force_clipboard_input_setting", c, &SettingsCommands::set_force_clipboard_input_setting));
    rows.push_back(bool_setter("set_convert_chinese_numbers_setting", c, &SettingsCommands::set_convert_chinese_numbers_setting));
    rows.push_back(bool_setter("set_keep_output_in_clipboard_setting", c, &SettingsCommands::set_keep_output_in_clipboard_setting));
    rows.push_back(
        bool_setter("set_output_traditional_chinese_setting", c, &SettingsCommands::set_output_traditional_chinese_setting));
    rows.push_back(bool_setter("set_mute_on_recording", c, &SettingsCommands::set_mute_on_recording));
    rows.push_back(bool_setter("set_floating_ball_enabled", c, &SettingsCommands::set_floating_ball_enabled));
    // The argument key is camel case here, unlike `save_dataset` and `dataset_dir` in the dataset
    // payload. The value is read as optional and handed on as it is, so the setter decides what an
    // absent name means.
    rows.push_back({"set_selected_microphone", Mode::Sync, [&c](const json & args) -> Result {
                        auto name = Args("set_selected_microphone", args).optional_string("deviceName");
                        if (!name) return text_failure(name.error());
                        return null_or_text(c.set_selected_microphone(*name));
                    }});
    rows.push_back({"open_dataset_dir", Mode::Sync, [&c](const json &) { return null_or_text(c.open_dataset_dir()); }});
    rows.push_back({"get_autostart_enabled", Mode::Sync, [&c](const json &) { return value_or_text(c.get_autostart_enabled()); }});
    // Takes the same `enabled` argument as the bool_setter rows but cannot use that helper, which
    // replies null: this command replies with the value its setter returns.
    rows.push_back({"set_autostart_enabled", Mode::Sync, [&c](const json & args) -> Result {
                        auto enabled = Args("set_autostart_enabled", args).required<bool>("enabled");
                        if (!enabled) return text_failure(enabled.error());
                        return value_or_text(c.set_autostart_enabled(*enabled));
                    }});
    return rows;
}

}  // namespace quorvel::settings
