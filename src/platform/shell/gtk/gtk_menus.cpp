// Application menu (accelerators in every window) and the tray indicator.
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/shell/gtk/shell_state.h"

namespace quorvel::platform::shell {

namespace {

// Each signal or closure gets its own heap ItemRef, freed by the destroy notifier given when it is
// connected. The id is a copy because the MenuItem list is gone by the time the user acts. The
// menus pointer is not owned, so the GtkMenus must outlive the widgets and accel groups that refer
// to it.
struct ItemRef {
    GtkMenus * menus;
    std::string id;
};

// Translates bit by bit, so kControl | kShift becomes GDK_CONTROL_MASK | GDK_SHIFT_MASK. Alt is
// MOD1 in GDK. Bits other than these four are dropped.
GdkModifierType gdk_modifiers(std::uint32_t m) {
    int out = 0;
    if (m & kShift) out |= GDK_SHIFT_MASK;
    if (m & kControl) out |= GDK_CONTROL_MASK;
    if (m & kAlt) out |= GDK_MOD1_MASK;
    if (m & kSuper) out |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(out);
}

// Walks the item tree depth first and stops at the first accelerator that does not parse. The
// group is then partly filled, so the caller must discard it, as set_app_menu does.
Result<void> add_accels(GtkAccelGroup * group, GtkMenus * menus, const std::vector<MenuItem> & items) {
    for (const auto & item : items) {
        // An item with a submenu counts only as a container: its own id and accelerator are
        // ignored.
        if (!item.submenu.empty()) {
            if (auto r = add_accels(group, menus, item.submenu); !r) return r;
            continue;
        }
        if (item.accelerator.empty() || item.id.empty()) continue;
        auto acc = parse_menu_accelerator(item.accelerator);
        if (!acc) return std::unexpected(fmt::format("菜单项 {} 的快捷键无效: {}", item.id, acc.error()));
        // The accel group takes over the closure, and the closure owns the ItemRef, so both go
        // when the group is freed.
        auto * closure = g_cclosure_new(
            G_CALLBACK(+[](GtkAccelGroup *, GObject *, guint, GdkModifierType, gpointer p) -> gboolean {
                auto * ref = static_cast<ItemRef *>(p);
                ref->menus->activate(ref->id);
                // TRUE marks the key press as handled.
                return TRUE;
            }),
            new ItemRef{menus, item.id}, [](gpointer p, GClosure *) { delete static_cast<ItemRef *>(p); });
        gtk_accel_group_connect(group, acc->keysym, gdk_modifiers(acc->modifiers), GTK_ACCEL_VISIBLE, closure);
    }
    return {};
}

// Calls itself for submenus. The returned menu has a floating reference until something takes it:
// the parent item for a submenu, the indicator for the top level.
GtkWidget * build_menu(GtkMenus * menus, const std::vector<MenuItem> & items) {
    auto * menu = gtk_menu_new();
    for (const auto & item : items) {
        GtkWidget * w = nullptr;
        if (item.predefined == PredefinedItem::Separator) {
            w = gtk_separator_menu_item_new();
        } else if (item.predefined) {
            continue;  // the platform's standard items have no place in a tray menu here
        } else {
            // The label form shows the text as it stands; an underscore is not taken as a
            // mnemonic.
            w = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(w, item.enabled);
            // Only leaf items report a click. An item that opens a submenu gets no handler, so its
            // id goes unused.
            if (!item.submenu.empty()) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(menus, item.submenu));
            } else {
                g_signal_connect_data(w, "activate", G_CALLBACK(+[](GtkMenuItem *, gpointer p) {
                                          auto * ref = static_cast<ItemRef *>(p);
                                          ref->menus->activate(ref->id);
                                      }),
                                      new ItemRef{menus, item.id},
                                      [](gpointer p, GClosure *) { delete static_cast<ItemRef *>(p); },
                                      G_CONNECT_DEFAULT);
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    return menu;
}

}  // namespace

// Either kind of host is enough. Only the stored flags are read, with no call to the bus or the X
// server, so a caller does not wait.
bool GtkMenus::tray_host_present() const { return watcher_present_.load() || xembed_present_.load(); }

// Reports changes of the combined state, not of each source. If the watcher is already there and
// an XEmbed tray appears, the result stays true and the handler is not called.
void GtkMenus::tray_host_maybe_changed() {
    const bool present = tray_host_present();
    if (present == reported_present_) return;
    // Stored before the handler runs, so a check made from inside the handler does not report the
    // same change again.
    reported_present_ = present;
    shell_log().info("[托盘] 托盘宿主{}", present ? "已出现" : "已消失");
    if (tray_host_handler_) tray_host_handler_(present);
}

// Starts both watches with a plain pointer to this object, which must therefore outlive them. The
// bus watcher's state arrives later through the main loop, while the XEmbed owner is read at once.
void GtkMenus::watch_tray_hosts() {
    // The watcher may come and go (a desktop's shell restarts): followed on the main loop, never
    // asked for while a caller waits.
    watch_id_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection *, const gchar *, const gchar *, gpointer p) {
            auto * self = static_cast<GtkMenus *>(p);
            self->watcher_present_ = true;
            self->tray_host_maybe_changed();
        },
        +[](GDBusConnection *, const gchar *, gpointer p) {
            auto * self = static_cast<GtkMenus *>(p);
            self->watcher_present_ = false;
            self->tray_host_maybe_changed();
        },
        this, nullptr);
    // An XEmbed tray (the indicator falls back to one) owns the screen's tray selection. A panel
    // that starts or ends later changes its owner: GTK follows the selection (XFixes) for a
    // clipboard object of that name, which is only ever read here.
    auto * display = gdk_display_get_default();
    // On a display other than X11 only the bus watcher is followed.
    if (display && GDK_IS_X11_DISPLAY(display)) {
        auto * xd = GDK_DISPLAY_XDISPLAY(display);
        // The selection name carries the screen number: default screen 0 gives
        // _NET_SYSTEM_TRAY_S0.
        const auto name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(xd));
        xembed_atom_ = XInternAtom(xd, name.c_str(), False);
        // The signal below tells only of later changes, so the present owner has to be read here.
        xembed_present_ = XGetSelectionOwner(xd, xembed_atom_) != None;
        auto * selection = gtk_clipboard_get_for_display(display, gdk_atom_intern(name.c_str(), FALSE));
        g_signal_connect(selection, "owner-change", G_CALLBACK(+[](GtkClipboard *, GdkEvent *, gpointer p) {
                             auto * self = static_cast<GtkMenus *>(p);
                             auto * dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
                             // Asks for the current owner again, so one panel taking over from
                             // another still counts as present.
                             self->xembed_present_ = XGetSelectionOwner(dpy, self->xembed_atom_) != None;
                             self->tray_host_maybe_changed();
                         }),
                         this);
        tray_host_maybe_changed();
    }
}

