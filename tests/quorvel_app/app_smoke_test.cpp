// The real quorvel program on a private X desktop with a fresh home: it creates its data and log
// directories, shows the widget (whose close only hides it), hands a second launch over to the
// settings window and quits from the tray menu's quit item, clicked the way a tray host clicks it
// (over D-Bus).
#include "app_fixture.h"
#include "model_store/catalog.h"
#include "stand_in_models.h"

#include <X11/Xlib.h>

namespace {

using namespace quorvel::test;

// The window manager's frame around a window: none means the page's title bar is the only one.
std::string frame_extents(const std::string & xid) { return x_property(xid, "_NET_FRAME_EXTENTS"); }

// Screenshot of the whole screen; true once a page paints more than a sliver of the black root
// (the embedded page is the built front end or the built-in one, so no colour of either is assumed).
bool screenshot_shows_page(const fs::path & file) {
    if (run_program({"import", "-window", "root", file.string()}).code != 0) return false;
    auto r = run_program({"convert", file.string(), "-threshold", "10%", "-format", "%[fx:mean]", "info:"});
    return r.code == 0 && std::strtod(r.out.c_str(), nullptr) > 0.02;
}

// _NET_CLOSE_WINDOW to the root window: the window manager turns it into the window's close request.
bool ask_window_manager_to_close(unsigned long window) {
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager or taskbar
    const bool sent = XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy);
    XCloseDisplay(dpy);
    return sent;
}

