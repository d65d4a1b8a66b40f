#pragma once
// The window the configuration declares. The windows made on demand are the window module's.
#include "platform/shell/shell_api.h"

namespace quorvel::app {

// The `widget` window as the shell builds it at start-up; it exists from then on.
platform::shell::WindowOptions widget_window_options();

}  // namespace quorvel::app
