#include "app/windows.h"

#include "shell_context/context.h"

namespace quorvel::app {

platform::shell::WindowOptions widget_window_options() {
    auto o = shell_context::window_options(shell_context::declared_context().config.windows.front());
    // The declaration's frame is macOS's overlay title bar; on X11 the page draws the only one.
    o.decorations = false;
    return o;
}

}  // namespace quorvel::app
