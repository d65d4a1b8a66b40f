#pragma once
// A shell for core tests: no toolkit, no display. It records what the core asked for (windows,
// events, notifications, opened URLs, clipboard, menus) and lets a test play the user (invoke a
// command as a page would, press a shortcut, click a menu item, answer a dialog).
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/shell_api.h"

namespace quorvel::platform::shell {

// Posted work waits until the test calls run_pending() (on the thread that made the loop).
class FakeMainThread final : public runtime::MainThread {
public:
    void post(std::function<void()> fn) override;
    bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }
    std::size_t run_pending();  // runs queued work, including work queued meanwhile

private:
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
};

struct FakeWindow {
    WindowOptions options;
    bool visible = false, focused = false, minimized = false, fullscreen = false;
    std::function<bool()> close_handler;
    std::vector<std::function<void(WindowEvent)>> listeners;
};

class FakeWindows final : public Windows {
public:
    Result<void> create(const WindowOptions & options) override;
    bool exists(std::string_view label) const override;
    std::vector<std::string> labels() const override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> focus(std::string_view label) override;
    Result<void> minimize(std::string_view label) override;
    Result<void> unminimize(std::string_view label) override;
    Result<void> destroy(std::string_view label) override;
    Result<void> set_position(std::string_view label, Position position) override;
    Result<void> set_size(std::string_view label, Size size) override;
    Result<void> set_always_on_top(std::string_view label, bool on) override;
    Result<void> set_skip_taskbar(std::string_view label, bool skip) override;
    Result<void> set_focusable(std::string_view label, bool focusable) override;
    Result<void> set_fullscreen(std::string_view label, bool fullscreen) override;
    Result<void> set_maximizable(std::string_view label, bool maximizable) override;
    Result<void> set_title(std::string_view label, std::string_view title) override;
    Result<bool> is_visible(std::string_view label) override;
    Result<bool> is_focused(std::string_view label) override;
    Result<bool> is_fullscreen(std::string_view label) override;
    Result<void> start_dragging(std::string_view label) override;
    Result<void> on_close_requested(std::string_view label, std::function<bool()> handler) override;
    Result<void> on_event(std::string_view label, std::function<void(WindowEvent)> listener) override;
    Result<Monitor> primary_monitor() override;

    // Test side.
    // Leaving full screen completes at once unless held; a held exit completes with
    // finish_fullscreen_exit (as a window manager would report it later).
    bool hold_fullscreen_exit = false;
    void finish_fullscreen_exit(std::string_view label);
    std::optional<FakeWindow> window(std::string_view label) const;
    // Plays a user's close click: true when the window stayed (its handler kept it).
    bool request_close(std::string_view label);
    std::optional<Monitor> monitor = Monitor{2.0, 0, 0, 2880, 1800};
    std::optional<std::string> fail_next;  // the next operation fails with this text

private:
    template <class F> Result<void> with(std::string_view label, F f);
    void notify(std::string_view label, WindowEvent event);
    mutable std::mutex mu_;
    std::map<std::string, FakeWindow, std::less<>> windows_;
};

class FakeMenus final : public Menus {
public:
    Result<void> set_app_menu(std::vector<MenuItem> menu) override;
    Result<void> set_tray(TraySpec tray) override;
    void on_menu_event(std::function<void(const std::string &)> handler) override;
    void on_tray_click(std::function<void(TrayClick)> handler) override;
    bool tray_host_present() const override { return tray_host.load(); }
    void on_tray_host_changed(std::function<void(bool)> handler) override { tray_host_handler_ = std::move(handler); }
    void click(const std::string & id);
    void click_tray(TrayClick button);
    // Plays a tray host that appears or goes away: the flag, then the handler as the shell calls it.
    void set_tray_host(bool present) {
        if (tray_host.exchange(present) != present && tray_host_handler_) tray_host_handler_(present);
    }
    std::vector<MenuItem> app_menu, tray_menu;
    std::atomic<bool> tray_host{true};
    std::optional<std::string> fail_next;

private:
    std::function<void(const std::string &)> menu_handler_;
    std::function<void(TrayClick)> tray_handler_;
    std::function<void(bool)> tray_host_handler_;
};

class FakeNotifier final : public Notifier {
public:
    Result<void> notify(std::string_view title, std::string_view body) override;
    std::vector<std::pair<std::string, std::string>> shown;
};

class FakeClipboard final : public Clipboard {
public:
    Result<void> write_text(std::string_view text) override;
    Result<std::string> read_text() override;
    Result<void> write_image(const RgbaImage & image) override;
    Result<RgbaImage> read_image() override;
    Result<void> clear() override;
    std::optional<std::string> text;
    std::optional<RgbaImage> image;
};

