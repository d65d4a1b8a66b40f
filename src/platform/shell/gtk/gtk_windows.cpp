#include <gdk/gdkx.h>

#include <optional>

#include <fmt/format.h>

#include "platform/shell/assets.h"
#include "platform/system/descriptors.h"
#include "platform/shell/gtk/shell_state.h"

namespace quorvel::platform::shell {

namespace {

// What a new web view takes at most while it starts: its web process's sockets and pipes, shared
// memory and the loader's files, with room to spare.
constexpr std::uint64_t kWindowDescriptors = 64;

// Logical pixels of the resize band around an undecorated window's page.
constexpr int kResizeEdge = 4;

void serve_app_scheme(WebKitURISchemeRequest * request, gpointer data) {
    auto & s = *static_cast<GtkShell::State *>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto path = asset_path_from_url(uri);
    std::optional<std::string> body;
    if (path && s.config.assets) body = s.config.assets->load(*path);
    const bool found = body.has_value();
    if (!found) {
        shell_log().warn("[资源] 未找到 url={}", uri);
        body = "not found";
    }
    const auto size = body->size();
    auto * bytes = g_bytes_new(body->data(), size);
    auto * stream = g_memory_input_stream_new_from_bytes(bytes);
    auto * response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response,
                                                found ? std::string(mime_type(*path)).c_str() : "text/plain");
    // App pages run only the app's own script files: no inline script, no script from elsewhere.
    auto * headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kAppContentSecurityPolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

struct Ctx {
    GtkShell::State * s;
    std::string label;
};

void on_script_message(WebKitUserContentManager *, WebKitJavascriptResult * result, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    auto * e = c->s->find(c->label);
    if (!e) return;
    JSCValue * value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar * text = jsc_value_to_string(value);
    const char * uri = webkit_web_view_get_uri(e->view);
    std::string raw = text ? text : "";
    g_free(text);
    c->s->bridge.handle_message(c->label, uri ? uri : "", raw);
}

void hand_to_opener(GtkShell::State & s, const std::string & label, const std::string & uri);

// Pages of other origins never load in an app window: links and window.open go to the system's
// browser (for the schemes the opener allows), everything else is blocked.
gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision * decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto * action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto * request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    auto * e = c->s->find(c->label);
    const bool app = Bridge::is_app_url(uri);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (app || uri == "about:blank" || (e && !e->foreign_uri.empty() && uri == e->foreign_uri)))
        return FALSE;  // default: use
    webkit_policy_decision_ignore(decision);
    if (!app) hand_to_opener(*c->s, c->label, uri);  // app pages in new windows: the core makes windows
    return TRUE;
}

void hand_to_opener(GtkShell::State & s, const std::string & label, const std::string & uri) {
    if (opener_allows_url(uri)) {
        shell_log().info("[窗口] 外部链接交给系统打开 window={} url={}", label, uri);
        if (auto r = s.opener_api.open_url(uri); !r) shell_log().warn("[窗口] 打开外部链接失败: {}", r.error());
    } else {
        shell_log().warn("[窗口] 阻止导航 window={} url={}", label, uri);
    }
}

// window.open: no web view is ever made for it; other origins go to the system's browser.
GtkWidget * on_create(WebKitWebView *, WebKitNavigationAction * action, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!Bridge::is_app_url(uri)) hand_to_opener(*c->s, c->label, uri);
    return nullptr;
}

void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    if (auto * e = c->s->find(c->label)) e->loaded = event == WEBKIT_LOAD_FINISHED;
}

void on_web_process_terminated(WebKitWebView *, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    shell_log().error("[窗口] 页面进程意外结束 window={} reason={}", c->label, static_cast<int>(reason));
}

gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    auto * e = c->s->find(c->label);
    return e && e->close_handler && e->close_handler() ? TRUE : FALSE;
}

void notify(GtkShell::State & s, const std::string & label, WindowEvent event) {
    std::vector<std::function<void(WindowEvent)>> listeners;
    if (auto * e = s.find(label)) listeners = e->listeners;
    for (auto & l : listeners) l(event);
}

