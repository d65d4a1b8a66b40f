// The app's windows on the real shell under a private Xvfb + openbox desktop: the declared widget
// with its place, size and hints, settings built once by concurrent shows and hidden by its close
// button, the recording panel that leaves the keyboard focus where it was, and the menu's
// accelerator opening the settings window. Screenshots are written to test-tmp.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "logging/log.h"
#include "menu_setup/menu_setup.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "shell_context/context.h"
#include "window/floating_panel.h"
#include "window/nonactivating.h"
#include "window/window_service.h"
#include "window/window_specs.h"
#include "x_session.h"
#include "main_loop_wait.h"
#include "test_scratch.h"

std::span<const quorvel::platform::shell::EmbeddedAsset> window_test_pages();

using quorvel::test::pump_for;
using quorvel::test::pump_until;

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using test::run_program;

class WindowsOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new test::XSession();
        if (!session_->ok()) return;
        logging::Config log_config;
        log_config.dir = quorvel::test::process_dir() / "windows";
        log_config.file_name = "windows.log";
        logging::init(log_config);
        platform::shell::GtkShellConfig config;
        config.app_id = "QuorvelWindowTest";
        config.assets = std::make_shared<platform::shell::EmbeddedAssets>(window_test_pages());
        auto s = platform::shell::GtkShell::create(config);
        ASSERT_TRUE(s) << s.error();
        shell_ = s->release();
        rt_ = new runtime::Runtime(runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2});
        windows_ = new window::WindowService(*shell_);
    }
    static void TearDownTestSuite() {
        if (rt_) rt_->shutdown();
        delete shell_;
        delete windows_;
        delete rt_;
        delete session_;
    }
    void SetUp() override { ASSERT_TRUE(session_ && session_->ok()) << (session_ ? session_->error() : ""); }

    // The window's properties once the window manager has taken it in (on every workspace), which
    // on a loaded machine may be a while after it was shown.
    static std::string managed_props(const std::string & label) {
        std::string props;
        pump_until([&] {
            props = run_pumping({"xprop", "-id", xid(label)}).out;
            return props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos;
        });
        return props;
    }
    template <class T> static T wait(std::future<T> f) {
        pump_until([&] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
        return f.get();
    }
    static test::RunResult run_pumping(std::vector<std::string> argv) {
        auto f = std::async(std::launch::async, [argv] { return run_program(argv); });
        return wait(std::move(f));
    }
    static std::string xid(std::string_view label) { return std::to_string(shell_->x11_window(label)); }
    static std::string focused() {
        auto out = run_pumping({"xdotool", "getwindowfocus"}).out;
        return out.substr(0, out.find('\n'));
    }
    // The window the window manager takes as active: its key bindings (Alt+F4) act on that one, and
    // on a loaded machine it may learn of a new focus a while after the server moved it.
    static std::string active() {
        const auto out = run_pumping({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).out;
        const auto at = out.find("0x");
        return at == std::string::npos ? "" : std::to_string(std::stoul(out.substr(at), nullptr, 16));
    }
    // A page of a window without a frame may paint a while after the window shows: until then the
    // screen is one colour, whose picture is tiny.
    static void screenshot(const std::string & name) {
        const auto file = fs::path(QUORVEL_TEST_TMP) / name;
        EXPECT_TRUE(pump_until([&] {
            pump_for(400);
            fs::remove(file);
            return run_pumping({"import", "-window", "root", file.string()}).code == 0 && fs::file_size(file) > 1000u;
        })) << file;
    }

    static inline test::XSession * session_ = nullptr;
    static inline platform::shell::GtkShell * shell_ = nullptr;
    static inline runtime::Runtime * rt_ = nullptr;
    static inline window::WindowService * windows_ = nullptr;
};

TEST_F(WindowsOnX, WidgetStandsAtItsDeclaredPlaceWithItsHints) {
    const auto widget = shell_context::window_options(shell_context::declared_context().config.windows.front());
    ASSERT_TRUE(shell_->windows().create(widget));
    ASSERT_TRUE(pump_until([] { return shell_->page_loaded("widget"); }));
    ASSERT_TRUE(window::hide_widget_maximize_button(*shell_));
    ASSERT_TRUE(window::configure_window_activation(*shell_, "widget"));
    pump_for(300);
    const auto info = run_pumping({"xwininfo", "-id", xid("widget")}).out;
    EXPECT_NE(info.find("Width: 175"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 235"), std::string::npos) << info;
    // The frame the window manager put around it stands at (100, 100): absolute minus relative.
    auto number = [&](const std::string & key) {
        const auto at = info.find(key);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
    };
    EXPECT_EQ(number("Absolute upper-left X:") - number("Relative upper-left X:"), 100) << info;
    EXPECT_EQ(number("Absolute upper-left Y:") - number("Relative upper-left Y:"), 100) << info;
    const auto props = run_pumping({"xprop", "-id", xid("widget")}).out;
    EXPECT_NE(props.find("minimum size: 150 by 150"), std::string::npos) << props;
    EXPECT_NE(props.find("maximum size: 300 by 400"), std::string::npos) << props;
    EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
    EXPECT_NE(props.find("WM_NAME(UTF8_STRING) = \"Quorvel\""), std::string::npos) << props;
    // The functions asked of the window manager leave maximise out (Motif hints: flags, then
    // functions = resize 0x2 | move 0x4 | minimise 0x8 | close 0x20). Openbox keeps its own
    // maximise for resizable windows whatever the hints say; other managers drop it.
    const auto motif = run_pumping({"xprop", "-id", xid("widget"), "_MOTIF_WM_HINTS"}).out;
    EXPECT_NE(motif.find("= 0x1, 0x2e,"), std::string::npos) << motif;
    screenshot("windows-widget.png");
}

// The widget as the app builds it on X11: no frame of the window manager (the page draws the one
// title bar), yet edges to resize it by, and no maximising even when a client asks for it.
TEST_F(WindowsOnX, AFramelessWidgetKeepsItsResizeEdgesAndIsNeverMaximised) {
    auto widget = shell_context::window_options(shell_context::declared_context().config.windows.front());
    widget.label = "frameless";
    widget.decorations = false;
    ASSERT_TRUE(shell_->windows().create(widget));
    ASSERT_TRUE(pump_until([] { return shell_->page_loaded("frameless"); }));
    pump_for(300);
    const auto id = xid("frameless");
    auto geometry = [&] {
        const auto info = run_pumping({"xwininfo", "-id", id}).out;
        auto number = [&](const std::string & key) {
            const auto at = info.find(key);
            return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
        };
        return std::array<int, 4>{number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"),
                                  number("Height:")};
    };
    // The page keeps its declared 175 × 235; a band of 4 pixels around it takes the presses.
    const auto before = geometry();
    EXPECT_EQ(before[2], 175 + 8);
    EXPECT_EQ(before[3], 235 + 8);
    const auto extents = run_pumping({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}).out;
    EXPECT_NE(extents.find("= 0, 0, 0, 0"), std::string::npos) << extents;

    // Dragging the right edge 60 pixels out widens the window by as much.
    const int edge_x = before[0] + before[2] - 2, mid_y = before[1] + before[3] / 2;
    run_pumping({"xdotool", "mousemove", std::to_string(edge_x), std::to_string(mid_y), "mousedown", "1"});
    // The window manager takes the drag over once it holds the pointer, which on a loaded machine can
    // be after the first moves: keep moving near the end point until the edge follows.
    int nudge = 0;
    const bool widened = pump_until([&] {
        run_pumping({"xdotool", "mousemove", "--sync", std::to_string(edge_x + 60 - nudge++ % 2), std::to_string(mid_y)});
        return geometry()[2] >= before[2] + 50;
    });
    run_pumping({"xdotool", "mouseup", "1"});
    EXPECT_TRUE(widened) << geometry()[2];

    // A client's request to maximise (as a pager or a key binding sends it) is undone.
    Display * dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = std::stoul(id);
    e.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    e.xclient.data.l[2] = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    e.xclient.data.l[3] = 2;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy);
    XCloseDisplay(dpy);
    pump_for(1000);
    const auto state = run_pumping({"xprop", "-id", id, "_NET_WM_STATE"}).out;
    EXPECT_EQ(state.find("MAXIMIZED"), std::string::npos) << state;
    EXPECT_LE(geometry()[2], 300 + 8);
    ASSERT_TRUE(shell_->windows().destroy("frameless"));
}

TEST_F(WindowsOnX, ConcurrentShowsBuildOneSettingsWindowAndItsCloseHidesIt) {
    auto a = rt_->spawn(windows_->show("settings"));
    auto b = rt_->spawn(windows_->show("settings"));
    EXPECT_TRUE(wait(std::move(a)));
    EXPECT_TRUE(wait(std::move(b)));
    ASSERT_TRUE(pump_until([] { return shell_->page_loaded("settings"); }));
    pump_for(300);
    const auto found = run_pumping({"xdotool", "search", "--name", "^Quorvel (Settings|设置)$"}).out;
    EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 1) << found;
    EXPECT_EQ(focused(), xid("settings"));
    screenshot("windows-settings.png");

    // The window manager's close (Alt+F4 through XTest) only hides it; the same window comes back.
    ASSERT_TRUE(pump_until([] { return active() == xid("settings"); })) << active();
    ASSERT_EQ(run_pumping({"xdotool", "key", "alt+F4"}).code, 0);
    ASSERT_TRUE(pump_until([] { return shell_->windows().is_visible("settings") == false; }));
    EXPECT_TRUE(shell_->windows().exists("settings"));
    const auto before = xid("settings");
    EXPECT_TRUE(wait(rt_->spawn(windows_->show("settings"))));
    EXPECT_TRUE(pump_until([] { return shell_->windows().is_visible("settings") == true; }));
    EXPECT_EQ(xid("settings"), before);

    // Hidden while in full screen: it leaves full screen first, then goes.
    ASSERT_TRUE(shell_->windows().set_fullscreen("settings", true));
    ASSERT_TRUE(pump_until([] { return shell_->windows().is_fullscreen("settings") == true; }));
    ASSERT_TRUE(windows_->close_settings());
    ASSERT_TRUE(pump_until([] { return shell_->windows().is_visible("settings") == false; }));
    EXPECT_EQ(shell_->windows().is_fullscreen("settings"), false);
    EXPECT_FALSE(windows_->hide_pending());
}

TEST_F(WindowsOnX, RecordingPanelLeavesTheFocusOnTheEntry) {
    GtkWidget * win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget * entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(win), entry);
    gtk_window_set_title(GTK_WINDOW(win), "typing here");
    gtk_window_set_default_size(GTK_WINDOW(win), 480, 140);
    gtk_window_move(GTK_WINDOW(win), 360, 420);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    gtk_widget_grab_focus(entry);
    const auto entry_xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(win)));
    ASSERT_TRUE(pump_until([&] { return focused() == entry_xid; }));

    window::ShellRecordingPanel panel(*shell_);
    auto built = std::async(std::launch::async, [&] { return panel.ensure(); });
    ASSERT_TRUE(wait(std::move(built)));
    ASSERT_TRUE(panel.set_size({260, 36}));
    ASSERT_TRUE(panel.set_position({420, 380}));
    ASSERT_TRUE(panel.show());
    ASSERT_TRUE(pump_until([] { return shell_->windows().is_visible("floating_ball") == true; }));
    ASSERT_TRUE(pump_until([] { return shell_->page_loaded("floating_ball"); }));
    const auto props = managed_props("floating_ball");
    EXPECT_EQ(focused(), entry_xid);
    EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << "every workspace: " << props;
    screenshot("windows-floating-panel.png");

    // A click on the panel reaches it, and still the entry keeps the keyboard.
    run_pumping({"xdotool", "mousemove", "440", "395", "click", "1"});
    pump_for(300);
    EXPECT_EQ(focused(), entry_xid);
    ASSERT_TRUE(panel.hide());
    ASSERT_TRUE(pump_until([] { return shell_->windows().is_visible("floating_ball") == false; }));
    // Shown again for the next recording: still on every workspace, still titled for pagers.
    ASSERT_TRUE(panel.show());
    ASSERT_TRUE(pump_until([] { return shell_->windows().is_visible("floating_ball") == true; }));
    const auto again = managed_props("floating_ball");
    EXPECT_NE(again.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << again;
    // Titled in the language of the process's locale.
    EXPECT_TRUE(again.find("_NET_WM_NAME(UTF8_STRING) = \"Quorvel Recording\"") != std::string::npos ||
                again.find("_NET_WM_NAME(UTF8_STRING) = \"Quorvel 录音中\"") != std::string::npos)
        << again;
    EXPECT_NE(again.find("_NET_WM_STATE_ABOVE"), std::string::npos) << again;
    EXPECT_EQ(focused(), entry_xid);
    ASSERT_TRUE(panel.hide());
    gtk_widget_destroy(win);
}

TEST_F(WindowsOnX, MenuAcceleratorOpensSettingsOnItsTab) {
    menu_setup::MenuService menus({.shell = *shell_, .runtime = *rt_, .windows = *windows_, .sleep = {}});
    ASSERT_TRUE(menus.setup_app_menu("Quorvel"));
    if (shell_->windows().exists("settings")) {
        ASSERT_TRUE(windows_->hide("settings"));
        ASSERT_TRUE(pump_until([] { return shell_->windows().is_visible("settings") == false; }));
    }
    // Ctrl+, in an app window that has the keyboard: the settings window comes up with the focus.
    EXPECT_TRUE(wait(rt_->spawn(windows_->show("onboarding"))));
    ASSERT_TRUE(pump_until([] { return shell_->page_loaded("onboarding") && focused() == xid("onboarding"); }));
    ASSERT_EQ(run_pumping({"xdotool", "key", "ctrl+comma"}).code, 0);
    EXPECT_TRUE(pump_until([] { return shell_->windows().is_visible("settings") == true; }));
    EXPECT_TRUE(pump_until([] { return focused() == xid("settings"); }));
    screenshot("windows-settings-from-menu.png");
}

}  // namespace
