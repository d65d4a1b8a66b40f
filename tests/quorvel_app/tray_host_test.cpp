// Tray hosts in the real program on the private desktop. Without one, the widget's close sends it
// to the taskbar, a second launch brings it back and the settings window offers the tray's own
// items; with one that goes away while the widget is hidden to it (an XEmbed tray: tint2; a
// StatusNotifier watcher: a stand-in on the session bus), the widget comes back and the pages hear
// it. Screenshots land in test-tmp.
#include "app_fixture.h"
#include "model_store/catalog.h"

// After gtest: Xlib's None macro would rename gtest's own None type.
#include <X11/Xlib.h>

namespace {

using namespace quorvel::test;

// _NET_CLOSE_WINDOW to the root window, as a taskbar or pager asks for a close.
bool ask_window_manager_to_close(const std::string & xid) {
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = std::stoul(xid);
    e.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;
    const bool sent = XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XCloseDisplay(dpy);
    return sent;
}

// The widget's X window, visible or not: the tray icon a tray host embeds carries the same name,
// so it is the one of the widget's size. Empty when there is none.
std::string widget_window() {
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) return {};
    std::string found;
    std::istringstream ids(run_program({"xdotool", "search", "--name", "^Quorvel$"}).out);
    for (std::string id; !found.size() && std::getline(ids, id);) {
        XWindowAttributes a{};
        if (!id.empty() && XGetWindowAttributes(dpy, std::stoul(id), &a) && a.width >= 150) found = id;
    }
    XCloseDisplay(dpy);
    return found;
}

bool viewable(const std::string & xid) {
    if (xid.empty()) return false;
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    XWindowAttributes a{};
    const bool shown = XGetWindowAttributes(dpy, std::stoul(xid), &a) && a.map_state == IsViewable;
    XCloseDisplay(dpy);
    return shown;
}

bool xembed_tray_present() {
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const auto name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
    const bool owned = XGetSelectionOwner(dpy, XInternAtom(dpy, name.c_str(), False)) != None;
    XCloseDisplay(dpy);
    return owned;
}

bool watcher_present() {
    return run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                        "org.kde.StatusNotifierWatcher"})
               .out.find("true") != std::string::npos;
}

class TrayHosts : public DesktopApp {
protected:
    void SetUp() override {
        DesktopApp::SetUp();
        // The default model "present" (sparse files of the catalogue's sizes): start-up asks no hub.
        for (const auto * spec : quorvel::model_store::builtin_catalog().required_models(quorvel::asr_model_type::AsrModelType::ParaformerChinese))
            for (const auto & f : spec->files) {
                const auto path = data_ / "models" / spec->dir_name / f.path;
                fs::create_directories(path.parent_path());
                std::ofstream(path, std::ios::binary).close();
                fs::resize_file(path, f.size);
            }
    }
    void TearDown() override {
        stop_host();
        DesktopApp::TearDown();
    }
    // A tray host of the desktop, its output in the scratch folder.
    void start_host(const std::vector<std::string> & argv) {
        const auto out = root_ / "tray-host.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char *> args;
        for (const auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&host_, args[0], &fa, nullptr, args.data(), environ), 0) << argv[0];
        posix_spawn_file_actions_destroy(&fa);
    }
    void stop_host() {
        if (host_ <= 0) return;
        kill(host_, SIGTERM);
        waitpid(host_, nullptr, 0);
        host_ = -1;
    }
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        int status = 0;
        const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return std::nullopt;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A tray host shows the icon; the widget closed to it hides; the host goes; the widget is back.
    void widget_comes_back_when_the_host_goes(const std::string & shot) {
        ASSERT_TRUE(serve_front_end_with(QUORVEL_TRAY_PROBE, {{"__EXPECT_TRAY__", "true"}}))
            << "this build has no front end: scripts/setup installs node and npm";
        start();
        std::string widget;
        ASSERT_TRUE(eventually([&] { return viewable(widget = widget_window()); })) << output();
        EXPECT_EQ(step("widget-ready")["available"], true) << log();
        ASSERT_TRUE(ask_window_manager_to_close(widget));
        ASSERT_TRUE(eventually([&] { return !viewable(widget); }));
        EXPECT_EQ(x_property(widget, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos)
            << "with a tray the close hides, it does not minimise";

        stop_host();
        EXPECT_TRUE(eventually([&] { return viewable(widget); }, 20s)) << log();
        const auto text = log();
        EXPECT_NE(text.find("[托盘] 托盘宿主已消失"), std::string::npos) << text;
        EXPECT_NE(text.find("[窗口] 托盘宿主已消失，重新显示 widget"), std::string::npos) << text;
        auto heard = step("heard");
        ASSERT_TRUE(heard["heard"].is_array()) << heard.dump();
        ASSERT_FALSE(heard["heard"].empty()) << heard.dump();
        EXPECT_EQ(heard["heard"].back(), (nlohmann::json{{"available", false}})) << heard.dump();
        EXPECT_TRUE(window_shot("^Quorvel$", shot));
    }

    pid_t host_ = -1;
};

