#include "app/windows.h"

#include <fmt/format.h>

namespace quorvel::app {

shell::WindowOptions widget_window_options() {
    shell::WindowOptions o;
    o.label = "widget";
    o.url = "index.html";
    o.title = "Quorvel";
    o.size = {360, 200};
    o.resizable = false;
    o.maximizable = false;
    o.center = true;
    return o;
}

std::optional<shell::WindowOptions> on_demand_window_options(std::string_view label) {
    if (label != "settings") return std::nullopt;
    shell::WindowOptions o;
    o.label = "settings";
    o.url = "index.html";
    o.title = "Quorvel 设置";
    o.size = {880, 620};
    o.min_size = shell::Size{720, 520};
    o.center = true;
    return o;
}

std::expected<void, std::string> show_window_internal(shell::Shell & shell, std::string_view label) {
    auto & windows = shell.windows();
    if (!windows.exists(label)) {
        auto options = on_demand_window_options(label);
        if (!options) return std::unexpected(fmt::format("未知窗口: {}", label));
        // Another caller may have created it meanwhile; that window is as good as ours.
        if (auto r = windows.create(*options); !r && !windows.exists(label)) return r;
    }
    if (auto r = windows.unminimize(label); !r) return r;
    if (auto r = windows.show(label); !r) return r;
    return windows.focus(label);
}

}  // namespace quorvel::app
