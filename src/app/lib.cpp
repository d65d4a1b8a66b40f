#include "app/lib.h"

#include "app/windows.h"
#include "logging/log.h"

namespace quorvel::app {

namespace {
const logging::Logger log{"quorvel_lib"};
}  // namespace

void reopen_settings(shell::Shell & shell, runtime::Runtime & runtime) {
    runtime.post([&shell] {
        if (auto r = show_window_internal(shell, "settings"); !r) log.warn("[窗口] 唤起设置窗口失败: {}", r.error());
    });
}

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
