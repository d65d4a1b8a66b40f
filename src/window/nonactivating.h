#pragma once
// The widget's window-manager set-up at start-up: no maximise (zoom) and never the focus, so a
// click on it leaves the keyboard with the application the user is typing in.
#include <string_view>

#include "platform/shell/shell_api.h"

namespace quorvel::window {

// Main thread only.
platform::shell::Result<void> hide_widget_maximize_button(platform::shell::Shell & shell);
// Labels other than the widget: nothing to do. From another thread it waits for the main thread.
platform::shell::Result<void> configure_window_activation(platform::shell::Shell & shell, std::string_view label);

}  // namespace quorvel::window
