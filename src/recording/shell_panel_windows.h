#pragma once
// The floating panel over the shell's windows, until the desktop layer's own non-activating panel
// takes its place: the `floating_ball` window (the panel page, undecorated, transparent, on top,
// never taking the focus) is made on its first show and then only moved, resized, shown and hidden.
// Each show and hide is one closure posted to the main thread, so they run in the order asked.
#include <functional>

#include "platform/shell/shell_api.h"
#include "recording/panel_windows.h"
#include "window/ui_language.h"

namespace quorvel::recording {

class ShellPanelWindows final : public PanelWindows {
public:
    // `language`: the pages' language at the time, for the panel's title (empty: the process's).
    ShellPanelWindows(platform::shell::Windows & windows, runtime::MainThread & main, std::function<window::UiLanguage()> language = {})
        : windows_(windows), main_(main), language_(std::move(language)) {}

    void show_floating_ball(double width) override;
    void hide_floating_ball() override;
    bool widget_exists() override;

private:
    platform::shell::Windows & windows_;
    runtime::MainThread & main_;
    std::function<window::UiLanguage()> language_;
};

}  // namespace quorvel::recording