class FakeDialogs final : public Dialogs {
public:
    void open(OpenDialogOptions options,
              std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
    void save(SaveDialogOptions options, std::function<void(std::optional<std::filesystem::path>)> done) override;
    // What the "user" picks next; none means cancel.
    std::deque<std::optional<std::vector<std::filesystem::path>>> open_answers;
    std::deque<std::optional<std::filesystem::path>> save_answers;
    std::vector<OpenDialogOptions> open_requests;
    std::vector<SaveDialogOptions> save_requests;
};

class FakeOpener final : public Opener {
public:
    Result<void> open_url(std::string_view url) override;
    Result<void> open_path(const std::filesystem::path & path) override;
    std::vector<std::string> opened;
};

class FakeGlobalShortcuts final : public GlobalShortcuts {
public:
    Result<void> register_shortcut(const Accelerator & accel, std::function<void(ShortcutState)> handler) override;
    Result<void> unregister(const Accelerator & accel) override;
    void unregister_all() override;
    bool is_registered(const Accelerator & accel) const override;
    bool trigger(const Accelerator & accel, ShortcutState state);  // false when not registered
    std::vector<Accelerator> taken_by_others;                        // registering these fails

private:
    std::vector<std::pair<Accelerator, std::function<void(ShortcutState)>>> items_;
};

class FakeProcess final : public Process {
public:
    void exit(int code) override;
    void restart() override;
    void on_exit(std::function<void()> handler) override { handlers_.push_back(std::move(handler)); }
    std::optional<int> exit_code;
    bool restart_requested = false;

private:
    std::vector<std::function<void()>> handlers_;
};

class FakeShell final : public Shell {
public:
    struct Emitted {
        std::optional<std::string> target;  // none: to every window
        std::string name;
        Json payload;
    };
    struct Answer {
        bool ok;
        Json value;
    };

    void emit(std::string_view name, const Json & payload) override;
    void emit_to(std::string_view label, std::string_view name, const Json & payload) override;
    void set_command_handler(CommandHandler handler) override;
    void set_plugin_authority(std::function<bool(std::string_view, std::string_view)> allow) override;
    void add_plugin_command(std::string name, std::function<void(IpcCall)> command) override;

    Windows & windows() override { return fake_windows; }
    Menus & menus() override { return fake_menus; }
    Notifier & notifier() override { return fake_notifier; }
    Clipboard & clipboard() override { return fake_clipboard; }
    Dialogs & dialogs() override { return fake_dialogs; }
    Opener & opener() override { return fake_opener; }
    GlobalShortcuts & global_shortcuts() override { return fake_shortcuts; }
    platform::system::Autostart & autostart() override { return fake_autostart; }
    Process & process() override { return fake_process; }
    ResourceTable & resources() override { return resource_table; }
    runtime::MainThread & main_thread() override { return fake_main; }
    void set_ui_language(std::string language) override {
        std::lock_guard lock(language_mu);
        ui_language = std::move(language);
    }
    std::string current_ui_language() const {
        std::lock_guard lock(language_mu);
        return ui_language;
    }

    // Calls the command handler (or, for "plugin:..." names, the plug-in command after the
    // authority) as a page of `label` would. The future is ready once the call is answered; an
    // unknown command gets the shell's not-found failure. An argument {"__quorvelChannel": n} is a
    // channel whose messages channel_messages(n) records.
    std::future<Answer> invoke(std::string name, nlohmann::json args = nlohmann::json::object(),
                               std::string label = "widget");
    // Messages sent on channel n so far; `closed` tells whether the sender closed it.
    std::vector<Json> channel_messages(std::uint64_t id, bool * closed = nullptr) const;
    std::vector<Emitted> emitted() const;
    std::vector<Emitted> emitted(std::string_view name) const;

    FakeMainThread fake_main;
    FakeWindows fake_windows;
    FakeMenus fake_menus;
    FakeNotifier fake_notifier;
    FakeClipboard fake_clipboard;
    FakeDialogs fake_dialogs;
    FakeOpener fake_opener;
    FakeGlobalShortcuts fake_shortcuts;
    platform::system::FakeAutostart fake_autostart;
    FakeProcess fake_process;
    ResourceTable resource_table;
    mutable std::mutex language_mu;
    std::string ui_language;

    struct ChannelLog {
        std::vector<Json> messages;
        bool closed = false;
    };

private:
    mutable std::mutex mu_;
    CommandHandler handler_;
    std::function<bool(std::string_view, std::string_view)> authority_;
    std::map<std::string, std::function<void(IpcCall)>, std::less<>> plugins_;
    std::vector<Emitted> emitted_;
    std::shared_ptr<std::map<std::uint64_t, ChannelLog>> channels_ = std::make_shared<std::map<std::uint64_t, ChannelLog>>();
    std::shared_ptr<std::mutex> channels_mu_ = std::make_shared<std::mutex>();
};

}  // namespace quorvel::platform::shell
