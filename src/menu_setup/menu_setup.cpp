/*
 * Defines the application menu and the tray, and turns the ids their items report into windows,
 * settings tabs or process actions. setup_app_menu installs the one handler for both menus, so
 * tray items act only once it has succeeded; clicks on the icon and host changes are registered by
 * setup_tray. Settings and onboarding are opened by detached coroutines, the widget by a direct
 * call. set_language rebuilds the tray from the icon setup_tray kept. Handlers and coroutines hold
 * bare references, so the service and what it borrows have to outlive them.
 */
#include "menu_setup/menu_setup.h"

#include "logging/log.h"
#include "window/window_specs.h"

namespace quorvel::menu_setup {

using platform::shell::MenuItem;
using platform::shell::PredefinedItem;

namespace {
const logging::Logger log{"quorvel_lib::menu_setup"};
const logging::Logger window_log{"quorvel_lib::window"};

// Runs detached, so no caller sees the result and a failure can only be logged.
asio::awaitable<void> onboarding_task(window::WindowService & windows) {
    if (auto r = co_await windows.show(window::kOnboarding); !r) log.warn("[菜单] 显示引导窗口失败: {}", r.error());
}
}  // namespace

// The ids have to match the strings in handle_app_menu; one that matches nothing there is ignored
// without a message. The two settings entries have ids of their own but open the same tab.
std::vector<MenuItem> app_menu_items(std::string_view product_name) {
    auto p = [](PredefinedItem i) { return MenuItem::predefined_item(i); };
    return {
        MenuItem::sub(std::string(product_name),
                      {p(PredefinedItem::About), MenuItem::item("open_settings", "设置...", "CmdOrCtrl+,"),
                       p(PredefinedItem::Separator), p(PredefinedItem::Services), p(PredefinedItem::Hide),
                       p(PredefinedItem::HideOthers), p(PredefinedItem::ShowAll), p(PredefinedItem::Separator),
                       p(PredefinedItem::Quit)}),
        MenuItem::sub("悬浮窗", {MenuItem::item("show", "显示悬浮窗", "CmdOrCtrl+Shift+L")}),
        MenuItem::sub("设置", {MenuItem::item("open_settings_menu", "打开设置")}),
        MenuItem::sub("词典", {MenuItem::item("open_dict", "词典配置...")}),
        MenuItem::sub("编辑", {p(PredefinedItem::Undo), p(PredefinedItem::Redo), p(PredefinedItem::Separator),
                               p(PredefinedItem::Cut), p(PredefinedItem::Copy), p(PredefinedItem::Paste),
                               p(PredefinedItem::SelectAll)}),
        MenuItem::sub("帮助", {MenuItem::item("open_guide", "使用引导"), MenuItem::item("open_faq", "常见问题")}),
    };
}

// Both lists carry the same ids in the same order and differ only in their labels, because
// handle_tray_menu does not look at the language. A new item has to go into both.
std::vector<MenuItem> tray_menu_items(window::UiLanguage language) {
    if (language == window::UiLanguage::English)
        return {MenuItem::item("tray_show", "Main Window"),      MenuItem::item("tray_open_dict", "Dictionary"),
                MenuItem::item("tray_open_shortcuts", "Shortcuts"), MenuItem::item("tray_open_settings", "Settings"),
                MenuItem::item("tray_open_guide", "User Guide"),    MenuItem::item("tray_restart", "Restart"),
                MenuItem::item("tray_quit", "Quit")};
    return {MenuItem::item("tray_show", "主窗口"),          MenuItem::item("tray_open_dict", "词典"),
            MenuItem::item("tray_open_shortcuts", "快捷键"), MenuItem::item("tray_open_settings", "设置"),
            MenuItem::item("tray_open_guide", "使用引导"),    MenuItem::item("tray_restart", "重启"),
            MenuItem::item("tray_quit", "退出")};
}

// deps_ is declared before events_, which borrows the shell from it. The default sleep is filled
// in here because switch_settings_tab calls it without testing for an empty function.
MenuService::MenuService(MenuDeps deps) : deps_(std::move(deps)), events_(events::Events::borrowing(deps_.shell)) {
    if (!deps_.sleep) deps_.sleep = [](std::chrono::milliseconds d) { return runtime::sleep_for(d); };
}

platform::shell::Result<void> MenuService::setup_app_menu(std::string_view product_name) {
    // On failure the handler below is not registered, so the items of the tray would not be
    // answered either.
    if (auto r = deps_.shell.menus().set_app_menu(app_menu_items(product_name)); !r) return r;
    // The shell reports every item of either menu to one handler; each table picks its own ids.
    deps_.shell.menus().on_menu_event([this](const std::string & id) {
        // Every id goes to both tables. Tray ids start with "tray_" and the others do not, so no
        // click acts twice.
        handle_app_menu(id);
        handle_tray_menu(id);
    });
    return {};
}

platform::shell::Result<void> MenuService::setup_tray(platform::shell::RgbaImage icon) {
    platform::shell::TraySpec tray;
    tray.icon = icon;
    tray.menu = tray_menu_items(deps_.windows.language());
    // Both callbacks are in place before the tray is set, so an early click or host change is not
    // lost.
    deps_.shell.menus().on_tray_click([this](platform::shell::TrayClick c) { handle_tray_click(c); });
    deps_.shell.menus().on_tray_host_changed([this](bool present) { handle_tray_host(present); });
    auto r = deps_.shell.menus().set_tray(std::move(tray));
    // The icon is kept only once the tray exists. After a failure tray_icon_ stays as it was,
    // empty on a first attempt, and set_language then builds no tray.
    if (r) {
        std::lock_guard lock(tray_mu_);
        tray_icon_ = std::move(icon);
    }
    return r;
}

void MenuService::set_language(window::UiLanguage language) {
    // The window service holds the current language, so it is both the value compared here and the
    // first thing updated.
    if (deps_.windows.language() == language) return;
    deps_.windows.set_language(language);
    deps_.shell.set_ui_language(std::string(window::ui_language_code(language)));
    {
        // Held across the rebuild so that setup_tray cannot replace the icon halfway. Without a
        // kept icon there is no tray to relabel, and a failed rebuild does not stop the pages from
        // being told.
        std::lock_guard lock(tray_mu_);
        if (tray_icon_) {
            if (auto r = deps_.shell.menus().set_tray({*tray_icon_, tray_menu_items(language), {}}); !r)
                log.warn("[菜单] 托盘菜单切换语言失败: {}", r.error());
        }
    }
    try {
        events_.emit(UiLanguageChanged{language});
    } catch (...) {
        // A window that cannot take the event keeps its language until its next start.
    }
}

// The command captures `menus` by reference, so the service has to outlive the returned specs.
std::vector<ipc::CommandSpec> menu_command_specs(MenuService & menus) {
    return {ipc::sync_command("set_ui_language", [&menus](const nlohmann::json & args) -> ipc::Result {
        const ipc::Args a("set_ui_language", args);
        auto code = a.required<std::string>("language");
        // Two separate refusals: an argument that cannot be read as a string fails here, and a
        // string that is no known language code fails below. Neither reaches set_language.
        if (!code) return std::unexpected(ipc::Failure(code.error()));
        auto language = window::parse_ui_language(*code);
        if (!language) return std::unexpected(ipc::Failure(a.invalid("language", "expected \"zh\" or \"en\"")));
        menus.set_language(*language);
        return nlohmann::json(nullptr);
    })};
}

// Ids from the tray fall through the chain without effect, which is what lets the shared handler
// call both tables.
void MenuService::handle_app_menu(const std::string & id) {
    if (id == "show") show_widget();
    else if (id == "open_settings" || id == "open_settings_menu") show_settings_tab("system");
    else if (id == "open_dict") show_settings_tab("dictionary");
    else if (id == "open_faq") show_settings_tab("faq");
    else if (id == "open_guide") show_onboarding();
}

void MenuService::handle_tray_menu(const std::string & id) {
    if (id == "tray_show") {
        show_widget();
    } else if (id == "tray_open_dict") {
        show_settings_tab("dictionary");
    } else if (id == "tray_open_shortcuts" || id == "tray_open_settings") {
        show_settings_tab("system");
    } else if (id == "tray_open_guide") {
        show_onboarding();
        log.info("显示使用引导窗口");
    } else if (id == "tray_restart") {
        log.info("用户通过托盘重启应用");
        deps_.shell.process().restart();
    } else if (id == "tray_quit") {
        log.info("用户通过托盘退出");
        deps_.shell.process().exit(0);
    }
}

void MenuService::handle_tray_click(platform::shell::TrayClick click) {
    // Status-notifier hosts have no left click of their own: their activation of the icon comes
    // as the secondary (middle) click. The right button opens the menu and does nothing here.
    if (click == platform::shell::TrayClick::Left || click == platform::shell::TrayClick::Middle) show_widget();
}

void MenuService::handle_tray_host(bool present) {
    if (!present) {
        auto visible = deps_.shell.windows().is_visible(window::kWidget);
        // Shown only when the widget is known to be hidden. If the query fails, the window is left
        // alone.
        if (visible && !*visible) {
            window_log.info("[窗口] 托盘宿主已消失，重新显示 widget");
            show_widget();
        }
    }
    try {
        // Sent for both directions, and after the widget has been brought back when the host is
        // gone.
        events_.emit(TrayAvailabilityChanged{present});
    } catch (...) {
        // A page that misses it asks get_tray_available when it loads.
    }
}

void MenuService::show_widget() {
    // The click handlers return nothing, so a failure ends in the log.
    if (auto r = deps_.windows.show_blocking(window::kWidget); !r) window_log.warn("[窗口] 显示 widget 失败: {}", r.error());
}

// The coroutine takes the tab by value, so its frame owns the text after this call has returned.
void MenuService::show_settings_tab(std::string tab) { deps_.runtime.spawn_detached(switch_settings_tab(std::move(tab))); }

void MenuService::show_onboarding() { deps_.runtime.spawn_detached(onboarding_task(deps_.windows)); }

asio::awaitable<void> MenuService::switch_settings_tab(std::string tab) {
    // A page that is still loading hears neither event: it takes the tab when it is ready.
    deps_.windows.request_settings_tab(tab);
    if (auto r = co_await deps_.windows.show(window::kSettings); !r) {
        log.warn("[菜单] 显示设置窗口失败: {}", r.error());
        co_return;
    }
    // The window may have been closed while the show was awaited; then there is no page left to
    // tell.
    if (!deps_.shell.windows().exists(window::kSettings)) co_return;
    // Built once, so both sends carry the same tab.
    const SwitchSettingsTab event{tab};
    events_.emit(event);
    // The tab goes out at once and again 180 ms later, for a page that was not listening the first
    // time. The page therefore has to accept the same tab twice.
    co_await deps_.sleep(kSecondTabEventDelay);
    events_.emit(event);
}

}  // namespace quorvel::menu_setup
