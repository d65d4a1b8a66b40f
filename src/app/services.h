#pragma once
// Every service of the running application, built once in dependency order and handed their
// dependencies explicitly. Platform pieces come in from outside so tests can put fakes in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/app_state.h"
#include "settings/settings_commands.h"
#include "settings/settings_store.h"
#include "settings/system_settings.h"
#include "events/events.h"
#include "ipc/command.h"
#include "microphone/microphone.h"
#include "microphone_preview/microphone_preview.h"
#include "model_store/location.h"
#include "model_store/model_store.h"
#include "model_store/ui_settings_adapter.h"
#include "menu_setup/menu_setup.h"
#include "paths/data_dir.h"
#include "paths/path_resolver.h"
#include "permission/permission.h"
#include "platform/audio/audio_host.h"
#include "platform/shell/shell_api.h"
#include "platform/system/autostart.h"
#include "platform/system/process_launcher.h"
#include "recording/delivery.h"
#include "recording/shell_panel_windows.h"
#include "replace_dict/dict_runtime.h"
#include "runtime/limited_call.h"
#include "runtime/runtime.h"
#include "runtime/serial_jobs.h"
#include "transcribe/capture/capture_service.h"
#include "transcribe/engine/asr_engine_manager.h"
#include "transcribe/engine/asr_model_service.h"
#include "transcribe/engine/hotword_engine_source.h"
#include "transcribe/engine/model_switch_gate.h"
#include "transcribe/frontend/vad_engine.h"
#include "transcribe/postprocess/hotword_command.h"
#include "transcribe/postprocess/hotword_runtime.h"
#include "transcribe/punctuation/punctuation_engine.h"
#include "window/window_service.h"
#include "http_utils/app_api_http.h"
#include "http_utils/token_store.h"
#include "usage_stats/usage_stats.h"
#include "user/user_service.h"
#include "user/user_storage.h"
#include "transcribe/queue/dictation_core.h"
#include "dictation/recording_controller.h"
#include "hotkey/hotkey_handlers.h"
#include "hotkey/hotkey_model.h"
#include "hotkey/input_monitor.h"
#include "hotkey/recording_hotkey.h"
#include "platform/audio/output_mute.h"
#include "platform/input/input_tap.h"
#include "platform/input/synthetic_keyboard.h"
#include "text_output/text_output.h"
#include "volume_control/volume_worker.h"
#include "transcribe/file_transcribe/file_transcribe_engine.h"
#include "mcp/mcp_server.h"
#include "ai_optimizer/ai_rewriting.h"

namespace quorvel::app {

// The run time of the running application: the io threads serve every asynchronous command and
// background task (none of which holds its thread while it waits), the blocking pool their long work.
inline constexpr runtime::RuntimeOptions kRuntimeOptions{.io_threads = 4, .blocking_threads = 4};

struct ServiceDeps {
    paths::DataDir data_dir;
    platform::shell::Shell & shell;
    runtime::Runtime & runtime;
    std::unique_ptr<platform::audio::AudioHost> audio_host;
    std::unique_ptr<platform::system::ProcessLauncher> launcher;
    std::unique_ptr<platform::system::Autostart> autostart;
    std::function<bool()> accessibility_trusted;
    // Where models shipped with the program would lie (in its "models" folder); none: nowhere.
    std::optional<std::filesystem::path> resource_dir;
    // The desktop side of dictation. Left empty (tests on the fake shell): typing fails, the output
    // mute is an in-memory one and single Alt keys get a tap that reports nothing.
    platform::input::KeyboardFactory keyboard = {};
    std::shared_ptr<platform::audio::OutputMute> output_mute = {};
    std::function<std::unique_ptr<platform::input::InputTap>(platform::input::InputTap::Callback)> start_input_tap = {};
    // The X server's input extensions, for the permission checks; none: derived from
    // accessibility_trusted.
    std::function<permission::DisplayProbe()> display_probe = {};
    // The MCP server's port (0: any free one) and configuration file (none: in the user's
    // configuration directory).
    std::uint16_t mcp_port = mcp::kDefaultPort;
    std::optional<std::filesystem::path> mcp_config_file = std::nullopt;
    // The model hub's address (scheme://host[:port]); none: the catalogue's hub.
    std::optional<std::string> model_hub_url = std::nullopt;
};

// The recognition engines of this build, by model type; an empty slot answers "unavailable".
transcribe::EngineConstructors engine_constructors(const model_store::ModelLocation & location);

class AppServices {
public:
    explicit AppServices(ServiceDeps deps);
    ~AppServices();
    AppServices(const AppServices &) = delete;
    AppServices & operator=(const AppServices &) = delete;

