#pragma once
// What the core uses of the desktop shell: windows by label, events to the pages, the IPC command
// hook and the plug-ins (tray and menus, notifications, clipboard, dialogs, opener, global
// shortcuts, launch at login (platform::system::Autostart), process exit and restart). No GTK types appear here; the GTK
// implementation is GtkShell, the test double FakeShell.
//
// Threads: every operation may be called from any thread. Operations that touch windows or the
// toolkit run on the main thread; called from another thread they wait for the main thread, so the
// main thread must never wait on a thread that is inside one of them. Callbacks the shell makes
// (command handler, menu/tray/shortcut/close handlers, dialog results) run on the main thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/events.h"
#include "platform/shell/accelerator.h"
#include "platform/shell/ipc.h"
#include "platform/system/autostart.h"
#include "runtime/main_thread.h"

namespace quorvel::platform::shell {

// Failures are texts; they reach the front end unchanged. Result<void> is success or a text.
template <class T> using Result = std::expected<T, std::string>;

struct Position {
    double x = 0, y = 0;
};
struct Size {
    double width = 0, height = 0;
};

struct Monitor {
    double scale_factor = 1;
    int x = 0, y = 0;                          // physical pixels
    int physical_width = 0, physical_height = 0;
};

// Sizes and positions are logical pixels.
struct WindowOptions {
    std::string label;
    std::string url = "index.html";  // a page of the app's own scheme, relative to its root
    std::string title;
    Size size{800, 600};             // inner size
    std::optional<Position> position;
    std::optional<Size> min_size, max_size;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool decorations = true;
    bool transparent = false;        // RGBA window and web view without a background
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool focusable = true;           // false: the window never takes the keyboard focus
    bool focus = true;               // take the focus when first shown (if focusable)
    bool visible = true;
};

// What a window reports about itself after the fact (toolkit events), on the main thread.
enum class WindowEvent { FullscreenExited, Destroyed };

class Windows {
public:
    virtual ~Windows() = default;
    virtual Result<void> create(const WindowOptions & options) = 0;  // fails when the label exists
    virtual bool exists(std::string_view label) const = 0;
    virtual std::vector<std::string> labels() const = 0;
    virtual Result<void> show(std::string_view label) = 0;           // shows without forcing the focus
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> focus(std::string_view label) = 0;          // refused for non-focusable windows
    virtual Result<void> minimize(std::string_view label) = 0;
    virtual Result<void> unminimize(std::string_view label) = 0;
    virtual Result<void> destroy(std::string_view label) = 0;
    virtual Result<void> set_position(std::string_view label, Position position) = 0;
    virtual Result<void> set_size(std::string_view label, Size size) = 0;
    virtual Result<void> set_always_on_top(std::string_view label, bool on) = 0;
    virtual Result<void> set_skip_taskbar(std::string_view label, bool skip) = 0;
    virtual Result<void> set_focusable(std::string_view label, bool focusable) = 0;
    virtual Result<void> set_fullscreen(std::string_view label, bool fullscreen) = 0;
    // false: the window manager offers no maximise (zoom) for the window.
    virtual Result<void> set_maximizable(std::string_view label, bool maximizable) = 0;
    virtual Result<void> set_title(std::string_view label, std::string_view title) = 0;
    virtual Result<bool> is_visible(std::string_view label) = 0;
    virtual Result<bool> is_focused(std::string_view label) = 0;
    virtual Result<bool> is_fullscreen(std::string_view label) = 0;
    // Moves the window with the pointer; call while a mouse button is down (a page's mouse-down).
    virtual Result<void> start_dragging(std::string_view label) = 0;
    // The handler runs when the user asks to close the window; returning true keeps the window
    // (the close-as-hide pattern). One handler per window; a new one replaces the old.
    virtual Result<void> on_close_requested(std::string_view label, std::function<bool()> handler) = 0;
    // Adds a listener for the window's events; listeners live as long as the window.
    virtual Result<void> on_event(std::string_view label, std::function<void(WindowEvent)> listener) = 0;
    virtual Result<Monitor> primary_monitor() = 0;
};

enum class PredefinedItem { Separator, About, Services, Hide, HideOthers, ShowAll, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuItem {
    std::string id;                          // reported to the menu handler
    std::string text;
    std::string accelerator;                 // parse_menu_accelerator grammar; empty for none
    bool enabled = true;
    std::optional<PredefinedItem> predefined;
    std::vector<MenuItem> submenu;           // non-empty: this item opens a submenu titled `text`

