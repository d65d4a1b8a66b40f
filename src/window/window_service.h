#pragma once
// The app's windows by label: builds the ones the configuration does not declare on first use,
// shows each the way it needs (the widget never takes the focus), hides and minimises, turns a
// close of the settings window into a hide, and hides the settings window in full screen only
// after it has left full screen.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "json/json.h"
#include "platform/shell/shell_api.h"
#include "runtime/async_mutex.h"
#include "window/ui_language.h"

namespace quorvel::window {

class WindowService {
public:
    explicit WindowService(platform::shell::Shell & shell, UiLanguage language = process_ui_language())
        : shell_(shell), language_(language) {}

    // The window of `label`, built first for settings, onboarding and floating_ball; any other
    // label without a window fails with "窗口 {label} 不支持按需创建".
    platform::shell::Result<void> get_or_create(std::string_view label);

    // Builds if needed, then shows: settings and onboarding also unminimised and focused, the
    // widget unminimised without the focus, the floating panel through its own show. Two shows of
    // the settings window never overlap, so concurrent ones build one window. The window work is
    // handed to the main thread and awaited: no thread of the run time waits for it.
    asio::awaitable<platform::shell::Result<void>> show(std::string label);
    // The same from a plain thread or the main thread; for settings it waits for a show in progress.
    platform::shell::Result<void> show_blocking(std::string_view label);
    // Builds if needed and maps a hidden window without giving it the focus (while the user
    // dictates into another window); a window already on screen is left as it is.
    asio::awaitable<platform::shell::Result<void>> show_without_focus(std::string label);

    platform::shell::Result<void> hide(std::string_view label);      // settings: close_settings()
    platform::shell::Result<void> minimize(std::string_view label);  // no window: nothing to do

    // Texts of the native windows follow the pages' language (the onboarding window's title).
    // Any thread; a window that exists is retitled on the main thread.
    void set_language(UiLanguage language);
    UiLanguage language() const { return language_.load(); }
    // Whether anything shows the tray icon: without one the widget is the only way into the app.
    bool tray_reachable() { return shell_.menus().tray_host_present(); }
    platform::shell::Result<void> close_settings();                  // no settings window: nothing to do

    // The settings window's part: each hands its work to the main thread and returns at once.
    platform::shell::Result<void> hide_settings();
    platform::shell::Result<void> cancel_pending_hide();
    // True while a hide waits for the settings window to leave full screen.
    bool hide_pending() const { return hide_after_fullscreen_->load(); }

    // A tab asked for before the settings page listens for "switch-settings-tab" (a first opening
    // from the tray): kept until the page takes it once it has loaded. Once the page has asked,
    // the events reach it and nothing is kept, until its window is destroyed.
    void request_settings_tab(std::string tab);
    std::optional<std::string> take_pending_settings_tab();
    // The same for the widget's request to open model management ("open-system-advanced-settings"
    // payload): a settings window built by that very click hears neither of the widget's events.
    void request_advanced_settings(Json request);
    std::optional<Json> take_pending_advanced_request();

private:
    struct TabRequest {
        std::mutex mu;
        std::optional<std::string> tab;
        std::optional<Json> advanced;
        bool page_asked = false;
    };

    platform::shell::Result<void> show_unlocked(std::string_view label);
    platform::shell::Result<void> create_settings();
    platform::shell::Result<void> install_settings();

    platform::shell::Shell & shell_;
    std::atomic<UiLanguage> language_;
    runtime::AsyncMutex settings_show_lock_;
    // Shared with the window's listeners and the closures posted to the main thread, which may run
    // after this service is gone (the shell destroys its windows last).
    std::shared_ptr<std::atomic<bool>> hide_after_fullscreen_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TabRequest> tab_request_ = std::make_shared<TabRequest>();
};

}  // namespace quorvel::window
