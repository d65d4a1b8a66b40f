/*
 * Binds the page's window commands to one WindowService. A handler reads its arguments, returns a
 * Failure if they do not fit, and only then calls the service, whose result becomes JSON. The
 * specs hold the service by reference, so it must outlive them.
 */
#include "window/window_command.h"

namespace quorvel::window {

using nlohmann::json;

namespace {
ipc::Result answer(const platform::shell::Result<void> & r) {
    if (!r) return std::unexpected(ipc::Failure(r.error()));
    return json(nullptr);
}
}  // namespace

std::vector<ipc::CommandSpec> window_command_specs(WindowService & windows) {
    // The handler copies the name pointer and the member pointer, since by_label has returned when
    // a command arrives. The name must therefore outlive the specs, as the string literals passed
    // here do.
    auto by_label = [&windows](const char * name, platform::shell::Result<void> (WindowService::*op)(std::string_view)) {
        return ipc::sync_command(name, [&windows, name, op](const json & args) -> ipc::Result {
            auto label = ipc::Args(name, args).required<std::string>("label");
            if (!label) return std::unexpected(ipc::Failure(label.error()));
            return answer((windows.*op)(*label));
        });
    };
    return {
        ipc::async_command("show_window",
                           [&windows](json args) -> ipc::AsyncResult {
                               // The arguments come by value, so the coroutine owns them while it
                               // waits for the window to be shown.
                               auto label = ipc::Args("show_window", args).required<std::string>("label");
                               if (!label) co_return std::unexpected(ipc::Failure(label.error()));
                               co_return answer(co_await windows.show(*label));
                           }),
        by_label("hide_window", &WindowService::hide),
        by_label("minimize_window", &WindowService::minimize),
        ipc::sync_command("close_settings_window", [&windows](const json &) { return answer(windows.close_settings()); }),
        ipc::sync_command("take_pending_settings_tab", [&windows](const json &) -> ipc::Result {
            // Asking is also a signal: from here on the service drops new requests instead of
            // keeping them.
            auto tab = windows.take_pending_settings_tab();
            return tab ? json(*tab) : json(nullptr);
        }),
        ipc::sync_command("request_advanced_settings", [&windows](const json & args) -> ipc::Result {
            const ipc::Args a("request_advanced_settings", args);
            auto request = a.required<Json>("request");
            if (!request) return std::unexpected(ipc::Failure(request.error()));
            // A string or an array under "request" passes the presence check and is refused here,
            // before anything is kept.
            if (!request->is_object()) return std::unexpected(ipc::Failure(a.invalid("request", "expected an object")));
            windows.request_advanced_settings(std::move(*request));
            return json(nullptr);
        }),
        ipc::sync_command("get_tray_available", [&windows](const json &) -> ipc::Result {
            return json(windows.tray_reachable());
        }),
        ipc::sync_command("take_pending_advanced_request", [&windows](const json &) -> ipc::Result {
            auto request = windows.take_pending_advanced_request();
            // Nothing kept is a normal answer, not a failure.
            if (!request) return Json(nullptr);
            return std::move(*request);
        }),
    };
}

}  // namespace quorvel::window