    static MenuItem item(std::string id, std::string text, std::string accel = {}) {
        return {std::move(id), std::move(text), std::move(accel), true, std::nullopt, {}};
    }
    static MenuItem predefined_item(PredefinedItem p) { return {{}, {}, {}, true, p, {}}; }
    static MenuItem sub(std::string text, std::vector<MenuItem> items) {
        return {{}, std::move(text), {}, true, std::nullopt, std::move(items)};
    }
};

struct RgbaImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, not premultiplied
};

enum class TrayClick { Left, Middle, Right };

struct TraySpec {
    RgbaImage icon;
    std::vector<MenuItem> menu;
    std::string tooltip;
};

class Menus {
public:
    virtual ~Menus() = default;
    // The application menu. Linux has no global menu bar: the items' accelerators work in every app
    // window and report the item id to the handler. Predefined items (editing, Quit, ...) add
    // nothing here: the pages' own editing keys work without them.
    virtual Result<void> set_app_menu(std::vector<MenuItem> menu) = 0;
    virtual Result<void> set_tray(TraySpec tray) = 0;
    // Every activated item id of either menu, on the main thread.
    virtual void on_menu_event(std::function<void(const std::string & id)> handler) = 0;
    virtual void on_tray_click(std::function<void(TrayClick)> handler) = 0;
    // Whether something shows the tray icon (a StatusNotifier watcher or an XEmbed tray). Without
    // one the icon and its menu exist but nobody can reach them. Any thread.
    virtual bool tray_host_present() const = 0;
    // Called on the main thread each time tray_host_present() changes for the whole run (a tray
    // host that starts late, or goes away with its panel). One handler; a new one replaces it.
    virtual void on_tray_host_changed(std::function<void(bool present)> handler) = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
};

enum class Selection { Clipboard, Primary };

// One form the owner of a selection offers (a target such as "text/html" or "text/uri-list"),
// with the type, format (8, 16 or 32 bits) and bytes it answered.
struct SelectionTarget {
    std::string target;
    std::string type;
    int format = 8;
    std::vector<std::uint8_t> data;
};
// Everything an owner offered; no targets: the selection had no owner.
struct SelectionSnapshot {
    std::vector<SelectionTarget> targets;
    std::size_t bytes() const {
        std::size_t n = 0;
        for (const auto & t : targets) n += t.data.size();
        return n;
    }
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual Result<void> write_text(std::string_view text) = 0;
    virtual Result<std::string> read_text() = 0;  // fails when the clipboard holds no text
    virtual Result<void> write_image(const RgbaImage & image) = 0;
    virtual Result<RgbaImage> read_image() = 0;
    virtual Result<void> clear() = 0;

