/*
 * Starts the desktop shell on GTK and WebKit, runs its event loop and takes it down again, and
 * hands out the window, menu, clipboard and other services held in one State object. The order is
 * create(), run(), then the destructor. Work from other threads reaches GTK through
 * GtkMainThread::post, which queues it on the main loop. Messages for a page gather in an outbox
 * and one posted flush delivers them as a script. Window entries are looked up by label under
 * windows_mu, while the outbox and the exit handlers have locks of their own.
 */
#include "platform/shell/gtk/gtk_shell.h"

#include <gdk/gdkx.h>
#include <libnotify/notify.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/shell/gtk/shell_state.h"

namespace quorvel::platform::shell {

using nlohmann::json;

// Defined in gtk_windows.cpp. It registers on s.context, so the web context must exist before the
// call.
void install_app_scheme(GtkShell::State & s);
void register_plugin_commands(GtkShell::State & s);

const logging::Logger & shell_log() {
    // Never destroyed: detached threads (child reapers, listeners) may log during exit.
    static const logging::Logger & l = *new logging::Logger{"quorvel_lib::platform::shell"};
    return l;
}

// The function is queued even when the caller is already on the main thread, so it never runs
// inside post() itself.
void GtkMainThread::post(std::function<void()> fn) {
    auto * heap = new std::function<void()>(std::move(fn));
    // Default priority puts posted work ahead of GTK's redraws, which run at idle priority. The
    // destroy callback frees the function whether the source ran or was dropped.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()> *>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()> *>(p); });
}

namespace {
std::shared_ptr<platform::system::ProcessLauncher> launcher_of(const GtkShellConfig & c) {
    return c.launcher ? c.launcher : std::make_shared<platform::system::PosixProcessLauncher>();
}
}  // namespace

// The parameter has been moved from by the time the other members are built, so they read the
// config member, which must stay declared ahead of them.
GtkShell::State::State(GtkShellConfig c)
    : config(std::move(c)), opener_api(launcher_of(config), config.opener_program), autostart_api(config.autostart) {}

// The lock covers the lookup, not the use of the result: on_destroy erases the entry on the main
// thread, so use the pointer there and don't keep it across anything that may destroy the window.
WindowEntry * GtkShell::State::find(std::string_view label) {
    std::lock_guard lock(windows_mu);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

std::vector<std::string> GtkShell::State::window_labels() const {
    std::lock_guard lock(windows_mu);
    std::vector<std::string> out;
    for (const auto & [label, e] : windows) out.push_back(label);
    return out;
}

// False means no such window and nothing queued; true means queued, not delivered. The two locks
// are taken one after the other, never nested.
bool GtkShell::State::send_to_page(std::string_view label, Json message) {
    {
        std::lock_guard lock(windows_mu);
        if (!windows.contains(label)) return false;
    }
    bool schedule = false;
    {
        std::lock_guard lock(out_mu);
        auto it = outbox.find(label);
        if (it == outbox.end()) it = outbox.emplace(std::string(label), std::vector<Json>{}).first;
        it->second.push_back(std::move(message));
        // Only the sender that flips the flag posts a flush. Three sends in a row post once, and
        // that flush carries an array of three messages.
        schedule = !std::exchange(flush_scheduled, true);
    }
    if (schedule) main.post([this] { flush_outbox(); });
    return true;
}

// Everything queued for a page since the last flush goes in one script, in queue order.
void GtkShell::State::flush_outbox() {
    std::map<std::string, std::vector<Json>, std::less<>> batch;
    {
        // Taking the queue and clearing the flag under one lock means a message added just
        // afterwards schedules its own flush instead of waiting in the outbox.
        std::lock_guard lock(out_mu);
        batch.swap(outbox);
        flush_scheduled = false;
    }
    for (auto & [label, messages] : batch) {
        auto * e = find(label);
        // The window may have closed since its messages were queued; they are dropped with it.
        if (!e) continue;
        // The guard makes the script do nothing on a page without the bridge object. The replace
        // handler turns invalid UTF-8 into U+FFFD, where the default would throw.
        const auto script = "window.__QUORVEL__&&window.__QUORVEL__.__receive(" +
                            Json(std::move(messages)).dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
        webkit_web_view_evaluate_javascript(e->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

void GtkProcess::exit(int code) {
    s_.exit_code = code;
    s_.exit_requested = true;
    // The quit is posted, not called directly, because a quit made just before g_main_loop_run
    // starts would be lost. An exit before run() finds no loop here, and run() sees exit_requested
    // instead.
    s_.main.post([this] {
        if (s_.loop) g_main_loop_quit(s_.loop);
    });
}

void GtkProcess::restart() {
    // Set before exit() so that the flag is in place when run() returns.
    s_.restart = true;
    exit(0);
}

void GtkProcess::on_exit(std::function<void()> handler) {
    std::lock_guard lock(s_.exit_mu);
    s_.exit_handlers.push_back(std::move(handler));
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(GtkShellConfig config) {
    // Only X11 is served: global shortcuts, focus hints and input injection rely on it.
    gdk_set_allowed_backends("x11");
    // This opens the display, so the allowed backends have to be set before it.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("无法初始化 GTK：没有可用的 X11 显示"));
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        return std::unexpected(std::string("需要 X11 显示"));
    // Filled in here because autostart() dereferences the pointer without a check.
    if (!config.autostart) {
        auto xdg = platform::system::XdgAutostart::for_current_user(config.app_id, config.app_name);
        if (!xdg) return std::unexpected(xdg.error());
        config.autostart = std::make_shared<platform::system::XdgAutostart>(std::move(*xdg));
    }
    auto state = std::make_unique<State>(std::move(config));
    state->context = webkit_web_context_new();
    install_app_scheme(*state);
    register_plugin_commands(*state);
    state->clipboard_api.watch_requests();
    state->menus_api.watch_tray_hosts();
    notify_init(state->config.app_name.c_str());
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(state)));
}

GtkShell::GtkShell(std::unique_ptr<State> state) : s_(std::move(state)) {}

GtkShell::~GtkShell() {
    // Destroying a window runs on_destroy, which locks windows_mu and erases the map entry. Doing
    // that inside the loop below would deadlock, so the widgets are collected first.
    std::vector<GtkWidget *> wins;
    {
        std::lock_guard lock(s_->windows_mu);
        for (auto & [label, e] : s_->windows) wins.push_back(e->window);
    }
    // No delete-event is sent this way, so close handlers cannot refuse. The listeners still get
    // Destroyed, which needs the state alive.
    for (auto * w : wins) gtk_widget_destroy(w);
    s_->shortcuts_api.unregister_all();
    // Let queued idle work referring to the state run (or drop) before the state goes.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    if (s_->context) g_object_unref(s_->context);
}

namespace {

struct SignalWatch {
    GtkShell::State * state;
    int signal;
    guint source = 0;
};

// GLib calls this from the main loop, not in signal context, so logging and taking locks are
// allowed.
gboolean on_quit_signal(gpointer data) {
    auto * w = static_cast<SignalWatch *>(data);
    shell_log().info("[退出] 收到信号 {}，正常退出", w->signal);
    // Tells run() that this source is already going away and must not be removed again.
    w->source = 0;
    w->state->process_api.exit(0);
    // Gone with its first signal, so GLib gives the signal back its default: a second one kills.
    return G_SOURCE_REMOVE;
}

}  // namespace

int GtkShell::run() {
    s_->loop = g_main_loop_new(nullptr, FALSE);
    std::vector<std::unique_ptr<SignalWatch>> watches;
    if (s_->config.quit_on_signals)
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            auto w = std::make_unique<SignalWatch>(SignalWatch{s_.get(), sig});
            w->source = g_unix_signal_add(sig, on_quit_signal, w.get());
            watches.push_back(std::move(w));
        }
    // Skipped when exit() came before run(); the handlers below still run.
    if (!s_->exit_requested) g_main_loop_run(s_->loop);
    // The teardown below must stay killable by a plain signal.
    for (auto & w : watches)
        if (w->source) g_source_remove(w->source);
    s_->exit_requested = false;
    g_main_loop_unref(s_->loop);
    s_->loop = nullptr;
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(s_->exit_mu);
        // Copied so that the handlers run without the lock and may call on_exit() themselves; one
        // added that late is not run in this pass.
        handlers = s_->exit_handlers;
    }
    for (auto & h : handlers) h();
    // Read after the handlers, so a handler that calls exit(3) changes the result to 3.
    return s_->exit_code;
}

bool GtkShell::restart_requested() const { return s_->restart; }

void GtkShell::emit(std::string_view name, const Json & payload) { s_->bridge.emit(name, payload); }
void GtkShell::emit_to(std::string_view label, std::string_view name, const Json & payload) {
    s_->bridge.emit_to(label, name, payload);
}
void GtkShell::set_command_handler(CommandHandler handler) { s_->bridge.set_command_handler(std::move(handler)); }
void GtkShell::set_plugin_authority(std::function<bool(std::string_view, std::string_view)> allow) {
    s_->bridge.set_authority(std::move(allow));
}
void GtkShell::add_plugin_command(std::string name, std::function<void(IpcCall)> command) {
    s_->bridge.add_plugin(std::move(name), std::move(command));
}

Windows & GtkShell::windows() { return s_->windows_api; }
Menus & GtkShell::menus() { return s_->menus_api; }
Notifier & GtkShell::notifier() { return s_->notifier_api; }
Clipboard & GtkShell::clipboard() { return s_->clipboard_api; }
Dialogs & GtkShell::dialogs() { return s_->config.dialogs ? *s_->config.dialogs : s_->gtk_dialogs; }
Opener & GtkShell::opener() { return s_->opener_api; }
GlobalShortcuts & GtkShell::global_shortcuts() { return s_->shortcuts_api; }
platform::system::Autostart & GtkShell::autostart() { return *s_->autostart_api; }
Process & GtkShell::process() { return s_->process_api; }
ResourceTable & GtkShell::resources() { return s_->bridge.resources(); }
runtime::MainThread & GtkShell::main_thread() { return s_->main; }
void GtkShell::set_ui_language(std::string language) {
    std::lock_guard lock(s_->language_mu);
    s_->ui_language = std::move(language);
}

// Main thread only. For an unknown label `done` is called before this returns, otherwise later
// from the main loop.
void GtkShell::eval_js(std::string_view label, std::string_view script, std::function<void(Result<std::string>)> done) {
    auto * e = s_->find(label);
    if (!e) {
        done(std::unexpected(fmt::format("窗口不存在: {}", label)));
        return;
    }
    auto * heap = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        e->view, std::string(script).c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject * obj, GAsyncResult * res, gpointer p) {
            // Owns the callback from here on, so both the error path and the success path free it.
            std::unique_ptr<std::function<void(Result<std::string>)>> cb(
                static_cast<std::function<void(Result<std::string>)> *>(p));
            GError * error = nullptr;
            JSCValue * value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &error);
            if (!value) {
                std::string msg = error ? error->message : "unknown";
                if (error) g_error_free(error);
                (*cb)(std::unexpected(msg));
                return;
            }
            // Gives no text for a value JSON cannot express, such as undefined, which is then
            // reported as "null". A script of 1+1 yields "2".
            gchar * text = jsc_value_to_json(value, 0);
            std::string out = text ? text : "null";
            g_free(text);
            g_object_unref(value);
            (*cb)(out);
        },
        heap);
}

