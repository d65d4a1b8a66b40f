#include "app/lib.h"

#include "app/windows.h"
#include "logging/log.h"

namespace quorvel::app {

namespace {
const logging::Logger log{"quorvel_lib"};
}  // namespace

namespace {
// Window work belongs to the main thread; the task waits for it without holding an io thread.
asio::awaitable<void> show_settings(shell::Shell & shell) {
    auto show = [&shell] { return show_window_internal(shell, "settings"); };
    if (auto r = co_await runtime::run_on_main(shell.main_thread(), std::move(show)); !r)
        log.warn("[窗口] 唤起设置窗口失败: {}", r.error());
}
}  // namespace

void reopen_settings(shell::Shell & shell, runtime::Runtime & runtime) { runtime.spawn_detached(show_settings(shell)); }

void on_second_instance(shell::Shell & shell, runtime::Runtime & runtime, const std::vector<std::string> &,
                        const std::string &) {
    log.info("检测到应用已在运行，将显示现有窗口");
    reopen_settings(shell, runtime);
}

void handle_run_event(AppServices & services, RunEvent event) {
    switch (event) {
    case RunEvent::Reopen: reopen_settings(services.shell, services.runtime); break;
    case RunEvent::Exit:
        if (services.on_exit) services.on_exit();
        break;
    }
}

}  // namespace quorvel::app