    // Whether save() and restore() work here; without them only text and images can be kept.
    virtual bool keeps_targets() const { return false; }
    // Every target the selection's owner offers, with its bytes. Fails when one cannot be read or
    // all of them pass `limit` bytes (then nothing can be put back whole).
    virtual Result<SelectionSnapshot> save(Selection, std::size_t /*limit*/) {
        return std::unexpected(std::string("不支持保存剪贴板的全部格式"));
    }
    // Offers what save() returned again; an empty snapshot leaves the selection without an owner.
    virtual Result<void> restore(Selection, const SelectionSnapshot &) {
        return std::unexpected(std::string("不支持恢复剪贴板的全部格式"));
    }
    // The PRIMARY selection (the one xterm pastes with Shift+Insert); CLIPBOARD is write_text.
    virtual Result<void> write_primary_text(std::string_view) { return std::unexpected(std::string("不支持 PRIMARY 选区")); }
    virtual Result<std::string> read_primary_text() { return std::unexpected(std::string("不支持 PRIMARY 选区")); }
    // How many times the X client that owns `window` asked for a selection this process owns, since
    // the process started; none when that cannot be known here (also for this process's own windows,
    // which take its selections without a request). A paste shows as a new request.
    virtual std::optional<std::uint64_t> requests_from(std::uint64_t /*window*/) { return std::nullopt; }
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots
};
struct OpenDialogOptions {
    std::string title;
    bool multiple = false;
    bool directory = false;
    std::string default_path;
    std::vector<FileFilter> filters;
    std::string parent_label;  // the window the chooser belongs to (stays above it); empty: none
    std::string language;      // "zh" or "en" for the buttons' words; empty: the process's own
};
struct SaveDialogOptions {
    std::string title;
    std::string default_path;
    std::vector<FileFilter> filters;
    std::string parent_label;
    std::string language;
};

// Native file pickers. The result callback gets none when the user cancelled.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void open(OpenDialogOptions options,
                      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
    virtual void save(SaveDialogOptions options, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

class Opener {
public:
    virtual ~Opener() = default;
    // Only mailto:, tel:, http: and https: URLs are opened.
    virtual Result<void> open_url(std::string_view url) = 0;
    virtual Result<void> open_path(const std::filesystem::path & path) = 0;
};

enum class ShortcutState { Pressed, Released };

// System-wide key combinations, reported on press and on release whatever the lock keys' state.
class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    virtual Result<void> register_shortcut(const Accelerator & accel, std::function<void(ShortcutState)> handler) = 0;
    virtual Result<void> unregister(const Accelerator & accel) = 0;
    virtual void unregister_all() = 0;
    virtual bool is_registered(const Accelerator & accel) const = 0;
};

class Process {
public:
    virtual ~Process() = default;
    // Both end the event loop; the exit handlers run on the main thread first.
    virtual void exit(int code) = 0;
    virtual void restart() = 0;  // the program is started again with the same arguments
    virtual void on_exit(std::function<void()> handler) = 0;
};

class Shell : public events::EventSink {
public:
    // EventSink::emit delivers to every window; emit_to to the windows with that label only.
    void emit_to(std::string_view label, std::string_view name, const Json & payload) override = 0;
    // Calls not addressed to a plug-in ("plugin:...") go to this handler.
    virtual void set_command_handler(CommandHandler handler) = 0;
    // Decides whether a window may make a plug-in call; refused calls fail with
    // "Command <name> not allowed by ACL". Without one, every plug-in call is allowed.
    virtual void set_plugin_authority(std::function<bool(std::string_view call, std::string_view label)> allow) = 0;
    // Adds (or replaces) a plug-in command, `name` being the full call name ("plugin:updater|check").
    // It runs on the main thread and answers its call, now or later.
    virtual void add_plugin_command(std::string name, std::function<void(IpcCall call)> command) = 0;

    virtual Windows & windows() = 0;
    virtual Menus & menus() = 0;
    virtual Notifier & notifier() = 0;
    virtual Clipboard & clipboard() = 0;
    virtual Dialogs & dialogs() = 0;
    virtual Opener & opener() = 0;
    virtual GlobalShortcuts & global_shortcuts() = 0;
    virtual platform::system::Autostart & autostart() = 0;  // launch at login
    virtual Process & process() = 0;
    virtual ResourceTable & resources() = 0;
    virtual runtime::MainThread & main_thread() = 0;
    // The language the pages speak ("zh" or "en"): what the shell draws itself (the file chooser's
    // buttons) follows it. Any thread.
    virtual void set_ui_language(std::string language) = 0;
};

}  // namespace quorvel::platform::shell
