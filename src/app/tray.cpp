/*
 * Draws a tray icon in memory and installs it with a small menu. Menu choices and icon clicks come
 * back through callbacks that hold the services by reference, so the services must outlive them.
 */
#include "app/tray.h"

#include <cmath>

#include "app/lib.h"
#include "logging/log.h"

namespace quorvel::app {

namespace {
const logging::Logger log{"quorvel_lib::tray"};
}  // namespace

// A filled disc with a lighter ring: readable on light and dark panels at any size.
shell::RgbaImage tray_icon(std::uint32_t size) {
    shell::RgbaImage img{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0)};
    // At size 32 the centre is 15.5 and the radius 15, so the ring starts beyond 11.7. Pixels
    // outside the radius keep the zero fill and stay transparent.
    const double c = (size - 1) / 2.0, r = size / 2.0 - 1;
    for (std::uint32_t y = 0; y < size; ++y)
        for (std::uint32_t x = 0; x < size; ++x) {
            const double d = std::hypot(x - c, y - c);
            if (d > r) continue;
            auto * p = &img.rgba[(std::size_t{y} * size + x) * 4];
            const bool ring = d > r * 0.78;
            p[0] = ring ? 0x9c : 0x2f;
            p[1] = ring ? 0xc2 : 0x6f;
            p[2] = ring ? 0xff : 0xe0;
            p[3] = 0xff;
        }
    return img;
}

std::expected<void, std::string> setup_basic_tray(AppServices & services) {
    auto & menus = services.shell.menus();
    // Both handlers are registered before the tray is set, so no click can arrive without one. Ids
    // other than these two are ignored.
    menus.on_menu_event([&services](const std::string & id) {
        if (id == kTrayShowSettings) {
            reopen_settings(services.shell, services.runtime);
        } else if (id == kTrayQuit) {
            log.info("[托盘] 用户选择退出");
            services.shell.process().exit(0);
        }
    });
    // A click on the icon takes the run-event path as Reopen, while the menu entry calls
    // reopen_settings directly.
    menus.on_tray_click([&services](shell::TrayClick) { handle_run_event(services, RunEvent::Reopen); });
    shell::TraySpec tray;
    tray.icon = tray_icon();
    tray.tooltip = "Quorvel";
    tray.menu = {shell::MenuItem::item(kTrayShowSettings, "打开设置"),
                 shell::MenuItem::predefined_item(shell::PredefinedItem::Separator),
                 shell::MenuItem::item(kTrayQuit, "退出")};
    return menus.set_tray(std::move(tray));
}

}  // namespace quorvel::app