Result<void> GtkShell::load_html(std::string_view label, std::string_view html, std::string_view base_url) {
    auto * e = s_->find(label);
    if (!e) return std::unexpected(fmt::format("窗口不存在: {}", label));
    // Set before the load starts, since on_decide_policy lets a foreign address through only when
    // it equals this one.
    e->foreign_uri = std::string(base_url);
    e->loaded = false;
    webkit_web_view_load_html(e->view, std::string(html).c_str(), e->foreign_uri.c_str());
    return {};
}

bool GtkShell::page_loaded(std::string_view label) const {
    auto * e = s_->find(label);
    return e && e->loaded;
}

unsigned long GtkShell::x11_window(std::string_view label) const {
    auto * e = s_->find(label);
    if (!e) return 0;
    auto * gw = gtk_widget_get_window(e->window);
    // A window that has not been realized has no X11 window yet and gives 0, as an unknown label
    // does.
    return gw ? gdk_x11_window_get_xid(gw) : 0;
}

std::uint64_t GtkShell::refused_calls() const { return s_->bridge.refused_calls(); }

void relaunch(const std::vector<std::string> & argv, const std::string & program) {
    std::vector<char *> args;
    // The pointers borrow from argv, which outlives the call. The cast only fits execv's
    // signature; it does not modify the strings.
    for (const auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    // Reached only when execv fails, since on success it does not return.
    shell_log().error("[进程] 重启失败: {}", std::strerror(errno));
    // Ends the process without running atexit handlers or static destructors.
    std::_Exit(1);
}

}  // namespace quorvel::platform::shell