    // The rows of every module in this build.
    std::vector<ipc::CommandSpec> command_rows();

    // Runs a job on the blocking pool without waiting for it.
    void spawn_blocking(std::function<void()> job);
    // Opens the kept-open microphone stream behind the queued stream work; a failure is logged.
    void init_persistent_stream_later(std::function<void(const std::string & error)> on_failure);
    // Chooses the model store at start-up from the UI settings; never fails.
    void init_model_store(const settings::UiSettings & ui);

    platform::shell::Shell & shell;
    runtime::Runtime & runtime;
    paths::DataDir data_dir;
    paths::PathResolver resolver;
    events::Events events;

    settings::AppState state;
    settings::SettingsStore settings_store;
    settings::SystemSettingsService system_settings;

    std::unique_ptr<platform::audio::AudioHost> audio_host;
    // Sound-server calls that a command waits for, each within the permission probes' limit, and
    // the kept-open stream's opens and closes, which nobody waits for, in order off the main thread.
    runtime::LimitedCalls sound_calls{runtime, permission::kProbeLimit};
    runtime::SerialJobs sound_jobs{runtime};
    microphone::MicrophoneResolver microphone_resolver;
    transcribe::capture::CaptureService capture;
    microphone_preview::MicrophonePreview preview;

    replace_dict::ReplaceDictRuntimeStore replace_dict;

    model_store::ModelLocation model_location;
    transcribe::AsrEngineManager engines;
    transcribe::ModelSwitchGate gate;
    transcribe::EngineHotwordSource engine_hotwords;
    transcribe::HotwordRuntimeManager hotword_runtime;
    transcribe::HotwordCommands hotwords;

    std::unique_ptr<platform::system::ProcessLauncher> launcher;
    std::unique_ptr<platform::system::Autostart> autostart;
    settings::SettingsCommands settings_commands;
    std::function<bool()> accessibility_trusted;
    std::function<permission::DisplayProbe()> display_probe;

    window::WindowService windows;
    menu_setup::MenuService menus;

    model_store::UiSettingsAdapter model_store_settings;
    model_store::ModelStore model_store;
    std::optional<std::filesystem::path> resource_dir;

    // Created on first use; shared by live and file transcription.
    transcribe::PunctuationEngineHolder punctuation;
    transcribe::VadEnvironment vad_environment;
    transcribe::AsrModelService asr;

    // Usage counters and the account: the token file, the shared API client, the user cache.
    usage_stats::UsageStatsService usage_stats;
    http_utils::TokenStore tokens;
    http_utils::AppApiClient account_api;
    user::UserStorage user_cache;
    user::UserService users;

    // The dictation session's core: recording runtime, notices, live pipeline, transcription queue,
    // with text output into the focused application.
    recording::ShellPanelWindows panel_windows;
    std::unique_ptr<text_output::TextOutput> text_output;
    std::unique_ptr<recording::TextDelivery> text_delivery;
    // The press state is shared by the recording hotkey and the template shortcuts.
    hotkey::HotkeyPressState press_state;
    // AI rewriting: providers, the template database, template shortcuts and the result step of
    // the transcription task below.
    ai_optimizer::AiRewriting ai;
    transcribe::DictationCore dictation;

    // Starting and stopping sessions, the recording hotkey and its handlers, the input monitor for
    // single Alt keys.
    volume_control::VolumeWorker volume;
    dictation::RecordingController recording_control;
    hotkey::HotkeyHandlers hotkey_handlers;
    hotkey::InputMonitor input_monitor;
    hotkey::RecordingHotkey recording_hotkey;
    // File transcription (the command and the MCP jobs) and the local MCP server.
    transcribe::FileTranscriber file_transcriber;
    mcp::McpService mcp;

    // Runs when the event loop has ended, on the main thread, before anything is torn down: waits
    // until no model loads and no engine read handle is held.
    std::function<void()> on_exit;
};

}  // namespace quorvel::app