// A hide followed at once by a show can reach the window manager while it is still withdrawing the
// window, and the states asked for before the show (every workspace, above others) are lost with the
// old mapping: ask again once the new mapping is there.
enum MapStates : int { kRestick = 1, kReAbove = 2 };

gboolean on_map_restate(GtkWidget * widget, GdkEvent *, gpointer data) {
    const int states = GPOINTER_TO_INT(data);
    if (states & kRestick) gtk_window_stick(GTK_WINDOW(widget));
    if (states & kReAbove) gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
    return FALSE;
}

gboolean on_window_state(GtkWidget * widget, GdkEventWindowState * event, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) && !(event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN))
        notify(*c->s, c->label, WindowEvent::FullscreenExited);
    // Window managers that ignore the functions hint (openbox via its keys and menus) still
    // maximise on request: undo it.
    auto * e = c->s->find(c->label);
    if (e && !e->maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED))
        gtk_window_unmaximize(GTK_WINDOW(widget));
    return FALSE;
}

// The resize edges of an undecorated window: a thin transparent border of the window around the
// page, whose presses start the window manager's resize from that edge or corner.
std::optional<GdkWindowEdge> edge_at(GtkWidget * win, int edge, double x, double y) {
    const int w = gtk_widget_get_allocated_width(win), h = gtk_widget_get_allocated_height(win);
    const int corner = edge * 4;  // corners are easier to hit than the band's width
    const bool left = x < edge, right = x >= w - edge, top = y < edge, bottom = y >= h - edge;
    const bool near_left = x < corner, near_right = x >= w - corner, near_top = y < corner, near_bottom = y >= h - corner;
    if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
    if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
    if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

const char * edge_cursor(GdkWindowEdge edge) {
    switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    }
    return "default";
}

