/*
 * Turns the platform parts in ServiceDeps into one connected object and lists the commands that
 * pages can call on it. The helpers at the top adapt one interface to another and supply
 * replacements for a missing keyboard, output mute or input tap. A recording goes from
 * hotkey_handlers to recording_control, into dictation's transcription queue, and its text leaves
 * through text_delivery and text_output. run() constructs the services, takes command_rows() for
 * the dispatcher, fires the exit hook when the loop ends and destroys the services before the
 * shell.
 */
#include "app/services.h"

#include "logging/log.h"
#include "app_logs/app_logs.h"
#include "model_store/manual_download.h"
#include "onboarding/onboarding.h"
#include "window/window_command.h"
#include "window/window_specs.h"
#include "transcribe/engine/asr_model_command.h"
#include "transcribe/recognizers/harkwell_cpp_engine.h"
#include "transcribe/recognizers/onnx_engines.h"
#include "model_store/commands.h"
#include "mcp/mcp_command.h"
#include "recording/commands.h"
#include "dictation/commands.h"
#include "transcribe/file_transcribe/file_transcribe_command.h"
#include "replace_dict/dict_command.h"
#include "user/user_command.h"
#include "prompt_template/hotkey_sources.h"

namespace quorvel::app {

namespace {

// Carries the warnings of queued sound work, whose caller has already had its answer and can no
// longer be given an error.
const logging::Logger services_log{"quorvel_lib"};
const logging::Logger window_log{"quorvel_lib::window"};

// The shell outlives the services; events go to its windows.
std::shared_ptr<events::EventSink> sink_of(platform::shell::Shell & shell) {
    // The aliasing constructor with an empty owner yields a pointer that counts no references and
    // deletes nothing. The sink is therefore a plain borrowed pointer in shared_ptr form: copies
    // of it do not keep the shell alive, and run() must go on resetting the services before the
    // shell.
    return std::shared_ptr<events::EventSink>(std::shared_ptr<void>{}, &shell);
}

// Lets dictation deliver text through its own TextDelivery interface without knowing TextOutput.
// AppServices owns both objects, and text_output has to exist first because the adapter is built
// from *text_output.
class TextOutputDelivery final : public recording::TextDelivery {
public:
    explicit TextOutputDelivery(text_output::TextOutput & out) : out_(out) {}
    // Not a coroutine itself: it returns TextOutput's awaitable directly, so an error from there
    // reaches the awaiting task unchanged.
    asio::awaitable<std::expected<void, std::string>> output_text_to_cursor(std::string text) override {
        return out_.output_text_to_cursor(std::move(text));
    }

private:
    text_output::TextOutput & out_;
};

// An empty factory is replaced by one that fails with a message on each call. Construction thus
// succeeds without a keyboard, and the lack of one shows up only when something asks for it, as an
// ordinary error instead of the exception an empty std::function would throw.
platform::input::KeyboardFactory keyboard_or_none(platform::input::KeyboardFactory keyboard) {
    if (keyboard) return keyboard;
    return []() -> std::expected<std::unique_ptr<platform::input::SyntheticKeyboard>, std::string> {
        return std::unexpected(std::string("没有可用的键盘输入设备"));
    };
}

// A null pointer becomes a FakeOutputMute, so volume is constructed with an object in either case.
std::shared_ptr<platform::audio::OutputMute> mute_or_fake(std::shared_ptr<platform::audio::OutputMute> mute) {
    return mute ? std::move(mute) : std::make_shared<platform::audio::FakeOutputMute>();
}

// Where the volume worker notes the output it muted, so a later start can unmute it.
std::optional<std::filesystem::path> muted_output_note(const paths::DataDir & dir) {
    // A path that cannot be resolved drops its error and gives nullopt: volume then starts without
    // a note file, and construction carries on.
    auto p = dir.resolve("muted_output.json");
    if (!p) return std::nullopt;
    return *p;
}

using TapStarter = std::function<std::unique_ptr<platform::input::InputTap>(platform::input::InputTap::Callback)>;
// Same pattern as the keyboard: input_monitor gets a callable starter even when the caller
// supplied none. The replacement keeps the callback by moving it into a FakeInputTap.
TapStarter tap_or_fake(TapStarter start) {
    if (start) return start;
    return [](platform::input::InputTap::Callback cb) -> std::unique_ptr<platform::input::InputTap> {
        return std::make_unique<platform::input::FakeInputTap>(std::move(cb));
    };
}

// The task's usage hook over the counters' service (the task already holds their lock).
class UsageCounters final : public recording::UsageStats {
public:
    explicit UsageCounters(usage_stats::UsageStatsService & s) : s_(s) {}
    // Passes the three numbers on in the same order and takes no lock of its own, so a caller
    // other than the task has to see to the locking described above. All three are std::uint32_t,
    // so swapped arguments would still compile.
    std::expected<void, std::string> update_stats(std::uint32_t estimate, std::uint32_t chars,
                                                  std::uint32_t corrections) override {
        return s_.update_stats(estimate, chars, corrections);
    }

private:
    usage_stats::UsageStatsService & s_;
};

model_store::ModelStoreOptions model_store_options(const std::optional<std::string> & hub) {
    // Starts from the store's defaults and changes only the hub address. run() fills hub from
    // QUORVEL_MODEL_HUB through env_text, which turns an empty variable into nullopt, so setting
    // it to nothing keeps the default address.
    model_store::ModelStoreOptions o;
    if (hub) o.downloader.hub_base_url = *hub;
    return o;
}

// Returns a function that asks for the model directory at each call instead of fixing it now. It
// holds location by reference, so the finders made in the AppServices constructor see what
// init_model_store puts into model_location later; location must outlive the returned function.
std::function<std::optional<std::filesystem::path>()> finder(const model_store::ModelLocation & location,
                                                               std::string_view dir_name) {
    // The catalogue is searched once, here, so dir_name need not stay valid after this call. A
    // name the catalogue lacks leaves spec null, and the returned function then answers nullopt
    // each time.
    const auto * spec = model_store::builtin_catalog().find(dir_name);
    return [&location, spec]() -> std::optional<std::filesystem::path> {
        if (!spec) return std::nullopt;
        return location.find_model_dir(*spec);
    };
}

}  // namespace

// Registers the ONNX and the GGUF engines into one set of constructors. Both get a lookup over the
// same location and catalogue, so the two kinds of engine look for their models in the same
// places.
transcribe::EngineConstructors engine_constructors(const model_store::ModelLocation & location) {
    transcribe::EngineConstructors c;
    transcribe::register_onnx_engines(c, transcribe::catalog_model_lookup(location, model_store::builtin_catalog()));
    // The GPU list given to asr is read through process_harkwell_library() as well, so the listing
    // and the engine should keep using the same library.
    transcribe::register_gguf_engine(c, transcribe::catalog_model_lookup(location, model_store::builtin_catalog()),
                                     transcribe::process_harkwell_library());
    return c;
}

// Members are initialised in the order the class declares them, not in the order written here, so
// a reordering has to be made in the class too. A member that is dereferenced or called during
// construction must come before its user, as audio_host does before capture and text_output before
// text_delivery. The lambdas that capture this may name members further down, such as
// recording_hotkey or dictation, provided that nothing calls them until the constructor has
// finished. Parts of deps are moved out one by one, so later lines should read the member and not
// the emptied field.
AppServices::AppServices(ServiceDeps deps)
    : shell(deps.shell),
      runtime(deps.runtime),
      data_dir(std::move(deps.data_dir)),
      resolver([dir = data_dir](std::string_view file) { return dir.resolve(file); }),
      events(sink_of(deps.shell)),
      settings_store(data_dir),
      system_settings(state, settings_store, events),
      audio_host(std::move(deps.audio_host)),
      // The choice is copied out under the settings lock; devices are queried after it is released.
      microphone_resolver(*audio_host,
                          [this] { return state.system_settings.with([](const auto & s) { return s.selected_microphone_name; }); }),
      capture(*audio_host),
      preview(microphone_resolver, events),
      engines(runtime, transcribe::engine_factory(engine_constructors(model_location))),
      gate([this] { return engines.shutting_down(); }),
      engine_hotwords(engines),
      hotword_runtime(engine_hotwords, resolver, runtime),
      hotwords(resolver, [this](std::string reason) { hotword_runtime.schedule_reconcile(std::move(reason)); }),
      launcher(std::move(deps.launcher)),
      autostart(std::move(deps.autostart)),
      settings_commands(system_settings, *launcher, *autostart,
                        settings::SettingsHooks{
                            .register_recording_hotkey = [this](const std::string & hotkey) {
                                // recording_hotkey comes much further down this list, so this hook
                                // must not be called while the services are still being built.
                                return recording_hotkey.register_recording_hotkey(hotkey);
                            },
                            .is_recording = [this] { return dictation.recording.is_recording(); },
                            // The stream work waits on the sound server: queued, never on the main thread.
                            .init_persistent_stream = [this]() -> std::expected<void, std::string> {
                                init_persistent_stream_later([](const std::string & e) {
                                    services_log.warn("常驻音频流初始化失败: {}，将在下次录音时重试", e);
                                });
                                // Success means only that the job was queued. A stream that fails
                                // to open later reaches the log through the callback above, not
                                // the settings command.
                                return {};
                            },
                            .shutdown_persistent_stream = [this] { sound_jobs.post([this] { capture.shutdown_persistent_stream(); }); },
                            .hide_floating_ball =
                                [this] {
                                    // A window that does not exist has nothing to hide, and a
                                    // failed hide is dropped because this hook has no way to
                                    // report it.
                                    if (shell.windows().exists(window::kFloatingBall)) (void)shell.windows().hide(window::kFloatingBall);
                                },
                            .running_preview_source = [this] { return preview.running_source(); },
                            .start_microphone_preview =
                                [this](const std::string & source, bool force) -> std::expected<void, std::string> {
                                // source is copied into the job, since the reference passed in may
                                // be gone by the time the queue reaches it.
                                sound_jobs.post([this, source, force] {
                                    if (auto r = preview.start_microphone_preview({source, force}); !r)
                                        services_log.warn("[Microphone] 重启麦克风预览失败: {}", r.error());
                                });
                                // As with the persistent stream, this reports that the restart was
                                // queued; its outcome appears only in the log.
                                return {};
                            },
                        }),
      accessibility_trusted(std::move(deps.accessibility_trusted)),
      display_probe(std::move(deps.display_probe)),
      windows(shell),
      menus(menu_setup::MenuDeps{.shell = shell, .runtime = runtime, .windows = windows, .sleep = {}}),
      model_store_settings(settings_store),
      model_store(model_store::builtin_catalog(), model_location, model_store_settings, events,
                  [this] { return dictation.recording.is_recording(); }, *launcher, runtime,
                  model_store_options(deps.model_hub_url)),
      resource_dir(std::move(deps.resource_dir)),
      punctuation({.find_model_dir = finder(model_location, transcribe::kPunctuationModelDir),
                   .begin_native_job = transcribe::native_job_token_source(gate)}),
      vad_environment{.find_model_dir = finder(model_location, transcribe::kVadModelDirName),
                      .begin_native_job = transcribe::native_job_token_source(gate)},
      asr(transcribe::AsrServiceDeps{
          .runtime = runtime,
          .settings = settings_store,
          .engines = engines,
          .gate = gate,
          .store = model_store,
          .hotwords = hotword_runtime,
          .events = events,
          .ensure_punctuation = [this]() -> std::expected<void, std::string> {
              // Called for its effect and its error: the instance itself is not used here, and the
              // caller learns only whether punctuation can be had.
              if (auto p = punctuation.get_instance(); !p) return std::unexpected(p.error());
              return {};
          },
          .ensure_vad = [this]() -> std::expected<void, std::string> {
              // Uses the same vad_environment as dictation and file_transcriber, so this check
              // looks for the model where they do.
              if (auto v = transcribe::VadEngine::get_instance(vad_environment); !v) return std::unexpected(v.error());
              return {};
          },
          .release_punctuation = [this] { (void)punctuation.release(); },
          .gpu_devices =
              [] {
                  // Built afresh on each call, so nothing here caches the devices. Finding none
                  // gives an empty list, not an error.
                  std::vector<transcribe::GgufGpuDevice> list;
                  for (auto & d : transcribe::gguf_gpu_devices(transcribe::process_harkwell_library()))
                      list.push_back({std::move(d.id), std::move(d.name), d.total_vram_mb});
                  return list;
              },
          .show_window = [this](std::string_view label) { return windows.show_blocking(label); },
      }),
      usage_stats({.resolve = resolver, .events = events, .lock = state.usage_stats_lock}),
      tokens(resolver),
      account_api({.runtime = runtime, .tokens = tokens, .base_url = [] { return paths::api_base_url(); }}),
      user_cache(resolver),
      users(account_api, tokens, user_cache),
      panel_windows(shell.windows(), shell.main_thread(), [this] { return windows.language(); }),
      text_output(std::make_unique<text_output::TextOutput>(text_output::TextOutputDeps{
          .runtime = runtime,
          .clipboard = shell.clipboard(),
          .keyboard = keyboard_or_none(std::move(deps.keyboard)),
          .force_clipboard_input = [this] { return state.system_settings.with([](const auto & s) { return s.force_clipboard_input; }); },
          .keep_output_in_clipboard =
              [this] { return state.system_settings.with([](const auto & s) { return s.keep_output_in_clipboard; }); },
      })),
      text_delivery(std::make_unique<TextOutputDelivery>(*text_output)),
      ai(ai_optimizer::AiRewritingDeps{
          .runtime = runtime,
          .resolve = resolver,
          .settings = settings_store,
          .shortcuts = shell.global_shortcuts(),
          .input_access_granted = accessibility_trusted,
          .recording_hotkey = [this] { return recording_hotkey.get_recording_hotkey(); },
          .press_state = press_state,
          .recording =
              prompt_template::TemplateRecording{
                  .is_recording = [this] { return recording_control.is_recording(); },
                  .start_recording = [this](recording::RecordingContext c) { return recording_control.start_recording(std::move(c)); },
                  .stop_recording = [this](recording::RecordingContext c) { return recording_control.stop_recording(std::move(c)); },
              },
          .refresh_internal_hooks = [this] { return input_monitor.refresh_internal_hooks(); },
      }),
      dictation(transcribe::DictationCoreDeps{
          .runtime = runtime,
          .events = events,
          .state = state,
          .engines = engines,
          .gate = gate,
          .replacements = replace_dict,
          .vad = vad_environment,
          .punctuation = transcribe::punctuation_source(punctuation),
          .resolve = resolver,
          .panel = panel_windows,
          .floating_ball_enabled = [this] { return settings_store.load_ui_settings().floating_ball_enabled; },
          .delivery = *text_delivery,
          .result = ai.result_processor(),
          .usage = std::make_unique<UsageCounters>(usage_stats),
      }),
      volume(mute_or_fake(std::move(deps.output_mute)), std::chrono::milliseconds(4000), muted_output_note(data_dir)),
      recording_control(dictation::RecordingControllerDeps{
          .runtime = runtime,
          .recording = dictation.recording,
          .feedback = dictation.feedback,
          .events = events,
          .begin_recording = [this](recording::RecordingContext c) { return dictation.begin_recording(std::move(c)); },
          .take_lease = [this](std::uint64_t id) { return dictation.take_recording_lease(id); },
          .enqueue =
              [this](std::uint64_t id, std::vector<float> samples, std::uint32_t rate, recording::RecordingContext c,
                     transcribe::RecordingLease lease) {
                  // The samples, the context and the lease move on together, so the audio buffer
                  // is not copied here and the lease obtained through take_lease stays with the
                  // recording instead of ending when this callback returns.
                  dictation.transcription.enqueue_transcription_task(id, std::move(samples), rate, std::move(c),
                                                                     std::move(lease));
              },
          .press_state = press_state,
          .capture = capture,
          .microphone = microphone_resolver,
          .volume = volume,
          .ui_settings = [this] { return settings_store.load_ui_settings(); },
      }),
      hotkey_handlers(hotkey::HotkeyHandlerDeps{
          .control = recording_control,
          .press_state = press_state,
          .emit_to_widget =
              [this](const hotkey::GlobalShortcutPressed & event) {
                  // Without a widget window the event is dropped silently; the check comes at each
                  // press because the window may come and go while the services live.
                  if (shell.windows().exists(window::kWidget)) events.emit_to(window::kWidget, event);
              },
      }),
      input_monitor(hotkey::InputMonitorDeps{
          .runtime = runtime,
          .press_state = press_state,
          .actions = hotkey::monitor_actions(hotkey_handlers, prompt_template::shortcut_actions(ai.handlers)),
          .current_recording_hotkey = [this] { return recording_hotkey.binding(); },
          .template_shortcuts = hotkey::monitor_template_source(prompt_template::shortcut_catalog(ai.templates)),
          .hold_to_record = [this] { return settings_store.load_ui_settings().hold_to_record; },
          .input_access_granted = accessibility_trusted,
          .start_tap = tap_or_fake(std::move(deps.start_input_tap)),
      }),
      recording_hotkey(hotkey::RecordingHotkeyDeps{
          .runtime = runtime,
          .shell = shell,
          .settings = settings_store,
          .handlers = hotkey_handlers,
          .input_access_granted = accessibility_trusted,
          .refresh_internal_hooks = [this] { return input_monitor.refresh_internal_hooks(); },
          .templates = prompt_template::shortcut_catalog(ai.templates),
      }),
      file_transcriber(transcribe::FileTranscribeDeps{
          .runtime = runtime,
          .events = events,
          .engines = engines,
          .gate = gate,
          .state = state,
          .replacements = replace_dict,
          .detect = transcribe::vad_detector(runtime, vad_environment),
          .punctuation = transcribe::punctuation_source(punctuation),
      }),
      mcp(mcp::McpServiceDeps{
          .runtime = runtime,
          .transcribe = mcp::transcribe_with(file_transcriber),
          .check_file = mcp::check_with(file_transcriber),
          .config_file = [file = deps.mcp_config_file]() -> std::expected<std::filesystem::path, std::string> {
              // file is a copy held by the lambda, because deps is gone once the constructor
              // returns. A given path wins; otherwise the default is worked out at call time and
              // its error, if any, goes to whoever asked.
              if (file) return *file;
              return mcp::default_config_file();
          },
          .port = deps.mcp_port,
      }),
      // The MCP server goes first: its running job lets go of the engine at its next step.
      on_exit([this] {
          mcp.shutdown();
          engines.shutdown();
      }) {
    // Tests the member, already filled from deps. When the caller gave no probe, one is derived
    // from accessibility_trusted, so command_rows() can hand out a probe that is callable. The
    // predicate is copied, which keeps the lambda independent of this object.
    if (!display_probe)
        display_probe = [trusted = accessibility_trusted] {
            // The predicate may itself be empty, and calling an empty std::function throws, so it
            // is tested first. One answer fills all the flags: true gives {true, "", true, true},
            // while false or no predicate gives {false, the message, false, false}.
            const bool ok = trusted && trusted();
            return permission::DisplayProbe{ok, ok ? "" : "X 显示不可用", ok, ok};
        };
}

// Both stops are called directly and not posted to sound_jobs as the settings hook does, because a
// queued job could run after the members it uses have been destroyed.
AppServices::~AppServices() {
    // Streams call into the services from audio threads: close them before the members go.
    preview.stop_preview_session(std::nullopt, false);
    capture.shutdown_persistent_stream();
}

// Drops the result of the spawn, so the caller neither waits for the job nor hears of its failure;
// a job that can fail has to report that itself.
void AppServices::spawn_blocking(std::function<void()> job) { (void)runtime.spawn_blocking(std::move(job)); }

// Returns at once. on_failure runs inside the queued job, only on failure and not necessarily on
// the caller's thread, so it must not rely on the caller's locals by reference.
void AppServices::init_persistent_stream_later(std::function<void(const std::string &)> on_failure) {
    sound_jobs.post([this, on_failure = std::move(on_failure)] {
        // The job gets the resolver and not a device name, so the microphone is chosen from the
        // settings as they are when the job runs, not when it was queued.
        if (auto r = capture.init_persistent_stream(microphone_resolver); !r) on_failure(r.error());
    });
}

// Gives model_location its directories from the saved settings. The engines' lookups and the
// finders were built from model_location in the constructor, before this is called.
void AppServices::init_model_store(const settings::UiSettings & ui) {
    model_store::PlatformDirs dirs;
    // If the data directory cannot be made, local_data_dir keeps its default value and the set-up
    // goes on with the remaining directories; the error is not passed on.
    if (auto d = data_dir.ensure()) dirs.local_data_dir = *d;
    dirs.resource_dir = resource_dir;
    dirs.home_dir = model_store::PlatformDirs::home_from_env();
    model_store::init_from_settings(model_location, model_store.catalog(), ui.model_cache_dir, dirs);
}

// Collects the rows from which run() builds the CommandTable; a table that fails to build ends the
// process at start. Many rows are made from references to members or lambdas over this, so they
// must not be called once the services are gone: run() resets the dispatcher first.
std::vector<ipc::CommandSpec> AppServices::command_rows() {
    std::vector<ipc::CommandSpec> rows;
    auto add = [&rows](std::vector<ipc::CommandSpec> more) {
        for (auto & r : more) rows.push_back(std::move(r));
    };
    add(settings_command_specs(system_settings, settings_commands));
    add(window::window_command_specs(windows));
    add(menu_setup::menu_command_specs(menus));
    // display_probe is called without a test for emptiness, relying on the default that the
    // constructor fills in.
    add(permission::permission_command_specs(permission::PermissionDeps{
        .probe_sound = [this] { return permission::probe_sound(*audio_host); },
        .probe_display = [this] { return display_probe(); },
        .launcher = *launcher,
        .runtime = runtime,
        .current_desktop = {},
    }));
    add(onboarding::onboarding_command_specs(onboarding::OnboardingDeps{
        .ui_settings_path = [this] { return data_dir.resolve("ui_settings.json"); },
        .save_default_ui_settings = [this] { return settings_store.save_ui_settings(settings::UiSettings::defaults()); },
        .close_onboarding_window =
            [this] {
                // No window means nothing to close: the answer is false and no job is posted.
                if (!shell.windows().exists(window::kOnboarding)) return false;
                // Handed to the main thread, not waited for: the page that asked still gets its
                // answer (or none, once its window is gone), and a failure leaves nothing to do.
                shell.main_thread().post([&windows = shell.windows()] {
                    // Looked up again because the window may have gone between the post and this
                    // job. The job captures only the shell's window set, not this.
                    if (windows.exists(window::kOnboarding)) (void)windows.destroy(window::kOnboarding);
                });
                // True says that the closing was handed over, not that the window is already gone.
                return true;
            },
        // Without a tray host nothing else leads back into the app once the tour has gone.
        .after_completion =
            [this] {
                if (windows.tray_reachable()) return;
                // A failure is only logged: this hook returns nothing, so it cannot turn a
                // completed tour into an error.
                if (auto r = windows.show_blocking(window::kWidget); !r) window_log.warn("[窗口] 显示 widget 失败: {}", r.error());
            },
        .runtime = runtime,
    }));
    // Joins the same log_dir() and kLogFileName that init_logging gives the logger, so the
    // commands look at the file being written. Change both places together. The path is worked out
    // on each call, and a missing directory is returned as the error.
    add(app_logs::app_logs_command_specs([this]() -> std::expected<std::filesystem::path, std::string> {
        auto dir = data_dir.log_dir();
        if (!dir) return std::unexpected(dir.error());
        return *dir / paths::kLogFileName;
    }));
    add(microphone::microphone_commands(*audio_host, sound_calls));
    add(microphone_preview::microphone_preview_commands(preview, sound_calls));
    add(hotwords.specs());
    add(replace_dict::replace_dict_command_specs(replace_dict, resolver, runtime));
    add(model_store::commands(model_store));
    add(model_store::manual_download_commands(model_store, *launcher));
    add(transcribe::asr_model_command_specs(asr));
    add(usage_stats::usage_stats_commands(usage_stats));
    add(user::user_commands(users, tokens, user_cache));
    add(recording::recording_commands(dictation.recording, shell.notifier()));
    // Goes through the same recording_control as the hotkey handlers and the prompt templates, so
    // a page starts and stops a recording by the same route as a key press.
    add(dictation::dictation_commands(recording_control));
    add(hotkey::recording_hotkey_commands(recording_hotkey));
    // The same file_transcriber serves the MCP server through transcribe_with and check_with, so a
    // change in its behaviour shows in both.
    add(transcribe::file_transcribe_command_specs(file_transcriber));
    add(mcp::mcp_command_specs(mcp, runtime));
    add(ai.command_rows());
    return rows;
}

}  // namespace quorvel::app
