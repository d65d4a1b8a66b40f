#pragma once
// show_window (asynchronous), hide_window, minimize_window and close_settings_window. Each answers
// null, or the failure's text. take_pending_settings_tab: the tab kept for the settings page, or null.
// request_advanced_settings (`request`, the widget's open-model-management payload) keeps it for a
// settings page that has not asked yet; take_pending_advanced_request answers it once, or null.
// get_tray_available: whether a tray host shows the icon (without one the widget stays on screen).
#include <vector>

#include "ipc/command.h"
#include "window/window_service.h"

namespace quorvel::window {

std::vector<ipc::CommandSpec> window_command_specs(WindowService & windows);

}  // namespace quorvel::window
