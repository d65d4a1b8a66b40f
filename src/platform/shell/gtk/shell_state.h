#pragma once
// Internals shared by the GTK shell's source files. Main thread only unless a member says so.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "platform/shell/bridge.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/linux_plugins.h"

namespace quorvel::platform::shell {

const logging::Logger & shell_log();

class GtkMainThread final : public runtime::MainThread {
public:
    void post(std::function<void()> fn) override;  // g_idle on the default main context
    bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }

private:
    std::thread::id owner_ = std::this_thread::get_id();
};

// Runs f on the main thread and returns its result; off the main thread it waits for it.
template <class F> auto on_main(runtime::MainThread & main, F f) { return runtime::call_on_main(main, std::move(f)).get(); }

struct WindowEntry {
    std::string label;
    GtkWidget * window = nullptr;
    WebKitWebView * view = nullptr;
    bool focusable = true;
    bool maximizable = true;
    int edge = 0;  // width of the resize edges around the page of an undecorated resizable window
    bool sticky = false;  // on every workspace
    bool loaded = false;
    std::string foreign_uri;  // a test page of another origin we loaded on purpose
    std::function<bool()> close_handler;
    std::vector<std::function<void(WindowEvent)>> listeners;
};

class GtkWindows final : public Windows {
public:
    explicit GtkWindows(GtkShell::State & s) : s_(s) {}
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

    template <class F> Result<void> with(std::string_view label, F f);

private:
    GtkShell::State & s_;
};

class GtkMenus final : public Menus {
public:
    explicit GtkMenus(GtkShell::State & s) : s_(s) {}
    ~GtkMenus() override {
        if (watch_id_) g_bus_unwatch_name(watch_id_);
    }
    Result<void> set_app_menu(std::vector<MenuItem> menu) override;
    Result<void> set_tray(TraySpec tray) override;
    void on_menu_event(std::function<void(const std::string &)> handler) override;
    void on_tray_click(std::function<void(TrayClick)> handler) override;
    bool tray_host_present() const override;
    void on_tray_host_changed(std::function<void(bool)> handler) override;
    void watch_tray_hosts();  // main thread, once
    void attach_accels(GtkWidget * window);  // app-menu accelerators work in every window
    void activate(const std::string & id);
    const std::function<void(TrayClick)> & tray_click_handler() const { return tray_handler_; }

private:
    GtkShell::State & s_;
    GtkAccelGroup * accels_ = nullptr;
    GtkWidget * tray_menu_ = nullptr;
    void * indicator_ = nullptr;
    guint watch_id_ = 0;
    std::atomic<bool> watcher_present_{false};  // a StatusNotifier watcher owns its bus name
    std::atomic<bool> xembed_present_{false};   // an XEmbed tray manager owns its selection
    unsigned long xembed_atom_ = 0;             // that selection
    bool reported_present_ = false;             // what the handler heard last (main thread)
    void tray_host_maybe_changed();             // main thread
    std::function<void(bool)> tray_host_handler_;
    std::function<void(const std::string &)> menu_handler_;
    std::function<void(TrayClick)> tray_handler_;
};

class GtkNotifier final : public Notifier {
public:
    explicit GtkNotifier(GtkShell::State & s) : s_(s) {}
    Result<void> notify(std::string_view title, std::string_view body) override;

private:
    GtkShell::State & s_;
};

class GtkClipboardImpl final : public Clipboard {
public:
    explicit GtkClipboardImpl(GtkShell::State & s) : s_(s) {}
    ~GtkClipboardImpl() override;
    Result<void> write_text(std::string_view text) override;
    Result<std::string> read_text() override;
    Result<void> write_image(const RgbaImage & image) override;
    Result<RgbaImage> read_image() override;
    Result<void> clear() override;
    bool keeps_targets() const override { return true; }
    Result<SelectionSnapshot> save(Selection selection, std::size_t limit) override;
    Result<void> restore(Selection selection, const SelectionSnapshot & snapshot) override;
    Result<void> write_primary_text(std::string_view text) override;
    Result<std::string> read_primary_text() override;
    std::optional<std::uint64_t> requests_from(std::uint64_t window) override;  // any thread

