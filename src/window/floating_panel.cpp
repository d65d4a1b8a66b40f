/*
 * Builds the recording panel's window and drives it through the shell. Building, sizing and
 * placing return the shell's own result, while show and hide are posted to the main thread and
 * report success at once. Posted tasks hold a reference to the shell, so it has to outlive them.
 */
#include "window/floating_panel.h"

#include "logging/log.h"
#include "window/window_specs.h"

namespace quorvel::window {

namespace {
const logging::Logger floating_panel_log{"quorvel_lib::window::floating_ball"};
}  // namespace

platform::shell::Result<void> get_or_create_floating_ball(platform::shell::Shell & shell, UiLanguage language) {
    auto & windows = shell.windows();
    if (windows.exists(kFloatingBall)) return {};
    if (auto r = windows.create(floating_ball_window_options(language)); !r) {
        // The check above and this create are not one step, so two callers can both get here. The
        // loser's create fails, but the window it wanted exists, which counts as success.
        if (windows.exists(kFloatingBall)) return {};  // another caller built it meanwhile
        return r;
    }
    // The panel hints: never the focus, above the rest.
    auto hints = windows.set_focusable(kFloatingBall, false);
    // Runs only if the first hint was applied, so `hints` keeps the first failure.
    if (hints) hints = windows.set_always_on_top(kFloatingBall, true);
    if (!hints) {
        (void)windows.destroy(kFloatingBall);
        // Left in place, the half-configured window would pass the exists check on the next call
        // and be taken as ready.
        return hints;
    }
    return {};
}

platform::shell::Result<void> show_floating_ball(platform::shell::Shell & shell) {
    shell.main_thread().post([&shell] {
        // Looked up inside the task, since the window's state may change between posting and
        // running.
        auto r = shell.windows().exists(kFloatingBall)
                     ? shell.windows().show(kFloatingBall)
                     : platform::shell::Result<void>(std::unexpected(std::string("窗口不存在: ") + kFloatingBall));
        if (!r) floating_panel_log.error("[窗口] 录音面板不可用: {}", r.error());
    });
    return {};
}

platform::shell::Result<void> ShellRecordingPanel::ensure() { return get_or_create_floating_ball(shell_); }
platform::shell::Result<void> ShellRecordingPanel::set_size(platform::shell::Size size) { return shell_.windows().set_size(kFloatingBall, size); }
platform::shell::Result<void> ShellRecordingPanel::set_position(platform::shell::Position position) {
    return shell_.windows().set_position(kFloatingBall, position);
}
platform::shell::Result<void> ShellRecordingPanel::show() { return show_floating_ball(shell_); }
platform::shell::Result<void> ShellRecordingPanel::hide() {
    // Posted like the show, so a hide right after a show runs after it.
    shell_.main_thread().post([&shell = shell_] {
        if (shell.windows().exists(kFloatingBall)) (void)shell.windows().hide(kFloatingBall);
    });
    return {};
}

}  // namespace quorvel::window
