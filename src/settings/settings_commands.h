#pragma once
// The settings window's commands: single-setting setters over ui_settings.json, opening the dataset
// folder and launch at login. Each setter loads, changes one key and saves under the file's lock,
// applies its side effect, then refreshes and broadcasts the effective settings.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/system_settings.h"
#include "ipc/command.h"
#include "platform/system/autostart.h"
#include "platform/system/process_launcher.h"

namespace quorvel::settings {

// Calls into modules that the application wires in later. A hook left empty means that module is
// not part of the process; see each line for what the command then does.
struct SettingsHooks {
    // Dictation session: registers the recording hotkey again (hold mode changed). Empty: no
    // hotkey is registered in this process, so there is nothing to register again.
    std::function<std::expected<void, std::string>(const std::string & hotkey)> register_recording_hotkey;
    // Dictation session: whether a recording session is active. Empty: nothing can be recording.
    std::function<bool()> is_recording;
    // Persistent capture stream. Empty init: opening fails with kStreamUnavailable (logged, the
    // command still succeeds). Empty shutdown: no stream can be open.
    std::function<std::expected<void, std::string>()> init_persistent_stream;
    std::function<void()> shutdown_persistent_stream;
    // Floating panel: hides the "floating_ball" window when it exists; failures are ignored.
    // Empty: no panel exists.
    std::function<void()> hide_floating_ball;
    // Microphone preview: the running preview's source (copied under the preview slot's lock) and
    // a restart on the new device. Empty: no preview runs.
    std::function<std::optional<std::string>()> running_preview_source;
    std::function<std::expected<void, std::string>(const std::string & source, bool force_restart)> start_microphone_preview;
};

inline constexpr const char * kStreamUnavailable = "常驻音频流服务未启动";

class SettingsCommands {
public:
    SettingsCommands(SystemSettingsService & settings, platform::system::ProcessLauncher & launcher,
                     platform::system::Autostart & autostart, SettingsHooks hooks)
        : settings_(settings), launcher_(launcher), autostart_(autostart), hooks_(std::move(hooks)) {}

    std::expected<void, std::string> set_hold_to_record_setting(bool enabled);
    std::expected<void, std::string> set_keep_microphone_alive_setting(bool enabled);
    std::expected<void, std::string> set_force_clipboard_input_setting(bool enabled);
    // The numbers mirror takes the new value only once the file is saved.
    std::expected<void, std::string> set_convert_chinese_numbers_setting(bool enabled);
    std::expected<void, std::string> set_keep_output_in_clipboard_setting(bool enabled);
    std::expected<void, std::string> set_output_traditional_chinese_setting(bool enabled);
    std::expected<void, std::string> set_mute_on_recording(bool enabled);
    std::expected<void, std::string> set_floating_ball_enabled(bool enabled);
    // Blank or absent clears the choice (system default microphone).
    std::expected<void, std::string> set_selected_microphone(std::optional<std::string> device_name);
    // Creates <data dir>/dataset when missing and opens it with xdg-open.
    std::expected<void, std::string> open_dataset_dir();
    std::expected<bool, std::string> get_autostart_enabled();
    std::expected<bool, std::string> set_autostart_enabled(bool enabled);

private:
    bool is_recording() const { return hooks_.is_recording && hooks_.is_recording(); }
    std::expected<void, std::string> init_persistent_stream() const;

    SystemSettingsService & settings_;
    platform::system::ProcessLauncher & launcher_;
    platform::system::Autostart & autostart_;
    SettingsHooks hooks_;
};

// Rows for the dispatcher: get_system_settings_snapshot, set_dataset_settings,
// set_punctuation_mode_setting, set_filter_filler_words_setting, get_ai_settings, get_floating_ball_enabled
// and the twelve commands of SettingsCommands. All synchronous; failures are texts.
std::vector<ipc::CommandSpec> settings_command_specs(SystemSettingsService & settings, SettingsCommands & commands);

}  // namespace quorvel::settings