    // Main thread, once the display is open: starts counting the selection requests of other
    // clients (by the client their requestor window belongs to).
    void watch_requests();
    void count_request(unsigned long requestor, unsigned long target);  // main thread, from the event filter

private:
    GtkShell::State & s_;
    std::atomic<bool> watching_{false};
    std::mutex requests_mu_;
    unsigned long client_mask_ = 0;  // the bits of a resource id that stay the same within one client
    unsigned long own_client_ = 0;   // those bits of this process's own ids
    unsigned long targets_atom_ = 0, timestamp_atom_ = 0;
    std::map<unsigned long, std::uint64_t> requests_;
};

class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(GtkShell::State & s) : s_(s) {}
    void open(OpenDialogOptions options,
              std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
    void save(SaveDialogOptions options, std::function<void(std::optional<std::filesystem::path>)> done) override;

private:
    GtkWindow * parent_of(const std::string & label);  // main thread
    GtkShell::State & s_;
};

class X11Shortcuts final : public GlobalShortcuts {
public:
    explicit X11Shortcuts(GtkShell::State & s) : s_(s) {}
    ~X11Shortcuts() override;
    Result<void> register_shortcut(const Accelerator & accel, std::function<void(ShortcutState)> handler) override;
    Result<void> unregister(const Accelerator & accel) override;
    void unregister_all() override;
    bool is_registered(const Accelerator & accel) const override;

    struct Item {
        Accelerator accel;
        unsigned keycode = 0;
        std::function<void(ShortcutState)> handler;
        bool down = false;
    };
    std::vector<Item> items;     // main thread
    unsigned lock_masks[4] = {};  // none, Caps, Num, Caps+Num
    bool filter_installed = false;

private:
    Result<void> grab(const Item & item, bool on);
    GtkShell::State & s_;
};

class GtkProcess final : public Process {
public:
    explicit GtkProcess(GtkShell::State & s) : s_(s) {}
    void exit(int code) override;
    void restart() override;
    void on_exit(std::function<void()> handler) override;

private:
    GtkShell::State & s_;
};

struct GtkShell::State final : BridgeHost {
    explicit State(GtkShellConfig c);
    bool send_to_page(std::string_view label, Json message) override;  // any thread
    std::vector<std::string> window_labels() const override;                   // any thread
    void flush_outbox();
    WindowEntry * find(std::string_view label);

    GtkShellConfig config;
    GtkMainThread main;
    Bridge bridge{*this};
    WebKitWebContext * context = nullptr;

    mutable std::mutex windows_mu;  // guards the map's shape; entries are used on the main thread
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;

    std::mutex out_mu;
    std::map<std::string, std::vector<Json>, std::less<>> outbox;
    bool flush_scheduled = false;

    std::mutex exit_mu;
    std::vector<std::function<void()>> exit_handlers;
    std::atomic<int> exit_code{0};
    std::atomic<bool> restart{false};
    std::atomic<bool> exit_requested{false};  // survives an exit asked for before run() started
    GMainLoop * loop = nullptr;

    FileScope file_scope;
    GtkWindows windows_api{*this};
    GtkMenus menus_api{*this};
    GtkNotifier notifier_api{*this};
    GtkClipboardImpl clipboard_api{*this};
    GtkDialogs gtk_dialogs{*this};
    SpawnOpener opener_api;
    X11Shortcuts shortcuts_api{*this};
    std::shared_ptr<platform::system::Autostart> autostart_api;
    GtkProcess process_api{*this};

    mutable std::mutex language_mu;
    std::string ui_language;  // empty until a page says
    std::string language() const {
        std::lock_guard lock(language_mu);
        return ui_language;
    }
};

template <class F> Result<void> GtkWindows::with(std::string_view label, F f) {
    return on_main(s_.main, [&]() -> Result<void> {
        auto * e = s_.find(label);
        if (!e) return std::unexpected("窗口不存在: " + std::string(label));
        return f(*e);
    });
}

// Pixbuf from RGBA bytes and back (clipboard, tray icon).
GdkPixbuf * pixbuf_from_rgba(const RgbaImage & image);
RgbaImage rgba_from_pixbuf(GdkPixbuf * pixbuf);

}  // namespace quorvel::platform::shell