// The handler is swapped on the main thread, where the watch callbacks read it. It is not told of
// a state already reported; tray_host_present() gives that.
void GtkMenus::on_tray_host_changed(std::function<void(bool)> handler) {
    on_main(s_.main, [&] { tray_host_handler_ = std::move(handler); });
}

// Accelerators and tray items both end here with their id. Without a handler the event is dropped.
void GtkMenus::activate(const std::string & id) {
    if (menu_handler_) menu_handler_(id);
}

// Gives a window the current accelerators, since set_app_menu reaches only windows listed when it
// runs. Before the first menu there is no group to add.
void GtkMenus::attach_accels(GtkWidget * window) {
    if (accels_) gtk_window_add_accel_group(GTK_WINDOW(window), accels_);
}

Result<void> GtkMenus::set_app_menu(std::vector<MenuItem> menu) {
    return on_main(s_.main, [&]() -> Result<void> {
        auto * group = gtk_accel_group_new();
        // The new group is filled before any window is touched, so a bad accelerator leaves the
        // old shortcuts working. The unref also frees the closures added so far.
        if (auto r = add_accels(group, this, menu); !r) {
            g_object_unref(group);
            return r;
        }
        std::vector<GtkWidget *> wins;
        {
            // The lock covers only the copying of pointers; the GTK calls below run without it.
            std::lock_guard lock(s_.windows_mu);
            for (auto & [label, e] : s_.windows) wins.push_back(e->window);
        }
        for (auto * w : wins) {
            // Without this removal the old shortcuts would still fire beside the new ones.
            if (accels_) gtk_window_remove_accel_group(GTK_WINDOW(w), accels_);
            gtk_window_add_accel_group(GTK_WINDOW(w), group);
        }
        if (accels_) g_object_unref(accels_);
        accels_ = group;
        return {};
    });
}

Result<void> GtkMenus::set_tray(TraySpec tray) {
    return on_main(s_.main, [&]() -> Result<void> {
        auto * pb = pixbuf_from_rgba(tray.icon);
        // Checked first, so an invalid icon leaves an existing tray untouched.
        if (!pb) return std::unexpected(std::string("托盘图标数据无效"));
        // The indicator takes icons by file: keep a private copy in the runtime folder.
        const char * rt = g_get_user_runtime_dir();
        // App id "demo" with process id 4242 gives "demo-tray-4242.png", so two running instances
        // do not overwrite each other's icon.
        const auto path = fmt::format("{}/{}-tray-{}.png", rt ? rt : g_get_tmp_dir(), s_.config.app_id, getpid());
        GError * error = nullptr;
        const bool saved = gdk_pixbuf_save(pb, path.c_str(), "png", &error, nullptr);
        g_object_unref(pb);
        if (!saved) {
            std::string msg = error ? error->message : "unknown";
            if (error) g_error_free(error);
            return std::unexpected(fmt::format("保存托盘图标失败: {}", msg));
        }
        // Created once and kept: later calls update the same indicator instead of adding a second
        // one.
        if (!indicator_)
            indicator_ = app_indicator_new(s_.config.app_id.c_str(), path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        auto * ind = static_cast<AppIndicator *>(indicator_);
        app_indicator_set_icon_full(ind, path.c_str(), s_.config.app_name.c_str());
        if (!tray.tooltip.empty()) app_indicator_set_title(ind, tray.tooltip.c_str());
        auto * menu = build_menu(this, tray.menu);
        // Indicators have no left click; their one click (middle) is reported as such.
        auto * click = gtk_menu_item_new_with_label(s_.config.app_name.c_str());
        g_signal_connect(click, "activate", G_CALLBACK(+[](GtkMenuItem *, gpointer p) {
                             auto * self = static_cast<GtkMenus *>(p);
                             if (self->tray_click_handler()) self->tray_click_handler()(TrayClick::Middle);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), click);
        // The indicator takes the floating menu and lets go of its previous one, which frees that
        // menu's ItemRefs.
        app_indicator_set_menu(ind, GTK_MENU(menu));
        app_indicator_set_secondary_activate_target(ind, click);
        // A new indicator starts passive and does not show until it is made active.
        app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
        tray_menu_ = menu;
        return {};
    });
}

void GtkMenus::on_menu_event(std::function<void(const std::string &)> handler) {
    on_main(s_.main, [&] { menu_handler_ = std::move(handler); });
}

void GtkMenus::on_tray_click(std::function<void(TrayClick)> handler) {
    on_main(s_.main, [&] { tray_handler_ = std::move(handler); });
}

}  // namespace quorvel::platform::shell
