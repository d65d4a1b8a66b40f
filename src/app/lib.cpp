#include "app/lib.h"

#include "logging/log.h"
#include "window/window_specs.h"

namespace quorvel::app {

namespace {
const logging::Logger lib_log{"quorvel_lib"};

asio::awaitable<void> show_settings(window::WindowService & windows) {
    if (auto r = co_await windows.show(window::kSettings); !r) lib_log.warn("[窗口] 唤起设置窗口失败: {}", r.error());
}

asio::awaitable<void> show_widget(window::WindowService & windows) {
    if (auto r = co_await windows.show(std::string(window::kWidget)); !r) lib_log.warn("[窗口] 显示 widget 失败: {}", r.error());
}

asio::awaitable<void> show_settings_without_focus(window::WindowService & windows) {
    if (auto r = co_await windows.show_without_focus(std::string(window::kSettings)); !r)
        lib_log.warn("[窗口] 唤起设置窗口失败: {}", r.error());
}
}  // namespace

void reopen_settings(AppServices & services) { services.runtime.spawn_detached(show_settings(services.windows)); }

bool dictation_in_progress(AppServices & services) {
    return services.dictation.recording.is_recording() || services.dictation.queue.pending() > 0;
}

void on_second_instance(AppServices & services, const std::vector<std::string> &, const std::string &) {
    lib_log.info("检测到应用已在运行，将显示现有窗口");
    // Without a tray host the widget (closed to the taskbar, or hidden) has no other way back.
    if (!services.windows.tray_reachable()) services.runtime.spawn_detached(show_widget(services.windows));
    // The text of a dictation goes to the focused window: the settings window must not take it.
    if (dictation_in_progress(services)) {
        lib_log.info("录音或转写进行中，设置窗口显示但不获取焦点");
        services.runtime.spawn_detached(show_settings_without_focus(services.windows));
        return;
    }
    reopen_settings(services);
}

void handle_run_event(AppServices & services, RunEvent event) {
    switch (event) {
    case RunEvent::Reopen: reopen_settings(services); break;
    case RunEvent::Exit:
        if (services.on_exit) services.on_exit();
        break;
    }
}

}  // namespace quorvel::app