// Presses the page left unhandled come up to the window too: only the win's own count.
gboolean on_edge_press(GtkWidget * win, GdkEventButton * event, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    auto * e = c->s->find(c->label);
    if (!e || event->window != gtk_widget_get_window(win) || event->type != GDK_BUTTON_PRESS || event->button != 1)
        return FALSE;
    auto where = edge_at(win, e->edge, event->x, event->y);
    if (!where) return FALSE;
    gtk_window_begin_resize_drag(GTK_WINDOW(e->window), *where, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

gboolean on_edge_motion(GtkWidget * win, GdkEventMotion * event, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    auto * e = c->s->find(c->label);
    auto * gw = gtk_widget_get_window(win);
    if (!e || !gw || event->window != gw) return FALSE;
    auto where = edge_at(win, e->edge, event->x, event->y);
    auto * cursor = gdk_cursor_new_from_name(gdk_window_get_display(gw), where ? edge_cursor(*where) : "default");
    gdk_window_set_cursor(gw, cursor);
    if (cursor) g_object_unref(cursor);
    return FALSE;
}

void on_destroy(GtkWidget *, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    notify(*c->s, c->label, WindowEvent::Destroyed);
    c->s->bridge.forget_window(c->label);
    std::lock_guard lock(c->s->windows_mu);
    c->s->windows.erase(c->label);
}

// The functions the window manager offers, listed one by one: some managers (openbox) ignore the
// "all except" form.
GdkWMFunction wm_functions(bool maximizable) {
    return maximizable ? GDK_FUNC_ALL
                       : static_cast<GdkWMFunction>(GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE);
}

// The page follows its own window's focus (the widget's update check runs when it gains it).
gboolean on_focus_change(GtkWidget *, GdkEventFocus * event, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    c->s->bridge.emit_to(c->label, kWindowFocusEvent, event->in != 0);
    return FALSE;
}

void on_realize(GtkWidget * widget, gpointer data) {
    auto * c = static_cast<Ctx *>(data);
    auto * e = c->s->find(c->label);
    if (e && !e->maximizable) gdk_window_set_functions(gtk_widget_get_window(widget), wm_functions(false));
}

}  // namespace

void install_app_scheme(GtkShell::State & s) {
    webkit_web_context_register_uri_scheme(s.context, "app", serve_app_scheme, &s, nullptr);
    auto * security = webkit_web_context_get_security_manager(s.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

Result<void> GtkWindows::create(const WindowOptions & o) {
    return on_main(s_.main, [&]() -> Result<void> {
        if (o.label.empty()) return std::unexpected(std::string("窗口标签不能为空"));
        if (s_.find(o.label)) return std::unexpected(fmt::format("窗口已存在: {}", o.label));
        // A web view that runs out of descriptors while it starts aborts the whole process: without
        // room for it, no window is made and the caller hears why.
        if (const auto left = platform::system::free_descriptors(); left && *left < kWindowDescriptors) {
            auto why = fmt::format("文件描述符不足，无法创建窗口 {}: 剩余 {} 个，至少需要 {} 个", o.label, *left, kWindowDescriptors);
            shell_log().error("[窗口] {}", why);
            return std::unexpected(std::move(why));
        }
        auto entry = std::make_unique<WindowEntry>();
        auto * e = entry.get();
        e->label = o.label;
        e->focusable = o.focusable;
        e->maximizable = o.maximizable;
        // Without the window manager's frame the window keeps its resize edges: a band of its own.
        e->edge = !o.decorations && o.resizable ? kResizeEdge : 0;
        e->sticky = o.visible_on_all_workspaces;
        const int band = 2 * e->edge;  // the sizes below are the page's; the window adds the band
        auto * ctx = new Ctx{&s_, o.label};

        auto * win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        e->window = win;
        gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(o.size.width) + band,
                                    static_cast<int>(o.size.height) + band);
        gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
        if (!o.resizable)
            gtk_widget_set_size_request(win, static_cast<int>(o.size.width), static_cast<int>(o.size.height));
        GdkGeometry geo{};
        int hints = 0;
        if (o.min_size) {
            geo.min_width = static_cast<int>(o.min_size->width) + band;
            geo.min_height = static_cast<int>(o.min_size->height) + band;
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (o.max_size) {
            geo.max_width = static_cast<int>(o.max_size->width) + band;
            geo.max_height = static_cast<int>(o.max_size->height) + band;
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, static_cast<GdkWindowHints>(hints));
        if (o.position) gtk_window_move(GTK_WINDOW(win), static_cast<int>(o.position->x), static_cast<int>(o.position->y));
        else if (o.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
        gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(win), o.always_on_top);
        if (o.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(win));
        if (const int states = (o.visible_on_all_workspaces ? kRestick : 0) | (o.always_on_top ? kReAbove : 0))
            g_signal_connect(win, "map-event", G_CALLBACK(on_map_restate), GINT_TO_POINTER(states));
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), o.skip_taskbar);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(win), o.skip_taskbar);
        // A window that must never take the focus says so to the window manager (WM_HINTS input).
        gtk_window_set_accept_focus(GTK_WINDOW(win), o.focusable);
        gtk_window_set_focus_on_map(GTK_WINDOW(win), o.focusable && o.focus);
        if (o.transparent) {
            if (auto * visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, visual);
            gtk_widget_set_app_paintable(win, TRUE);
        }

        auto * ucm = webkit_user_content_manager_new();
        const auto token = s_.bridge.register_window(o.label);
        auto * script = webkit_user_script_new(bridge_script(o.label, token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        g_signal_connect(ucm, (std::string("script-message-received::") + kBridgeHandlerName).c_str(),
                         G_CALLBACK(on_script_message), ctx);
        webkit_user_content_manager_register_script_message_handler(ucm, kBridgeHandlerName);

        auto * view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s_.context,
                                                   "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        e->view = view;
        auto * settings = webkit_web_view_get_settings(view);
        // window.open must reach the navigation policy, which hands it to the opener; no web view
        // is ever made for it.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // One way of painting from the start: under WebKit's default policy a page that enters
        // compositing while it loads reached the window 0.2-1.7 s after WebKit had painted it (the
        // widget's first content, the settings window's page switches; measured by the UI timing
        // bench), and our small flat pages gain nothing from a GPU path, which without a GPU is
        // software GL. WebKit's own WEBKIT_FORCE_COMPOSITING_MODE still turns it on, for comparing.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (o.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view, &clear);
        }
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), ctx);
        g_signal_connect(view, "create", G_CALLBACK(on_create), ctx);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), ctx);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), ctx);
        if (e->edge > 0) {
            // The band is the window's own border around the page: presses there reach the window.
            gtk_container_set_border_width(GTK_CONTAINER(win), static_cast<guint>(e->edge));
            gtk_widget_add_events(win, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
            g_signal_connect(win, "button-press-event", G_CALLBACK(on_edge_press), ctx);
            g_signal_connect(win, "motion-notify-event", G_CALLBACK(on_edge_motion), ctx);
        }
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
        g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), ctx);
        g_signal_connect(win, "realize", G_CALLBACK(on_realize), ctx);
        g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), ctx);
        g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_change), ctx);
        g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_change), ctx);
        g_signal_connect_data(win, "destroy", G_CALLBACK(on_destroy), ctx,
                              [](gpointer p, GClosure *) { delete static_cast<Ctx *>(p); }, G_CONNECT_DEFAULT);
        s_.menus_api.attach_accels(win);
        {
            std::lock_guard lock(s_.windows_mu);
            s_.windows.emplace(o.label, std::move(entry));
        }
        webkit_web_view_load_uri(view, app_url(o.url).c_str());
        gtk_widget_show(GTK_WIDGET(view));
        if (o.visible) gtk_widget_show(win);
        return {};
    });
}

