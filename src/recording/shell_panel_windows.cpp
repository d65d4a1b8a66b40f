#include "recording/shell_panel_windows.h"

#include "window/window_specs.h"

namespace quorvel::recording {

std::optional<shell::Monitor> ShellPanelWindows::primary_monitor() {
    auto m = windows_.primary_monitor();
    if (!m) return std::nullopt;
    return *m;
}

std::expected<void, std::string> ShellPanelWindows::show_floating_ball(const PanelPlacement & placement) {
    if (!windows_.exists(kFloatingBallLabel)) {
        auto o = window::floating_ball_window_options();
        o.size = placement.size;
        o.position = placement.position;
        // Another caller may have made it meanwhile; only a failure to show counts.
        (void)windows_.create(o);
    }
    (void)windows_.set_size(kFloatingBallLabel, placement.size);
    if (placement.position) (void)windows_.set_position(kFloatingBallLabel, *placement.position);
    auto shown = windows_.show(kFloatingBallLabel);
    if (!shown) return std::unexpected(shown.error());
    return {};
}

void ShellPanelWindows::hide_floating_ball() {
    if (windows_.exists(kFloatingBallLabel)) (void)windows_.hide(kFloatingBallLabel);
}

bool ShellPanelWindows::widget_exists() { return windows_.exists(kWidgetLabel); }

}  // namespace quorvel::recording
