#pragma once
// The floating panel over the shell's windows, until the desktop layer's own non-activating panel
// takes its place: the `floating_ball` window (the panel page, undecorated, transparent, on top,
// never taking the focus) is made on its first show and then only moved, resized, shown and hidden.
#include "platform/shell/shell_api.h"
#include "recording/panel_windows.h"

namespace quorvel::recording {

inline constexpr const char * kFloatingBallLabel = "floating_ball";
inline constexpr const char * kWidgetLabel = "widget";

class ShellPanelWindows final : public PanelWindows {
public:
    explicit ShellPanelWindows(shell::Windows & windows) : windows_(windows) {}

    std::optional<shell::Monitor> primary_monitor() override;
    std::expected<void, std::string> show_floating_ball(const PanelPlacement & placement) override;
    void hide_floating_ball() override;
    bool widget_exists() override;

private:
    shell::Windows & windows_;
};

}  // namespace quorvel::recording