bool GtkWindows::exists(std::string_view label) const {
    std::lock_guard lock(s_.windows_mu);
    return s_.windows.contains(label);
}

std::vector<std::string> GtkWindows::labels() const { return s_.window_labels(); }

Result<void> GtkWindows::show(std::string_view label) {
    return with(label, [](WindowEntry & e) -> Result<void> {
        // The window manager drops the sticky state of a window it withdrew: ask for it again.
        if (e.sticky) gtk_window_stick(GTK_WINDOW(e.window));
        gtk_widget_show(e.window);  // never takes the focus for a non-focusable window (focus_on_map off)
        return {};
    });
}

Result<void> GtkWindows::hide(std::string_view label) {
    return with(label, [](WindowEntry & e) -> Result<void> {
        gtk_widget_hide(e.window);
        return {};
    });
}

Result<void> GtkWindows::focus(std::string_view label) {
    return with(label, [](WindowEntry & e) -> Result<void> {
        if (!e.focusable) return std::unexpected(fmt::format("窗口 {} 不接受键盘焦点", e.label));
        gtk_window_present(GTK_WINDOW(e.window));
        gtk_widget_grab_focus(GTK_WIDGET(e.view));
        return {};
    });
}

Result<void> GtkWindows::minimize(std::string_view label) {
    return with(label, [](WindowEntry & e) -> Result<void> {
        gtk_window_iconify(GTK_WINDOW(e.window));
        return {};
    });
}

Result<void> GtkWindows::unminimize(std::string_view label) {
    return with(label, [](WindowEntry & e) -> Result<void> {
        gtk_window_deiconify(GTK_WINDOW(e.window));
        return {};
    });
}

Result<void> GtkWindows::destroy(std::string_view label) {
    return with(label, [](WindowEntry & e) -> Result<void> {
        gtk_widget_destroy(e.window);  // on_destroy drops the entry
        return {};
    });
}

Result<void> GtkWindows::set_position(std::string_view label, Position p) {
    return with(label, [&](WindowEntry & e) -> Result<void> {
        gtk_window_move(GTK_WINDOW(e.window), static_cast<int>(p.x), static_cast<int>(p.y));
        return {};
    });
}

Result<void> GtkWindows::set_size(std::string_view label, Size size) {
    return with(label, [&](WindowEntry & e) -> Result<void> {
        const int w = static_cast<int>(size.width) + 2 * e.edge, h = static_cast<int>(size.height) + 2 * e.edge;
        if (!gtk_window_get_resizable(GTK_WINDOW(e.window))) gtk_widget_set_size_request(e.window, w, h);
        gtk_window_resize(GTK_WINDOW(e.window), w, h);
        return {};
    });
}

