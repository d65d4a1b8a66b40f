#pragma once
// show_window (asynchronous), hide_window, minimize_window and close_settings_window. Each answers
// null, or the failure's text. take_pending_settings_tab: the tab kept for the settings page, or null.
#include <vector>

#include "ipc/command.h"
#include "window/window_service.h"

namespace quorvel::window {

std::vector<ipc::CommandSpec> window_command_specs(WindowService & windows);

}  // namespace quorvel::window
