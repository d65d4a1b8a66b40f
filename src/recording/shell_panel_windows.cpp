/*
 * Shows, places and hides the recording panel by posting work to the main thread. The posted
 * closures hold a reference to the shell's windows and not to this object, so those windows must
 * outlive the closures still queued.
 */
#include "recording/shell_panel_windows.h"

#include "logging/log.h"
#include "window/window_specs.h"

namespace quorvel::recording {
namespace {

const logging::Logger panel_log{"quorvel_lib::recording"};

// On the main thread.
std::expected<void, std::string> show_on_main(platform::shell::Windows & windows, double width, window::UiLanguage language) {
    auto monitor = windows.primary_monitor();
    const auto placement = panel_placement(width, monitor ? std::optional(*monitor) : std::nullopt);
    // Creation happens at most once while the window exists; later shows reuse it with the new
    // size.
    if (!windows.exists(window::kFloatingBall)) {
        auto o = window::floating_ball_window_options(language);
        o.size = placement.size;
        o.position = placement.position;
        // A failure to build shows up as the failure to show.
        (void)windows.create(o);
    }
    (void)windows.set_size(window::kFloatingBall, placement.size);
    // Without a computed position an existing window stays where it is.
    if (placement.position) (void)windows.set_position(window::kFloatingBall, *placement.position);
    return windows.show(window::kFloatingBall);
}

}  // namespace

void ShellPanelWindows::show_floating_ball(double width) {
    // Read on the calling thread, before posting, so the closure carries a finished value.
    const auto language = language_ ? language_() : window::process_ui_language();
    main_.post([&windows = windows_, width, language] {
        if (auto shown = show_on_main(windows, width, language); !shown) panel_log.error("[窗口] 显示录音悬浮球失败: {}", shown.error());
    });
}

void ShellPanelWindows::hide_floating_ball() {
    main_.post([&windows = windows_] {
        // Tested when the closure runs, not when it is posted, because a show queued earlier may
        // create the window in between.
        if (windows.exists(window::kFloatingBall)) (void)windows.hide(window::kFloatingBall);
    });
}

// Asks directly on the calling thread, so it does not wait for queued shows and hides.
bool ShellPanelWindows::widget_exists() { return windows_.exists(window::kWidget); }

}  // namespace quorvel::recording
