#pragma once
// The desktop shell over GTK3 + WebKitGTK 4.1 on X11. Create it on the thread that will run the
// event loop (the main thread); run() serves windows, IPC and plug-ins until exit() or restart().
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/assets.h"
#include "platform/shell/shell_api.h"
#include "platform/system/process_launcher.h"

namespace quorvel::platform::shell {

struct GtkShellConfig {
    std::string app_id = "Quorvel";       // names the autostart entry, the tray and the notification sender
    std::string app_name = "Quorvel";
    std::string version;                  // answered to "plugin:app|version"
    std::shared_ptr<AssetSource> assets;  // pages of app://localhost/
    std::string opener_program = "xdg-open";
    std::shared_ptr<Dialogs> dialogs;     // none: GTK file choosers
    std::shared_ptr<platform::system::ProcessLauncher> launcher;  // none: posix_spawn
    std::shared_ptr<platform::system::Autostart> autostart;       // none: this user's XDG autostart entry
    // SIGTERM, SIGINT and SIGHUP end the loop as a quit does (the exit handlers run); a second one
    // ends the process at once.
    bool quit_on_signals = false;
};

class GtkShell final : public Shell {
public:
    // Fails when there is no display or the toolkit cannot start.
    static std::expected<std::unique_ptr<GtkShell>, std::string> create(GtkShellConfig config);
    ~GtkShell() override;

    // Runs the event loop until exit() or restart(); the exit handlers have run when it returns.
    int run();
    bool restart_requested() const;

    void emit(std::string_view name, const Json & payload) override;
    void emit_to(std::string_view label, std::string_view name, const Json & payload) override;
    void set_command_handler(CommandHandler handler) override;
    void set_plugin_authority(std::function<bool(std::string_view, std::string_view)> allow) override;
    void add_plugin_command(std::string name, std::function<void(IpcCall)> command) override;

    Windows & windows() override;
    Menus & menus() override;
    Notifier & notifier() override;
    Clipboard & clipboard() override;
    Dialogs & dialogs() override;
    Opener & opener() override;
    GlobalShortcuts & global_shortcuts() override;
    platform::system::Autostart & autostart() override;
    Process & process() override;
    ResourceTable & resources() override;
    runtime::MainThread & main_thread() override;
    void set_ui_language(std::string language) override;

    // Diagnostics and tests (main thread).
    // Evaluates a script in a window's page; `done` gets the result as JSON text or the error.
    void eval_js(std::string_view label, std::string_view script, std::function<void(Result<std::string>)> done);
    // Loads markup as if it came from `base_url` (any origin), bypassing the navigation policy.
    Result<void> load_html(std::string_view label, std::string_view html, std::string_view base_url);
    // True once the window's page has finished loading.
    bool page_loaded(std::string_view label) const;
    unsigned long x11_window(std::string_view label) const;
    std::uint64_t refused_calls() const;

    struct State;

private:
    explicit GtkShell(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// Replaces the process with a fresh start of `program` (after a restart request). Pass the path the
// program had at start-up: after an update replaced it, /proc/self/exe names the old, removed file.
[[noreturn]] void relaunch(const std::vector<std::string> & argv, const std::string & program = "/proc/self/exe");

}  // namespace quorvel::platform::shell