TEST_F(TrayHosts, WithoutATrayHostCloseMinimisesASecondLaunchBringsTheWidgetBackAndTheWindowsOfferQuit) {
    ASSERT_TRUE(serve_front_end_with(QUORVEL_TRAY_PROBE, {{"__EXPECT_TRAY__", "false"}}))
        << "this build has no front end: scripts/setup installs node and npm";
    start();
    ASSERT_TRUE(eventually([] { return window_visible("^Quorvel$"); })) << output();
    EXPECT_EQ(step("widget-ready")["available"], false) << log();
    const auto widget = window_id("^Quorvel$");

    // The page's own close button: to the taskbar, where the user finds it again.
    step("close");
    EXPECT_TRUE(eventually([&] { return x_property(widget, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; }))
        << x_property(widget, "_NET_WM_STATE");
    EXPECT_EQ(x_property(widget, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos)
        << x_property(widget, "_NET_WM_STATE");

    // A second launch hands over and brings the widget back beside the settings window.
    auto second = run_program({QUORVEL_APP_BIN});
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_TRUE(eventually([&] { return x_property(widget, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") == std::string::npos; }))
        << x_property(widget, "_NET_WM_STATE");
    EXPECT_TRUE(eventually([] { return window_visible("^Quorvel$"); }));
    EXPECT_TRUE(window_shot("^Quorvel$", "tray-none-widget-back.png"));
    ASSERT_TRUE(eventually([] { return window_visible(kSettingsTitle); })) << log();

    // The tray's own items, which nothing else would offer here.
    auto actions = step("app-actions");
    EXPECT_EQ(actions["labels"], (nlohmann::json{"User Guide", "Restart", "Quit"})) << actions.dump();
    EXPECT_TRUE(window_shot(kSettingsTitle, "tray-none-settings-app-actions.png"));
    set_clipboard("go:quit");
    EXPECT_EQ(wait_exit(60s), std::optional<int>(0)) << output();
    EXPECT_NE(log().find("[退出] 应用已退出 code=0"), std::string::npos);
}

TEST_F(TrayHosts, AnXEmbedTrayThatGoesAwayBringsTheHiddenWidgetBack) {
    const auto config = root_ / "tint2rc";
    std::ofstream(config) << "panel_items = S\npanel_position = bottom center horizontal\npanel_size = 100% 30\n"
                             "systray_padding = 2 2 2\nsystray_icon_size = 22\n";
    start_host({"tint2", "-c", config.string()});
    ASSERT_TRUE(eventually([] { return xembed_tray_present(); }, 20s)) << slurp(root_ / "tray-host.out");
    widget_comes_back_when_the_host_goes("tray-xembed-widget-back.png");
}

TEST_F(TrayHosts, AStatusNotifierWatcherThatGoesAwayBringsTheHiddenWidgetBack) {
    start_host({QUORVEL_SNI_WATCHER_STUB});
    ASSERT_TRUE(eventually([] { return watcher_present(); }, 20s)) << slurp(root_ / "tray-host.out");
    widget_comes_back_when_the_host_goes("tray-sni-widget-back.png");
}

}  // namespace