Result<void> GtkWindows::set_always_on_top(std::string_view label, bool on) {
    return with(label, [&](WindowEntry & e) -> Result<void> {
        gtk_window_set_keep_above(GTK_WINDOW(e.window), on);
        return {};
    });
}

Result<void> GtkWindows::set_skip_taskbar(std::string_view label, bool skip) {
    return with(label, [&](WindowEntry & e) -> Result<void> {
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(e.window), skip);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(e.window), skip);
        return {};
    });
}

Result<void> GtkWindows::set_focusable(std::string_view label, bool focusable) {
    return with(label, [&](WindowEntry & e) -> Result<void> {
        e.focusable = focusable;
        gtk_window_set_accept_focus(GTK_WINDOW(e.window), focusable);
        gtk_window_set_focus_on_map(GTK_WINDOW(e.window), focusable);
        return {};
    });
}

Result<void> GtkWindows::set_fullscreen(std::string_view label, bool fullscreen) {
    return with(label, [&](WindowEntry & e) -> Result<void> {
        if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(e.window));
        else gtk_window_unfullscreen(GTK_WINDOW(e.window));
        return {};
    });
}

Result<void> GtkWindows::set_maximizable(std::string_view label, bool maximizable) {
    return with(label, [&](WindowEntry & e) -> Result<void> {
        e.maximizable = maximizable;
        if (auto * gw = gtk_widget_get_window(e.window))
            gdk_window_set_functions(gw, wm_functions(maximizable));
        return {};
    });
}

Result<void> GtkWindows::set_title(std::string_view label, std::string_view title) {
    return with(label, [&](WindowEntry & e) -> Result<void> {
        gtk_window_set_title(GTK_WINDOW(e.window), std::string(title).c_str());
        return {};
    });
}

Result<bool> GtkWindows::is_visible(std::string_view label) {
    bool v = false;
    auto r = with(label, [&](WindowEntry & e) -> Result<void> {
        v = gtk_widget_get_visible(e.window);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return v;
}

Result<bool> GtkWindows::is_focused(std::string_view label) {
    bool v = false;
    auto r = with(label, [&](WindowEntry & e) -> Result<void> {
        v = gtk_window_is_active(GTK_WINDOW(e.window));
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return v;
}

Result<bool> GtkWindows::is_fullscreen(std::string_view label) {
    bool v = false;
    auto r = with(label, [&](WindowEntry & e) -> Result<void> {
        auto * gw = gtk_widget_get_window(e.window);
        v = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return v;
}

Result<void> GtkWindows::start_dragging(std::string_view label) {
    return with(label, [](WindowEntry & e) -> Result<void> {
        auto * seat = gdk_display_get_default_seat(gdk_display_get_default());
        auto * pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::unexpected(std::string("没有指针设备"));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(e.window), 1, x, y, GDK_CURRENT_TIME);
        return {};
    });
}

Result<void> GtkWindows::on_close_requested(std::string_view label, std::function<bool()> handler) {
    return with(label, [&](WindowEntry & e) -> Result<void> {
        e.close_handler = std::move(handler);
        return {};
    });
}

Result<void> GtkWindows::on_event(std::string_view label, std::function<void(WindowEvent)> listener) {
    return with(label, [&](WindowEntry & e) -> Result<void> {
        e.listeners.push_back(std::move(listener));
        return {};
    });
}

Result<Monitor> GtkWindows::primary_monitor() {
    return on_main(s_.main, []() -> Result<Monitor> {
        auto * display = gdk_display_get_default();
        auto * m = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!m && display && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        if (!m) return std::unexpected(std::string("没有主显示器"));
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);  // logical pixels
        const int scale = gdk_monitor_get_scale_factor(m);
        return Monitor{static_cast<double>(scale), r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    });
}

}  // namespace quorvel::platform::shell
