#include "recording/shell_panel_windows.h"

namespace quorvel::recording {

std::optional<shell::Monitor> ShellPanelWindows::primary_monitor() {
    auto m = windows_.primary_monitor();
    if (!m) return std::nullopt;
    return *m;
}

std::expected<void, std::string> ShellPanelWindows::show_floating_ball(const PanelPlacement & placement) {
    if (!windows_.exists(kFloatingBallLabel)) {
        shell::WindowOptions o;
        o.label = kFloatingBallLabel;
        o.url = "floating.html";
        o.size = placement.size;
        o.position = placement.position;
        o.resizable = false;
        o.maximizable = false;
        o.decorations = false;
        o.transparent = true;
        o.always_on_top = true;
        o.visible_on_all_workspaces = true;
        o.skip_taskbar = true;
        o.focusable = false;
        o.focus = false;
        o.visible = false;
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
