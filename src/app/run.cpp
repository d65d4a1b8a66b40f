#include "app/run.h"

#include <mutex>
#include <utility>
#include <chrono>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "app/app_setup.h"
#include "app/dev_assets.h"
#include "app/dispatch.h"
#include "app/lib.h"
#include "app/services.h"
#include "transcribe/engine/startup.h"
#include "app/shell_context.h"
#include "logging/log.h"
#include "platform/audio/pulse_audio_host.h"
#include "platform/input/input_tap.h"
#include "platform/input/spare_keycodes.h"
#include "platform/input/synthetic_keyboard.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/single_instance.h"
#include "platform/system/descriptors.h"
#include "platform/system/x11_probe.h"
#include "updater/plugin.h"
#include "window/labels.h"
#include "window/nonactivating.h"

namespace quorvel::app {

namespace {

const logging::Logger log{"quorvel_lib"};

std::optional<std::string> env_text(const char * name) {
    const char * v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Launch at login when the user's config directory cannot be named: every call reports why.
class UnavailableAutostart final : public platform::system::Autostart {
public:
    explicit UnavailableAutostart(std::string why) : why_(std::move(why)) {}
    std::expected<bool, std::string> is_enabled() override { return std::unexpected(why_); }
    std::expected<void, std::string> enable() override { return std::unexpected(why_); }
    std::expected<void, std::string> disable() override { return std::unexpected(why_); }

private:
    std::string why_;
};

std::unique_ptr<platform::system::Autostart> make_autostart(const ShellContext & ctx) {
    auto a = platform::system::XdgAutostart::for_current_user(ctx.identifier, ctx.product_name);
    if (!a) return std::make_unique<UnavailableAutostart>(a.error());
    return std::make_unique<platform::system::XdgAutostart>(std::move(*a));
}

// The X display this process serves: one instance per user and display.
std::string display_name() {
    const char * d = std::getenv("DISPLAY");
    return d ? d : "";
}

std::optional<std::filesystem::path> program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

void init_logging(const paths::DataDir & data_dir) {
    logging::Config config;
    config.file_name = std::string(paths::kLogFileName);
    if (auto dir = data_dir.log_dir()) config.dir = *dir;
    else std::fprintf(stderr, "日志目录不可用，只写标准输出: %s\n", dir.error().c_str());
    logging::init(config);
}

// Background tasks normally end at once; one stuck waiting for the (ended) event loop must not
// keep the process alive.
bool shutdown_runtime(runtime::Runtime & rt) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([&rt, done] {
        rt.shutdown();
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

}  // namespace

int run(int argc, char ** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // Before any thread or window: the web views need far more descriptors than the usual 1,024.
    const auto descriptors = platform::system::raise_descriptor_limit();
    // Where the program lies now: an update replaces it, and the restart must start the new one.
    std::error_code exe_ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
    runtime::Runtime rt(kRuntimeOptions);

    // 1. Floating panels need nothing registered: the shell's windows take non-activating hints.
    // 2. Single instance. A later launch hands over here and ends before touching the log.
    // A launch that arrives while this one is still starting is answered once setup is done.
    std::mutex reentry_mu;
    AppServices * live_services = nullptr;
    bool reentry_pending = false;
    auto instance = platform::shell::SingleInstance::acquire(
        std::string(paths::kAppIdentifier), args, [&](std::vector<std::string> a, std::string cwd) {
            std::lock_guard lock(reentry_mu);
            if (live_services) on_second_instance(*live_services, a, cwd);
            else reentry_pending = true;
        },
        {}, display_name());
    if (instance && instance->handed_over()) return 0;
    if (instance && instance->busy) {
        std::fprintf(stderr, "同一显示器上已有 Quorvel 在运行，但它没有应答\n");
        return 1;
    }
    // A failure while building ends the process at once: nothing half-built is torn down.
    auto fatal = [&](const std::string & what) -> int {
        if (instance) instance->primary->release();
        std::fprintf(stderr, "%s\n", what.c_str());
        std::fflush(stderr);
        logging::shutdown();
        std::_Exit(1);
    };

    // 14. Logging (3 to 13, the toolkit plug-ins, come with the shell below).
    auto data_dir = paths::DataDir::from_environment();
    init_logging(data_dir);
    if (!instance) log.warn("[单实例] 无法确认唯一实例，继续启动: {}", instance.error());
    if (descriptors) log.info("[启动] 文件描述符上限: soft={}, hard={}", descriptors->soft, descriptors->hard);
    else log.warn("[启动] 无法提高文件描述符上限: {}", descriptors.error());

    // 18. The shell context, on a thread of its own with an 8 MiB stack.
    const ShellContext ctx = build_context_on_thread(generate_context);

    // 19. The application itself: the shell with notifications, clipboard, HTTP, process,
    // updater, opener, shell open, dialogs, file access, global shortcuts and launch at login.
    platform::shell::GtkShellConfig config;
    config.app_id = ctx.identifier;
    config.app_name = ctx.product_name;
    config.quit_on_signals = true;
    config.version = ctx.version;
    config.assets = ctx.assets;
    if (auto dev = dev_assets_from_environment()) config.assets = std::move(dev);
    auto built = platform::shell::GtkShell::create(std::move(config));
    if (!built) return fatal("error while building the application: " + built.error());
    std::unique_ptr<platform::shell::GtkShell> shell = std::move(*built);
    // Every plug-in call of a page is tested against the capability.
    shell->set_plugin_authority([authority = ctx.authority](std::string_view call, std::string_view label) {
        return authority->allows(call, label);
    });
    updater::UpdaterOptions update_options;
    update_options.endpoints = ctx.declared.config.updater.endpoints;
    // Tests and staging point the manifest elsewhere; the key stays the build's, so an archive
    // from anywhere else still has to carry the maker's signature (and HTTPS is still required).
    if (const char * endpoint = std::getenv("QUORVEL_UPDATE_ENDPOINT"); endpoint && *endpoint)
        update_options.endpoints = {endpoint};
    update_options.pubkey = ctx.declared.config.updater.pubkey;
    update_options.current_version = ctx.version;
    if (!exe_ec) {
        update_options.install_dir = exe.parent_path();
        update_options.program = exe.filename().string();
    }
    if (const char * home = std::getenv("HOME"); home && *home == '/') update_options.home_dir = home;
    updater::register_updater_plugin(*shell, std::make_shared<const updater::Updater>(std::move(update_options)),
                                     [&rt](std::function<void()> job) { (void)rt.spawn_blocking(std::move(job)); });

    // The spare keycodes typing borrows: noted in the data directory, so a start puts back what a
    // killed run left bound, and put back at quit.
    std::optional<std::filesystem::path> spare_note;
    if (auto p = data_dir.resolve("spare_keycodes.json")) spare_note = *p;
    auto spare_keycodes = std::make_shared<platform::input::SpareKeycodes>(spare_note, display_name());
    (void)rt.spawn_blocking([spare_keycodes] {
        if (auto r = spare_keycodes->recover(); !r) log.warn("[文本输出] 无法恢复上次运行留下的键位: {}", r.error());
    });

    // 15. The application state and the services around it.
    ServiceDeps service_deps{
        .data_dir = data_dir,
        .shell = *shell,
        .runtime = rt,
        .audio_host = platform::audio::make_pulse_audio_host(),
        .launcher = std::make_unique<platform::system::PosixProcessLauncher>(),
        .autostart = make_autostart(ctx),
        // Input can be watched and synthesised when the X server offers XTEST and RECORD.
        .accessibility_trusted = platform::input::x_input_access_available,
        .resource_dir = program_dir(),
        .keyboard = platform::input::xtest_keyboard_factory(spare_keycodes),
        .output_mute = platform::audio::make_pulse_output_mute(),
        .start_input_tap = platform::input::start_x_input_tap,
        .display_probe =
            [] {
                const auto x = platform::system::probe_x11_extensions();
                return permission::DisplayProbe{x.connected, x.error, x.xtest, x.record};
            },
        // Tests and staging point the model hub elsewhere (a first start without the network).
        .model_hub_url = env_text("QUORVEL_MODEL_HUB"),
    };
    // Tests run the MCP server on a port of their own; it is on the loopback address whatever it is.
    if (const char * port = std::getenv("QUORVEL_MCP_PORT"); port && *port) {
        unsigned value = 0;
        const std::string_view text(port);
        if (const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            ec == std::errc() && end == text.data() + text.size() && value > 0 && value <= 65535)
            service_deps.mcp_port = static_cast<std::uint16_t>(value);
    }
    auto services = std::make_unique<AppServices>(std::move(service_deps));

    // 17. The command dispatcher.
    auto table = CommandTable::build(services->command_rows());
    if (!table) return fatal("error while building the command table: " + table.error());
    auto dispatcher = std::make_unique<Dispatcher>(std::move(*table), shell->main_thread(), rt);
    shell->set_command_handler([d = dispatcher.get()](platform::shell::IpcCall call) { return d->dispatch_command(std::move(call)); });

    if (auto r = shell->windows().create(ctx.widget); !r)
        return fatal("error while creating the widget window: " + r.error());
    shell->process().on_exit([&services] { handle_run_event(*services, RunEvent::Exit); });

    // The shell's own words start in the language the pages will start in.
    shell->set_ui_language(std::string(window::ui_language_code(services->windows.language())));

    // 16. The setup hook, on the main thread before the loop handles any other event.
    SetupSteps steps;
    steps.init_recording_hotkey = [&services] { services->recording_hotkey.init_recording_hotkey(); };
    add_ai_rewriting_steps(*services, steps);
    steps.hide_widget_maximize_button = [&shell] { return window::hide_widget_maximize_button(*shell); };
    steps.configure_widget_activation = [&shell] { return window::configure_window_activation(*shell, window::kWidget); };
    steps.setup_app_menu = [&services, &ctx] { return services->menus.setup_app_menu(ctx.product_name); };
    steps.setup_tray = [&services, &ctx] { return services->menus.setup_tray(ctx.declared.default_window_icon); };
    steps.auto_start_mcp_if_enabled = [&services] { services->runtime.spawn_detached(services->mcp.auto_start_if_enabled()); };
    steps.spawn_startup_initialization = [&services] { transcribe::spawn_startup_initialization(services->asr); };
    if (auto r = setup(*services, steps, ctx.version); !r) {
        log.error("Failed to setup app: {}", r.error());
        return fatal("Failed to setup app: " + r.error());
    }

    {
        std::lock_guard lock(reentry_mu);
        live_services = services.get();
        if (std::exchange(reentry_pending, false)) on_second_instance(*live_services, {}, {});
    }

    const int code = shell->run();
    // A text still being typed stops at its next step, so the run time can end.
    spare_keycodes->stop();

    // No more second launches or calls reach the parts torn down below.
    if (instance) instance->primary->release();
    {
        std::lock_guard lock(reentry_mu);
        live_services = nullptr;
    }
    shell->set_command_handler({});
    if (!shutdown_runtime(rt)) {
        log.warn("[退出] 后台任务未在限定时间内结束，直接退出");
        (void)spare_keycodes->put_back();
        logging::shutdown();
        std::_Exit(code);
    }
    if (auto r = spare_keycodes->put_back(); !r) log.warn("[退出] 无法清除临时键位: {}", r.error());
    const bool restart = shell->restart_requested();
    dispatcher.reset();
    services.reset();
    shell.reset();
    log.info("[退出] 应用已退出 code={}", code);
    logging::shutdown();
    if (restart) platform::shell::relaunch(args, exe_ec ? std::string("/proc/self/exe") : exe.string());
    return code;
}

}  // namespace quorvel::app
