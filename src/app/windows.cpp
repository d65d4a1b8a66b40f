#include "app/windows.h"

#include "shell_context/context.h"

namespace quorvel::app {

shell::WindowOptions widget_window_options() {
    return shell_context::window_options(shell_context::declared_context().config.windows.front());
}

}  // namespace quorvel::app