class QuorvelApp : public DesktopApp {
protected:
    void SetUp() override {
        DesktopApp::SetUp();
        // The default model is "present" (sparse files of the catalogue sizes), so start-up never
        // tries the model hub: no test leaves this machine.
        for (const auto * spec : quorvel::model_store::builtin_catalog().required_models(quorvel::asr_model_type::AsrModelType::ParaformerChinese))
            for (const auto & f : spec->files) {
                const auto path = data_ / "models" / spec->dir_name / f.path;
                fs::create_directories(path.parent_path());
                std::ofstream(path, std::ios::binary).close();
                fs::resize_file(path, f.size);
            }
    }
    // The exit code once the process ended within the limit, else none.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        int status = 0;
        const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return std::nullopt;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(QuorvelApp, StartsShowsTheWidgetHandsOverASecondLaunchAndQuitsFromTheTray) {
    start();
    ASSERT_TRUE(eventually([&] { return log().find("[quorvel_lib::app_setup][INFO] 应用版本: ") != std::string::npos; }))
        << output();
    EXPECT_TRUE(fs::is_directory(data_));
    EXPECT_TRUE(fs::is_regular_file(data_ / "logs/Quorvel.log"));
    ASSERT_TRUE(eventually([] { return window_visible("^Quorvel$"); }));
    const auto widget_shot = fs::path(QUORVEL_TEST_TMP) / "quorvel-widget.png";
    EXPECT_TRUE(eventually([&] { return screenshot_shows_page(widget_shot); })) << widget_shot;

    // Closing the widget through the window manager only hides it. The widget never takes the
    // keyboard, so the close is asked of the window manager the way a taskbar or pager asks it.
    auto found = run_program({"xdotool", "search", "--onlyvisible", "--name", "^Quorvel$"});
    ASSERT_EQ(found.code, 0);
    ASSERT_TRUE(ask_window_manager_to_close(std::stoul(found.out)));
    EXPECT_TRUE(eventually([] { return !window_visible("^Quorvel$"); }));
    EXPECT_EQ(run_program({"xdotool", "search", "--name", "^Quorvel$"}).code, 0) << "the widget window was destroyed";

    // A second launch hands over and ends; the running instance shows its settings window.
    auto second = run_program({QUORVEL_APP_BIN});
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_TRUE(eventually([] { return window_visible(kSettingsTitle); }));
    EXPECT_TRUE(eventually([&] { return log().find("[quorvel_lib][INFO] 检测到应用已在运行，将显示现有窗口") != std::string::npos; }));
    const auto settings_shot = fs::path(QUORVEL_TEST_TMP) / "quorvel-settings.png";
    EXPECT_TRUE(eventually([&] { return screenshot_shows_page(settings_shot); })) << settings_shot;
    const auto text = log();
    EXPECT_EQ(text.find("应用启动"), text.rfind("应用启动")) << "the second launch started an instance of its own";

    ASSERT_TRUE(tray_click("Quit"));
    EXPECT_EQ(wait_exit(60s), std::optional<int>(0)) << output();
    EXPECT_NE(log().find("[quorvel_lib][INFO] [退出] 应用已退出 code=0"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "run/Quorvel.sock"));
}

// The built front end (ui/dist) served to the real program in development mode, with a probe
// script beside the widget page: the page reaches the native core through the real bridge. With
// the stand-in models the engine gets ready, and the widget names the configured hotkey in its
// one title bar's window (the window manager draws no frame around it).
TEST_F(QuorvelApp, WidgetPageTalksToTheCoreThroughTheRealBridge) {
    ASSERT_TRUE(serve_front_end_with(QUORVEL_UI_PROBE)) << "this build has no front end: scripts/setup installs node and npm";
    quorvel::test::lay_dictation_models(DICTATION_MODELS_DIR, data_ / "models");
    std::ofstream(data_ / "ui_settings.json") << R"({"recording_hotkey": "shift+control+KeyK"})";

    start();
    ASSERT_TRUE(eventually([&] { return log().find("[前端] 开发模式：从目录加载页面") != std::string::npos; }))
        << output();
    ASSERT_TRUE(eventually([] { return window_visible("^Quorvel$"); }));

    // It waits for the models to load; the limit stays below ctest's, so a hang is reported here.
    auto found = probe_report("quorvel-ui", 420s);
    ASSERT_TRUE(found.is_object());
    EXPECT_EQ(found["label"], "widget");
    EXPECT_FALSE(found.contains("error")) << found.dump();
    // A command's answer and the event that a setting command sends to every window.
    EXPECT_TRUE(found["floatingBallEnabled"].is_boolean()) << found.dump();
    ASSERT_TRUE(found["event"].is_object()) << found.dump();
    EXPECT_TRUE(found["event"]["snapshot_version"].is_number_unsigned()) << found.dump();
    EXPECT_EQ(found["event"]["preference"]["floating_ball_enabled"], found["floatingBallEnabled"]);
    // The real widget view, its texts and its icon font.
    EXPECT_EQ(found["widget"], true);
    // The page speaks the browser's language, English unless it is Chinese.
    EXPECT_EQ(found["title"], found.value("language", "").starts_with("zh") ? "语音输入" : "Voice Input") << found.dump();
    EXPECT_NE(found.value("status", "").find("Shift+Ctrl+K"), std::string::npos) << found.dump();
    EXPECT_EQ(found["titleBars"], 1) << found.dump();
    EXPECT_EQ(found["iconFont"], true);

    // Ready: this desktop has no tray host, so the widget stays on screen (nothing else would lead
    // back to it); the tray's item shows it all the same. The window: no frame of the window
    // manager, mostly the white panel, with dark text and icons on it (the web view may paint its
    // first frames blank).
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(window_visible("^Quorvel$")) << "the widget hid itself without a tray to bring it back";
    ASSERT_TRUE(tray_click("Main Window"));
    ASSERT_TRUE(eventually([] { return window_visible("^Quorvel$"); }));
    const auto ids = run_program({"xdotool", "search", "--onlyvisible", "--name", "^Quorvel$"}).out;
    const auto xid = ids.substr(0, ids.find('\n'));
    EXPECT_NE(frame_extents(xid).find("= 0, 0, 0, 0"), std::string::npos) << frame_extents(xid);
    const auto shot = fs::path(QUORVEL_TEST_TMP) / "quorvel-ui-widget.png";
    auto measure = [&](const char * fx) {
        auto r = run_program({"convert", shot.string(), "-colorspace", "gray", "-format", fx, "info:"});
        return std::strtod(r.out.c_str(), nullptr);
    };
    EXPECT_TRUE(eventually([&] {
        return run_program({"import", "-window", xid, shot.string()}).code == 0 && measure("%[fx:mean]") > 0.75 &&
               measure("%[fx:standard_deviation]") > 0.05;
    })) << shot;
}

// The real onboarding and settings pages: the guide opened from the tray completes onboarding
// when skipped; the settings window opened by a second launch follows the tray to the system page,
// where a switch writes the settings through the real bridge; its close button hides it and a
// second launch brings it back.
TEST_F(QuorvelApp, OnboardingAndSettingsPagesWorkThroughTheRealBridge) {
    ASSERT_TRUE(serve_front_end_with(QUORVEL_PAGES_PROBE)) << "this build has no front end: scripts/setup installs node and npm";
    const auto ui_settings = data_ / "ui_settings.json";
    // F9 to the window (it takes the keyboard first) lets the probe go on.
    auto let_probe_go_on = [&](const std::string & title) {
        const auto xid = window_id(title);
        EXPECT_EQ(run_program({"xdotool", "windowactivate", "--sync", xid}).code, 0);
        EXPECT_EQ(run_program({"xdotool", "key", "--clearmodifiers", "F9"}).code, 0);
    };

    start();
    ASSERT_TRUE(eventually([&] { return log().find("[前端] 开发模式：从目录加载页面") != std::string::npos; }))
        << output();
    ASSERT_TRUE(eventually([] { return window_visible("^Quorvel$"); }));
    ASSERT_FALSE(fs::exists(ui_settings));

    // The guide from the tray; its skip button completes onboarding and hides the window.
    // This desktop has no Chinese locale: the pages, the tray and the tour's title are English.
    const std::string tour_title = "^Welcome to Quorvel$";
    ASSERT_TRUE(tray_click("User Guide"));
    ASSERT_TRUE(eventually([&] { return window_visible(tour_title); }));
    auto tour = probe_report("quorvel-onboarding");
    ASSERT_TRUE(tour.is_object());
    EXPECT_EQ(tour["label"], "onboarding");
    EXPECT_EQ(tour["step"], true) << tour.dump();
    EXPECT_EQ(tour["title"], "Welcome to Quorvel") << tour.dump();
    EXPECT_EQ(tour["iconFont"], true) << tour.dump();
    EXPECT_TRUE(window_shot(tour_title, "quorvel-ui-onboarding.png"));
    // The welcome step's Tab stops are its two controls, round and round: none the user cannot see.
    EXPECT_EQ(run_program({"xdotool", "windowactivate", "--sync", window_id(tour_title)}).code, 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(run_program({"xdotool", "key", "--clearmodifiers", "Tab"}).code, 0);
        std::this_thread::sleep_for(150ms);
    }
    let_probe_go_on(tour_title);
    auto tabs = probe_report("quorvel-onboarding-tabs");
    ASSERT_TRUE(tabs["stops"].is_array()) << tabs.dump();
    EXPECT_EQ(tabs["stops"].size(), 5u) << "a Tab went out of the page: " << tabs.dump();
    for (const auto & stop : tabs["stops"]) EXPECT_TRUE(stop == "skip" || stop == "start") << tabs.dump();
    EXPECT_TRUE(eventually([&] { return !window_visible(tour_title); }));
    EXPECT_TRUE(eventually([&] { return fs::exists(ui_settings); })) << log();
    EXPECT_NE(log().find("[引导] 已创建 ui_settings.json"), std::string::npos);

    // A second launch shows the settings window on its first page; the tray steers it.
    EXPECT_EQ(run_program({QUORVEL_APP_BIN}).code, 0);
    ASSERT_TRUE(eventually([] { return window_visible(kSettingsTitle); }));
    auto ready = probe_report("quorvel-settings-ready");
    ASSERT_TRUE(ready.is_object());
    EXPECT_EQ(ready["page"], "dictionary") << ready.dump();
    ASSERT_TRUE(tray_click("Settings"));
    auto settings = probe_report("quorvel-settings");
    ASSERT_TRUE(settings.is_object());
    EXPECT_FALSE(settings.contains("error")) << settings.dump();
    EXPECT_EQ(settings["page"], "system") << settings.dump();
    EXPECT_EQ(settings["navLabel"], settings.value("language", "").starts_with("zh") ? "通用" : "General") << settings.dump();
    EXPECT_TRUE(window_shot(kSettingsTitle, "quorvel-ui-settings.png"));
    EXPECT_NE(frame_extents(window_id(kSettingsTitle)).find("= 0, 0, 0, 0"), std::string::npos)
        << frame_extents(window_id(kSettingsTitle));
    // The switch went through the real command into the file and came back in the snapshot.
    ASSERT_TRUE(settings["before"].is_object() && settings["after"].is_object()) << settings.dump();
    const bool shown = settings["after"]["floating"].get<bool>();
    EXPECT_NE(settings["before"]["floating"].get<bool>(), shown) << settings.dump();
    EXPECT_GT(settings["after"]["version"].get<std::uint64_t>(), settings["before"]["version"].get<std::uint64_t>());
    EXPECT_EQ(settings["switchBefore"], settings["before"]["floating"]) << settings.dump();
    EXPECT_EQ(settings["switchAfter"], shown) << settings.dump();
    const auto stored = nlohmann::json::parse(slurp(ui_settings), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << slurp(ui_settings);
    EXPECT_EQ(stored.value("floating_ball_enabled", !shown), shown);

    // The page's close button hides the window; a second launch shows it again.
    let_probe_go_on(kSettingsTitle);
    EXPECT_TRUE(eventually([] { return !window_visible(kSettingsTitle); }));
    EXPECT_EQ(run_program({QUORVEL_APP_BIN}).code, 0);
    EXPECT_TRUE(eventually([] { return window_visible(kSettingsTitle); }));
    EXPECT_TRUE(window_shot(kSettingsTitle, "quorvel-ui-settings-again.png"));
}

}  // namespace
