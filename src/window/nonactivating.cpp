/*
 * Sets two traits of the widget window: no maximize button and no focus. Both need the main
 * thread; the first refuses to run elsewhere, while the second moves itself there and waits for
 * the result.
 */
#include "window/nonactivating.h"

#include <fmt/format.h>

#include "window/window_specs.h"

namespace quorvel::window {

platform::shell::Result<void> hide_widget_maximize_button(platform::shell::Shell & shell) {
    if (!shell.main_thread().is_main_thread())
        return std::unexpected(std::string("隐藏 widget 最大化按钮必须在主线程执行"));
    if (!shell.windows().exists(kWidget)) return std::unexpected(std::string("获取 widget 窗口失败: 窗口不存在"));
    if (auto r = shell.windows().set_maximizable(kWidget, false); !r)
        return std::unexpected(fmt::format("获取 widget 最大化按钮失败: {}", r.error()));
    return {};
}

namespace {
platform::shell::Result<void> configure_on_main(platform::shell::Shell & shell, const std::string & label) {
    if (!shell.main_thread().is_main_thread())
        return std::unexpected(fmt::format("配置 {} 防激活状态必须在主线程执行", label));
    if (!shell.windows().exists(label)) return std::unexpected(fmt::format("获取 {} 窗口失败: 窗口不存在", label));
    // The shell's own error text is dropped here: a refusal is reported as a missing ability of
    // the window system.
    if (auto r = shell.windows().set_focusable(label, false); !r)
        return std::unexpected(fmt::format("当前窗口系统不支持 {} 防激活窗口能力", label));
    return {};
}
}  // namespace

platform::shell::Result<void> configure_window_activation(platform::shell::Shell & shell, std::string_view label) {
    // Other labels succeed untouched, so callers can pass any window's label.
    if (label != kWidget) return {};
    // An owned copy for the task, independent of the storage behind the caller's view.
    const std::string l(label);
    // Called directly when already on the main thread: posting and then waiting would block the
    // very thread that has to run the task.
    if (shell.main_thread().is_main_thread()) return configure_on_main(shell, l);
    return runtime::call_on_main(shell.main_thread(), [&shell, l] { return configure_on_main(shell, l); }).get();
}

}  // namespace quorvel::window
