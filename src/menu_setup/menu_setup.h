#pragma once
// The application menu and the tray. On Linux there is no global menu bar: the menu's accelerators
// ("CmdOrCtrl+," and "CmdOrCtrl+Shift+L") work in every app window. The tray has seven items; a
// click the tray host reports on the icon itself shows the widget.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "events/events.h"
#include "ipc/command.h"
#include "platform/shell/shell_api.h"
#include "runtime/runtime.h"
#include "window/window_service.h"

namespace quorvel::menu_setup {

// The six submenus of the application menu and the seven tray items, in display order.
std::vector<platform::shell::MenuItem> app_menu_items(std::string_view product_name);
std::vector<platform::shell::MenuItem> tray_menu_items(window::UiLanguage language = window::UiLanguage::Chinese);

// The pages' language reached every window at once: payload {"language": "zh" | "en"}.
struct UiLanguageChanged {
    static constexpr const char * kName = events::names::kUiLanguageChanged;
    window::UiLanguage language;
    nlohmann::json to_json() const { return {{"language", std::string(window::ui_language_code(language))}}; }
};

// A tray host appeared or went away during the run: payload {"available": bool}, as
// get_tray_available answers.
struct TrayAvailabilityChanged {
    static constexpr const char * kName = events::names::kTrayAvailabilityChanged;
    bool available = false;
    Json to_json() const { return {{"available", available}}; }
};

// The settings page switches to `tab`.
struct SwitchSettingsTab {
    static constexpr const char * kName = events::names::kSwitchSettingsTab;
    std::string tab;
    Json to_json() const { return Json(tab); }
};

// Waits on the run time's timer; tests put a fake clock in its place.
using Sleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

struct MenuDeps {
    platform::shell::Shell & shell;
    runtime::Runtime & runtime;
    window::WindowService & windows;
    Sleep sleep;  // empty: runtime::sleep_for
};

class MenuService {
public:
    explicit MenuService(MenuDeps deps);

    // Builds the application menu and registers the handler of both menus.
    platform::shell::Result<void> setup_app_menu(std::string_view product_name);
    // Builds the tray with `icon` (the default window icon), its items in the windows' language,
    // and registers the click handler and the tray host's watch.
    platform::shell::Result<void> setup_tray(platform::shell::RgbaImage icon);
    // The tray host came or went: every page hears it, and a widget hidden to a tray that is gone
    // comes back (nothing else could bring it back).
    void handle_tray_host(bool present);

    // A language chosen in a page: the tray's items, the native windows' titles, the shell's own
    // words and every page follow ("ui-language-changed" to all windows). The same language again
    // changes nothing and sends nothing.
    void set_language(window::UiLanguage language);

    // The two handlers: each acts on its own ids only and ignores every other.
    void handle_app_menu(const std::string & id);
    void handle_tray_menu(const std::string & id);
    void handle_tray_click(platform::shell::TrayClick click);

    void show_widget();
    // Spawns the tab switch and returns at once.
    void show_settings_tab(std::string tab);
    void show_onboarding();

    // The tab switch itself: keep the tab for a page still loading, show settings, emit
    // "switch-settings-tab", wait 180 ms, emit again.
    asio::awaitable<void> switch_settings_tab(std::string tab);

private:
    MenuDeps deps_;
    events::Events events_;
    std::mutex tray_mu_;
    std::optional<platform::shell::RgbaImage> tray_icon_;  // kept to rebuild the tray in another language
};

// set_ui_language (`language` "zh" or "en").
std::vector<ipc::CommandSpec> menu_command_specs(MenuService & menus);

inline constexpr std::chrono::milliseconds kSecondTabEventDelay{180};

}  // namespace quorvel::menu_setup
