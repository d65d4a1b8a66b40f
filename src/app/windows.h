#pragma once
// The application's windows by label, created on demand from their declarations. Covers the
// `widget` and `settings` windows; the others arrive with the window module.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell_api.h"

namespace quorvel::app {

// The window the configuration declares; it exists from start-up on.
shell::WindowOptions widget_window_options();
// The declaration of a window made on demand, or none for a label this build does not know.
std::optional<shell::WindowOptions> on_demand_window_options(std::string_view label);

// Shows the window, creating it when needed, and brings it to the front.
std::expected<void, std::string> show_window_internal(shell::Shell & shell, std::string_view label);

}  // namespace quorvel::app
