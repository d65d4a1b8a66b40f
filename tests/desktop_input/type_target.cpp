// A stand-in for the application that has the keyboard focus: one window with a text view.
// Usage: type_target <dir> [program-name [close-after]]. Writes <dir>/text whenever the text
// changes, appends each key event to <dir>/keys ("press v ctrl+shift") and creates <dir>/ready once
// it has the focus. The program name sets the window's WM_CLASS (for example "xterm"; "-" keeps the
// default). With close-after, the window closes itself once it holds that many characters. Its X
// window id goes to <dir>/window with the focus.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <fstream>
#include <string>

namespace {

std::string g_dir;
long g_close_after = -1;
GtkWidget * g_window = nullptr;

void write_text(GtkTextBuffer * buffer, gpointer) {
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    gchar * text = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
    const auto tmp = g_dir + "/text.tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    std::rename(tmp.c_str(), (g_dir + "/text").c_str());
    g_free(text);
    if (g_close_after >= 0 && gtk_text_buffer_get_char_count(buffer) >= g_close_after && g_window) {
        gtk_widget_destroy(std::exchange(g_window, nullptr));
    }
}

gboolean on_key(GtkWidget *, GdkEventKey * ev, gpointer) {
    std::string mods;
    if (ev->state & GDK_CONTROL_MASK) mods += "ctrl+";
    if (ev->state & GDK_SHIFT_MASK) mods += "shift+";
    if (ev->state & GDK_MOD1_MASK) mods += "alt+";
    if (!mods.empty()) mods.pop_back();
    const char * name = gdk_keyval_name(ev->keyval);
    std::ofstream(g_dir + "/keys", std::ios::app) << (ev->type == GDK_KEY_PRESS ? "press " : "release ")
                                                    << (name ? name : "?") << ' ' << (mods.empty() ? "-" : mods) << '\n';
    return FALSE;
}

gboolean on_focus(GtkWidget * view, GdkEvent *, gpointer) {
    // The window's X id, for tests that ask the X server about it (the focus, pings).
    std::ofstream(g_dir + "/window") << gdk_x11_window_get_xid(gtk_widget_get_window(gtk_widget_get_toplevel(view))) << "\n";
    std::ofstream(g_dir + "/ready") << "1\n";
    return FALSE;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 2) return 2;
    g_dir = argv[1];
    if (argc > 2 && std::string(argv[2]) != "-") g_set_prgname(argv[2]);
    if (argc > 3) g_close_after = std::atol(argv[3]);
    gtk_init(&argc, &argv);
    GtkWidget * win = g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget * view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_window_set_default_size(GTK_WINDOW(win), 500, 200);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(write_text), nullptr);
    g_signal_connect(win, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(win, "key-release-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(view, "focus-in-event", G_CALLBACK(on_focus), nullptr);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
