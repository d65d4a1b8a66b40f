/*
 * Finds or builds windows by label and carries out shows and hides on them. A show of the settings
 * window takes settings_show_lock_ first and then does its window work, which also cancels a
 * waiting hide. A hide of that window is posted to the main thread; in full screen it only sets a
 * shared flag and asks to leave, and the FullscreenExited listener finishes it. Requests meant for
 * the settings page wait under a mutex of their own until the page asks.
 */
#include "window/window_service.h"

#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "runtime/await_on_main.h"
#include "window/floating_panel.h"
#include "window/window_specs.h"

namespace quorvel::window {

namespace {
const logging::Logger log{"quorvel_lib::window::window_command"};
const logging::Logger settings_log{"quorvel_lib::window::settings_window"};

// The settings window's hide, on the main thread. Leaving full screen comes first; the window
// goes when the shell reports that it has left.
void hide_settings_on_main(platform::shell::Shell & shell, std::atomic<bool> & pending) {
    auto & windows = shell.windows();
    // If the state cannot be read the window is left as it is, because hiding it might skip the
    // exit from full screen.
    auto full = windows.is_fullscreen(kSettings);
    if (!full) {
        settings_log.error("[窗口] 隐藏设置窗口失败: {}", full.error());
        return;
    }
    if (*full) {
        // The exchange sets the flag and tells whether it was set before, so two closes in full
        // screen ask for one exit.
        if (pending.exchange(true)) return;  // an exit is already under way
        if (auto r = windows.set_fullscreen(kSettings, false); !r) {
            // No exit was started, so no event will clear the flag; left true, it would make every
            // later hide return early.
            pending.store(false);
            settings_log.error("[窗口] 隐藏设置窗口失败: {}", r.error());
        }
        return;
    }
    // Reached when the window is already out of full screen but the listener has not yet handled
    // the event.
    if (pending.load()) return;  // the pending exit hides it
    if (auto r = windows.hide(kSettings); !r) settings_log.error("[窗口] 隐藏设置窗口失败: {}", r.error());
}
}  // namespace

platform::shell::Result<void> WindowService::get_or_create(std::string_view label) {
    if (label == kFloatingBall) return get_or_create_floating_ball(shell_, language());
    auto & windows = shell_.windows();
    if (windows.exists(label)) return {};
    if (label == kOnboarding) {
        // A failed create still counts as success if the window exists by now, since another
        // caller may have built it after the check above.
        if (auto r = windows.create(onboarding_window_options(language())); !r && !windows.exists(label)) return r;
        return {};
    }
    if (label == kSettings) return create_settings();
    return std::unexpected(fmt::format("窗口 {} 不支持按需创建", label));
}

platform::shell::Result<void> WindowService::create_settings() {
    auto & windows = shell_.windows();
    auto monitor = windows.primary_monitor();
    const auto size = settings_window_size(monitor ? std::optional(*monitor) : std::nullopt);
    if (auto r = windows.create(settings_window_options(size, language())); !r) {
        if (windows.exists(kSettings)) return {};  // built by a show that did not take the lock
        return r;
    }
    if (auto r = install_settings(); !r) return r;  // the window stays, hidden; the next call finds it
    // The handler holds its own reference to the flag, so it can run after this service is gone.
    return windows.on_close_requested(kSettings, [&shell = shell_, pending = hide_after_fullscreen_] {
        // Closing only hides: the next show brings back the same window.
        shell.main_thread().post([&shell, pending] { hide_settings_on_main(shell, *pending); });
        // True marks the close request as handled here, which keeps the window alive.
        return true;
    });
}

platform::shell::Result<void> WindowService::install_settings() {
    auto r = shell_.windows().on_event(kSettings, [&shell = shell_, pending = hide_after_fullscreen_,
                                                   tab = tab_request_](platform::shell::WindowEvent e) {
        switch (e) {
        // The exchange tests and clears in one step. If the user left full screen without closing,
        // or a show cancelled the hide, the flag is false and the window stays visible.
        case platform::shell::WindowEvent::FullscreenExited:
            // A hide asked for in full screen waited for this.
            if (pending->exchange(false)) (void)shell.windows().hide(kSettings);
            break;
        case platform::shell::WindowEvent::Destroyed:
            // No waiting hide may carry over to the settings window built next.
            shell.main_thread().post([pending] { pending->store(false); });
            {
                // The next window's page must ask again.
                std::lock_guard lock(tab->mu);
                tab->page_asked = false;
            }
            break;
        }
    });
    // A failed registration is only logged, so create_settings goes on to install its close
    // handler.
    if (!r) settings_log.error("[窗口] 无法安装设置窗口全屏通知");
    return {};
}

// The latest request wins: "a" and then "b" before the page asks leaves only "b".
void WindowService::request_settings_tab(std::string tab) {
    std::lock_guard lock(tab_request_->mu);
    if (!tab_request_->page_asked) tab_request_->tab = std::move(tab);
}

std::optional<std::string> WindowService::take_pending_settings_tab() {
    std::lock_guard lock(tab_request_->mu);
    // One flag serves both slots. Taking the tab also ends the keeping of advanced requests, but
    // one kept earlier stays until its own take.
    tab_request_->page_asked = true;
    return std::exchange(tab_request_->tab, std::nullopt);
}

void WindowService::request_advanced_settings(Json request) {
    std::lock_guard lock(tab_request_->mu);
    if (!tab_request_->page_asked) tab_request_->advanced = std::move(request);
}

std::optional<Json> WindowService::take_pending_advanced_request() {
    std::lock_guard lock(tab_request_->mu);
    tab_request_->page_asked = true;
    return std::exchange(tab_request_->advanced, std::nullopt);
}

// Success means only that the hide was queued; a failure while it runs appears in the log, not in
// this result.
platform::shell::Result<void> WindowService::hide_settings() {
    shell_.main_thread().post([&shell = shell_, pending = hide_after_fullscreen_] { hide_settings_on_main(shell, *pending); });
    return {};
}

platform::shell::Result<void> WindowService::cancel_pending_hide() {
    shell_.main_thread().post([pending = hide_after_fullscreen_] { pending->store(false); });
    return {};
}

// Takes no lock itself. For the settings window the caller must hold settings_show_lock_, as show
// and show_blocking do.
platform::shell::Result<void> WindowService::show_unlocked(std::string_view label) {
    if (auto r = get_or_create(label); !r) return r;
    auto & windows = shell_.windows();
    if (label == kSettings) {
        // Otherwise a hide still waiting for the exit from full screen would take away the window
        // just shown.
        if (auto r = cancel_pending_hide(); !r) return r;
    } else if (label == kWidget) {
        (void)windows.set_skip_taskbar(label, true);
    } else if (label == kFloatingBall) {
        // Skips the unminimise and focus steps below.
        return show_floating_ball(shell_);
    }
    if (auto r = windows.show(label); !r) return r;
    if (auto r = windows.unminimize(label); !r) return r;
    if (label == kWidget) return {};  // the widget never takes the focus from a show
    return windows.focus(label);
}

asio::awaitable<platform::shell::Result<void>> WindowService::show(std::string label) {
    std::optional<runtime::AsyncMutex::Guard> guard;
    // The guard lives in the coroutine, so the lock is held until the work on the main thread has
    // finished. Other labels go without it.
    if (label == kSettings) guard.emplace(co_await settings_show_lock_.async_lock());
    // Every window call in it runs on the main thread; awaiting that holds no thread meanwhile.
    auto work = [this, label] { return show_unlocked(label); };
    auto shown = runtime::await_on_main(shell_.main_thread(), std::move(work));
    co_return co_await std::move(shown);
}

asio::awaitable<platform::shell::Result<void>> WindowService::show_without_focus(std::string label) {
    std::optional<runtime::AsyncMutex::Guard> guard;
    if (label == kSettings) guard.emplace(co_await settings_show_lock_.async_lock());
    auto work = [this, label]() -> platform::shell::Result<void> {
        if (auto r = get_or_create(label); !r) return r;
        auto & windows = shell_.windows();
        if (label == kSettings)
            if (auto r = cancel_pending_hide(); !r) return r;
        // A failed visibility query counts as hidden, so the window is still shown.
        if (auto visible = windows.is_visible(label); visible && *visible) return {};
        // The window manager reads the hint when it maps the window; the window takes clicks again
        // right after.
        (void)windows.set_focusable(label, false);
        // The result is kept, not returned at once, so that the window becomes focusable again
        // even when the show fails.
        auto shown = windows.show(label);
        (void)windows.set_focusable(label, true);
        return shown;
    };
    auto shown = runtime::await_on_main(shell_.main_thread(), std::move(work));
    co_return co_await std::move(shown);
}

platform::shell::Result<void> WindowService::show_blocking(std::string_view label) {
    std::optional<runtime::AsyncMutex::Guard> guard;
    // This lock blocks the calling thread, and the window calls then run on that same thread, with
    // no hand-over as in show.
    if (label == kSettings) guard.emplace(settings_show_lock_.lock());
    return show_unlocked(label);
}

platform::shell::Result<void> WindowService::hide(std::string_view label) {
    if (label == kSettings) return close_settings();
    if (!shell_.windows().exists(label)) return {};
    return shell_.windows().hide(label);
}

platform::shell::Result<void> WindowService::minimize(std::string_view label) {
    auto & windows = shell_.windows();
    if (!windows.exists(label)) return {};
    // A minimised widget needs its taskbar entry to come back; the next show removes it again.
    if (label == kWidget) (void)windows.set_skip_taskbar(label, false);
    return windows.minimize(label);
}

void WindowService::set_language(UiLanguage language) {
    // Stored before the post: a window built before the task runs already gets the new title from
    // language(), and existing ones are retitled by the task.
    language_.store(language);
    shell_.main_thread().post([&shell = shell_, language] {
        auto & windows = shell.windows();
        if (windows.exists(kOnboarding)) (void)windows.set_title(kOnboarding, onboarding_title(language));
        if (windows.exists(kSettings)) (void)windows.set_title(kSettings, settings_title(language));
        if (windows.exists(kFloatingBall)) (void)windows.set_title(kFloatingBall, floating_ball_title(language));
    });
}

platform::shell::Result<void> WindowService::close_settings() {
    if (!shell_.windows().exists(kSettings)) return {};
    return hide_settings();
}

}  // namespace quorvel::window
