/*
 * Carries out single settings changes: save the field, adjust the running hotkey, stream, panel or
 * preview where one depends on it, and publish the result. A setter first updates the store and
 * returns its error text if that fails, so a failed save leaves the live parts untouched. It then
 * calls refresh_and_broadcast, which loads the record again and pushes it into the shared state
 * and out as an event. The empty hooks in hooks_ are tested before use, since calling an empty
 * std::function throws. The dataset folder and autostart commands change no settings field and
 * therefore broadcast nothing.
 */
#include "settings/settings_commands.h"

#include "fsutil/dirs.h"
#include "text/utf8.h"
#include "logging/log.h"

namespace quorvel::settings {

namespace {

// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// so commands may log from several threads without any setup order.
const logging::Logger & hotkey_log() {
    static const logging::Logger l{"quorvel_lib::hotkey"};
    return l;
}
const logging::Logger & dataset_log() {
    static const logging::Logger l{"quorvel_lib::hotkey::dataset_command"};
    return l;
}
const logging::Logger & window_log() {
    static const logging::Logger l{"quorvel_lib::window::window_command"};
    return l;
}

// Both helpers return string literals, which live as long as the program, so the pointers may be
// kept or passed on freely.
const char * on_off(bool v) { return v ? "开启" : "关闭"; }
const char * enabled_disabled(bool v) { return v ? "已启用" : "已禁用"; }

}  // namespace

// An empty hook becomes ordinary error text here, so callers handle "no stream module" and "the
// stream failed to open" in one branch.
std::expected<void, std::string> SettingsCommands::init_persistent_stream() const {
    if (!hooks_.init_persistent_stream) return std::unexpected(kStreamUnavailable);
    return hooks_.init_persistent_stream();
}

// The lambda edits the record that the store has just loaded under its lock, so the other fields
// keep their saved values. It captures by reference, which is valid because update_ui_settings
// runs it before returning.
std::expected<void, std::string> SettingsCommands::set_force_clipboard_input_setting(bool enabled) {
    auto saved = settings_.store().update_ui_settings([&](UiSettings & s) { s.force_clipboard_input = enabled; });
    if (!saved) return std::unexpected(saved.error());
    dataset_log().info("[复制粘贴输入] 设置已保存: {}", on_off(enabled));
    settings_.refresh_and_broadcast("set_force_clipboard_input");
    return {};
}

std::expected<void, std::string> SettingsCommands::set_keep_output_in_clipboard_setting(bool enabled) {
    auto saved = settings_.store().update_ui_settings([&](UiSettings & s) { s.keep_output_in_clipboard = enabled; });
    if (!saved) return std::unexpected(saved.error());
    dataset_log().info("[保留输出剪贴板] 设置已保存: {}", on_off(enabled));
    settings_.refresh_and_broadcast("set_keep_output_in_clipboard");
    return {};
}

std::expected<void, std::string> SettingsCommands::set_output_traditional_chinese_setting(bool enabled) {
    auto saved = settings_.store().update_ui_settings([&](UiSettings & s) { s.output_traditional_chinese = enabled; });
    if (!saved) return std::unexpected(saved.error());
    dataset_log().info("[繁体输出] 设置已保存: {}", on_off(enabled));
    settings_.refresh_and_broadcast("set_output_traditional_chinese");
    return {};
}

// The refresh at the end sets the same mirror a second time, from the record it loads. If another
// command saved a different value in between, that later value is the one left in force.
std::expected<void, std::string> SettingsCommands::set_convert_chinese_numbers_setting(bool enabled) {
    auto saved = settings_.store().update_ui_settings([&](UiSettings & s) { s.convert_chinese_number = enabled; });
    if (!saved) return std::unexpected(saved.error());
    // Only now: a failed save must not leave recordings using a value the file does not hold.
    settings_.state().convert_chinese_number.set(enabled);
    dataset_log().info("[智能数字转换] 设置已保存: {}", enabled);
    settings_.refresh_and_broadcast("set_convert_chinese_numbers");
    return {};
}

std::expected<void, std::string> SettingsCommands::set_mute_on_recording(bool enabled) {
    auto saved = settings_.store().update_ui_settings([&](UiSettings & s) { s.mute_on_recording = enabled; });
    if (!saved) return std::unexpected(saved.error());
    window_log().info("录音时静音设置已更新: {}", enabled_disabled(enabled));
    settings_.refresh_and_broadcast("set_mute_on_recording");
    return {};
}

// Hiding waits until the save has succeeded, so a failed save leaves the panel as it was and the
// error is the only result.
std::expected<void, std::string> SettingsCommands::set_floating_ball_enabled(bool enabled) {
    auto saved = settings_.store().update_ui_settings([&](UiSettings & s) { s.floating_ball_enabled = enabled; });
    if (!saved) return std::unexpected(saved.error());
    // Enabling shows nothing: the panel comes back with the next recording.
    if (!enabled && hooks_.hide_floating_ball) hooks_.hide_floating_ball();
    window_log().info("悬浮球设置已更新: {}", enabled_disabled(enabled));
    settings_.refresh_and_broadcast("set_floating_ball_enabled");
    return {};
}

// The key passed to the hook comes from the record this save returned, so the registration matches
// what was written even if the hotkey was changed shortly before by another command.
std::expected<void, std::string> SettingsCommands::set_hold_to_record_setting(bool enabled) {
    auto saved = settings_.store().update_ui_settings([&](UiSettings & s) { s.hold_to_record = enabled; });
    if (!saved) return std::unexpected(saved.error());
    hotkey_log().info("按住说话模式已设置为: {}", on_off(enabled));
    // The hotkey's press/release handling depends on the mode, so it is registered again.
    if (hooks_.register_recording_hotkey)
        if (auto r = hooks_.register_recording_hotkey(saved->recording_hotkey); !r) return std::unexpected(r.error());
    settings_.refresh_and_broadcast("set_hold_to_record");
    return {};
}

// The live stream follows the setting only when no recording is active. The save and the broadcast
// happen in each of the branches, so the UI shows the new value even when the stream is left
// alone.
std::expected<void, std::string> SettingsCommands::set_keep_microphone_alive_setting(bool enabled) {
    auto saved = settings_.store().update_ui_settings([&](UiSettings & s) { s.keep_microphone_alive = enabled; });
    if (!saved) return std::unexpected(saved.error());
    hotkey_log().info("麦克风常驻已设置为: {}", on_off(enabled));
    // A session in progress may be using the stream, so it is neither opened nor shut here,
    // whichever way the setting went.
    if (is_recording()) {
        hotkey_log().info("录音会话进行中，常驻麦克风设置将在下次录音时生效");
    } else if (enabled) {
        // By now the setting is saved, so a stream that cannot be opened is logged and not
        // returned as a failed command.
        if (auto r = init_persistent_stream(); !r) hotkey_log().warn("常驻音频流初始化失败: {}，将在下次录音时重试", r.error());
    } else if (hooks_.shutdown_persistent_stream) {
        hooks_.shutdown_persistent_stream();
    }
    settings_.refresh_and_broadcast("set_keep_microphone_alive");
    return {};
}

// Normalises the name before saving: "  USB Mic  " is stored as "USB Mic", while "   " and an
// absent value both leave `name` empty and so clear the choice.
std::expected<void, std::string> SettingsCommands::set_selected_microphone(std::optional<std::string> device_name) {
    std::optional<std::string> name;
    if (device_name) {
        const auto t = text::trim(*device_name);
        if (!t.empty()) name = std::string(t);
    }
    auto saved = settings_.store().update_ui_settings([&](UiSettings & s) { s.selected_microphone_name = name; });
    if (!saved) return std::unexpected(saved.error());
    // Here the refresh comes before the stream work, unlike in the keep-alive setter. The check of
    // keep_microphone_alive below reads the shared state, and that state must already hold the new
    // microphone when the stream is reopened.
    settings_.refresh_and_broadcast("set_selected_microphone");

    if (is_recording()) {
        window_log().info("[Microphone] 录音进行中，新的麦克风选择将在下次建流时生效");
    } else {
        const bool keep_alive = settings_.state().system_settings.get().keep_microphone_alive;
        if (keep_alive) {
            // Reopen so the kept-open stream moves to the new device.
            if (hooks_.shutdown_persistent_stream) hooks_.shutdown_persistent_stream();
            if (auto r = init_persistent_stream(); !r) window_log().warn("[Microphone] 重建常驻麦克风流失败: {}", r.error());
        }
    }
    // The preview is handled whether or not a recording is active. It is restarted only if the
    // hook reports a running source, so choosing a device never starts a preview that was not
    // there.
    if (hooks_.running_preview_source) {
        if (auto source = hooks_.running_preview_source(); source && hooks_.start_microphone_preview) {
            if (auto r = hooks_.start_microphone_preview(*source, true); !r)
                window_log().warn("[Microphone] 重启麦克风预览失败: {}", r.error());
        }
    }
    window_log().info("[Microphone] 手动选择麦克风已更新: {}", name ? *name : std::string("系统默认"));
    return {};
}

// Errors from the path lookup pass through unchanged, while creating and opening the folder add
// their own prefix, so the text tells which step stopped.
std::expected<void, std::string> SettingsCommands::open_dataset_dir() {
    auto dir = settings_.store().data_dir().dataset_dir();
    if (!dir) return std::unexpected(dir.error());
    // Creation comes first because the folder may not exist before the first dataset is saved, and
    // the launcher needs a real directory to open.
    if (auto r = fsutil::create_dir_all(*dir); !r) return std::unexpected("创建数据集目录失败: " + r.error());
    if (auto r = platform::system::open_path(launcher_, dir->string()); !r) return std::unexpected("打开目录失败: " + r.error());
    dataset_log().info("[数据集] 已打开目录: {}", text::quoted(dir->string()));
    return {};
}

// The answer comes from autostart_ at each call and not from ui_settings.json, so there is no
// stored copy to keep in step.
std::expected<bool, std::string> SettingsCommands::get_autostart_enabled() {
    auto on = autostart_.is_enabled();
    if (!on) return std::unexpected(on.error());
    window_log().info("查询自启动状态: {}", enabled_disabled(*on));
    return *on;
}

// The returned true means that the request was carried out, not that autostart is on: a successful
// disable returns true as well.
std::expected<bool, std::string> SettingsCommands::set_autostart_enabled(bool enabled) {
    if (enabled) {
        if (auto r = autostart_.enable(); !r) return std::unexpected("启用自启动失败: " + r.error());
        window_log().info("已启用开机自启动");
    } else {
        if (auto r = autostart_.disable(); !r) return std::unexpected("禁用自启动失败: " + r.error());
        window_log().info("已禁用开机自启动");
    }
    return true;
}

}  // namespace quorvel::settings
