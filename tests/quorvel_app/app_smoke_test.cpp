// The real quorvel program on a private X desktop with a fresh home: it creates its data and log
// directories, shows the widget (whose close only hides it), hands a second launch over to the
// settings window and quits from the tray menu's quit item, clicked the way a tray host clicks it
// (over D-Bus).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>

#include "../platform_shell/x_session.h"

#include <nlohmann/json.hpp>

#include "model_store/catalog.h"
#include "stand_in_models.h"
#include "test_scratch.h"
#include "eventually.h"

extern char ** environ;

using quorvel::test::eventually;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::test::run_program;

std::string slurp(const fs::path & p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The window manager's frame around a window: none means the page's title bar is the only one.
std::string frame_extents(const std::string & xid) {
    return run_program({"xprop", "-id", xid, "_NET_FRAME_EXTENTS"}).out;
}

bool window_visible(const std::string & title_regex) {
    return run_program({"xdotool", "search", "--onlyvisible", "--name", title_regex}).code == 0;
}

// Screenshot of the whole screen; true once a page paints more than a sliver of the black root
// (the embedded page is the built front end or the built-in one, so no colour of either is assumed).
bool screenshot_shows_page(const fs::path & file) {
    if (run_program({"import", "-window", "root", file.string()}).code != 0) return false;
    auto r = run_program({"convert", file.string(), "-threshold", "10%", "-format", "%[fx:mean]", "info:"});
    return r.code == 0 && std::strtod(r.out.c_str(), nullptr) > 0.02;
}

// The tray's exported menu: its owner on the session bus and the id of the item labelled `label`.
std::optional<std::pair<std::string, std::string>> find_tray_item(const std::string & label) {
    const std::string path = "/org/ayatana/NotificationItem/Quorvel/Menu";
    auto names = run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
    const std::regex unique(R"(':1\.[0-9]+')");
    for (std::sregex_iterator it(names.out.begin(), names.out.end(), unique), end; it != end; ++it) {
        const auto name = it->str().substr(1, it->str().size() - 2);
        auto layout = run_program({"gdbus", "call", "--session", "--dest", name, "--object-path", path, "--method",
                                   "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[\"label\"]"});
        if (layout.code != 0) continue;
        std::smatch m;
        if (std::regex_search(layout.out, m, std::regex(R"(\(([0-9]+), \{'label': <')" + label + "'>\\}")))
            return std::make_pair(name, m[1].str());
    }
    return std::nullopt;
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

class QuorvelApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_.ok()) << session_.error();
        root_ = quorvel::test::scratch_dir("app");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + (root_ / "no-sound-server").string()).c_str(), 1);
        // The widget's silent update check stays on this machine (nothing listens there).
        setenv("QUORVEL_UPDATE_ENDPOINT", "https://127.0.0.1:9/update.json", 1);
        for (const char * v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
        data_ = root_ / "home/.local/share/Quorvel";
        // The default model is "present" (sparse files of the catalogue sizes), so start-up never
        // tries the model hub: no test leaves this machine.
        for (const auto * spec : quorvel::model_store::builtin_catalog().required_models(quorvel::transcribe::AsrModelType::ParaformerChinese))
            for (const auto & f : spec->files) {
                const auto path = data_ / "models" / spec->dir_name / f.path;
                fs::create_directories(path.parent_path());
                std::ofstream(path, std::ios::binary).close();
                fs::resize_file(path, f.size);
            }
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void start() {
        const auto out = root_ / "quorvel.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char * argv[] = {const_cast<char *>(QUORVEL_APP_BIN), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // The exit code once the process ended within the limit, else none.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        int status = 0;
        const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return std::nullopt;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string log() const { return slurp(data_ / "logs/Quorvel.log"); }

    // Serves a copy of the built front end (ui/dist) in development mode, with `probe` loaded
    // beside the pages of index.html. False when this build has no front end.
    bool serve_front_end_with(const fs::path & probe) {
        if (std::string_view(QUORVEL_UI_DIST).empty()) return false;
        const fs::path dist = QUORVEL_UI_DIST;
        EXPECT_TRUE(fs::is_regular_file(dist / "index.html")) << "front end not built: " << dist;
        const auto dev = root_ / "ui-dev";
        fs::copy(dist, dev, fs::copy_options::recursive);
        fs::copy_file(probe, dev / "quorvel-probe.js");
        auto index = slurp(dev / "index.html");
        const auto head_end = index.find("</head>");
        EXPECT_NE(head_end, std::string::npos);
        index.insert(head_end, "<script type=\"module\" src=\"/quorvel-probe.js\"></script>\n");
        std::ofstream(dev / "index.html", std::ios::trunc) << index;
        setenv("QUORVEL_DEV_UI_DIR", dev.c_str(), 1);
        return true;
    }
    // The probe's findings once it has put them on the clipboard.
    nlohmann::json probe_report(std::string_view probe, std::chrono::milliseconds limit = 120s) {
        nlohmann::json found;
        const bool seen = eventually([&] {
            auto r = run_program({"xclip", "-selection", "clipboard", "-o"});
            found = nlohmann::json::parse(r.out, nullptr, false);
            return found.is_object() && found.value("probe", "") == probe;
        }, limit);
        EXPECT_TRUE(seen) << probe << ": " << log();
        return found;
    }

    // Clicks the tray menu's item `label` the way a tray host does (over D-Bus).
    bool tray_click(const std::string & label) {
        std::optional<std::pair<std::string, std::string>> item;
        EXPECT_TRUE(eventually([&] { return (item = find_tray_item(label)).has_value(); })) << "no tray item " << label;
        if (!item) return false;
        return run_program({"gdbus", "call", "--session", "--dest", item->first, "--object-path",
                            "/org/ayatana/NotificationItem/Quorvel/Menu", "--method", "com.canonical.dbusmenu.Event", "--",
                            item->second, "clicked", "<int32 0>", "0"})
                   .code == 0;
    }

    quorvel::test::XSession session_;
    fs::path root_, data_;
    pid_t pid_ = -1;
};

TEST_F(QuorvelApp, StartsShowsTheWidgetHandsOverASecondLaunchAndQuitsFromTheTray) {
    start();
    ASSERT_TRUE(eventually([&] { return log().find("[quorvel_lib::app_setup][INFO] 应用版本: ") != std::string::npos; }))
        << slurp(root_ / "quorvel.out");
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
    EXPECT_TRUE(eventually([] { return window_visible("^settings$"); }));
    EXPECT_TRUE(eventually([&] { return log().find("[quorvel_lib][INFO] 检测到应用已在运行，将显示现有窗口") != std::string::npos; }));
    const auto settings_shot = fs::path(QUORVEL_TEST_TMP) / "quorvel-settings.png";
    EXPECT_TRUE(eventually([&] { return screenshot_shows_page(settings_shot); })) << settings_shot;
    const auto text = log();
    EXPECT_EQ(text.find("应用启动"), text.rfind("应用启动")) << "the second launch started an instance of its own";

    std::optional<std::pair<std::string, std::string>> quit;
    ASSERT_TRUE(eventually([&] { return (quit = find_tray_item("退出")).has_value(); })) << "no tray menu on the bus";
    auto click = run_program({"gdbus", "call", "--session", "--dest", quit->first, "--object-path",
                              "/org/ayatana/NotificationItem/Quorvel/Menu", "--method",
                              "com.canonical.dbusmenu.Event", "--", quit->second, "clicked", "<int32 0>", "0"});
    ASSERT_EQ(click.code, 0) << click.out;
    EXPECT_EQ(wait_exit(60s), std::optional<int>(0)) << slurp(root_ / "quorvel.out");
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
        << slurp(root_ / "quorvel.out");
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

    // Ready, the widget hides itself; the tray brings it back. The window: no frame of the window
    // manager, mostly the white panel, with dark text and icons on it (the web view may paint its
    // first frames blank).
    // The report can come before the hide: wait for it, or the hide would follow the tray's show.
    ASSERT_TRUE(eventually([] { return !window_visible("^Quorvel$"); }));
    ASSERT_TRUE(tray_click("主窗口"));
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
    unsetenv("QUORVEL_DEV_UI_DIR");
}

// The real onboarding and settings pages: the guide opened from the tray completes onboarding
// when skipped; the settings window opened by a second launch follows the tray to the system page,
// where a switch writes the settings through the real bridge; its close button hides it and a
// second launch brings it back.
TEST_F(QuorvelApp, OnboardingAndSettingsPagesWorkThroughTheRealBridge) {
    ASSERT_TRUE(serve_front_end_with(QUORVEL_PAGES_PROBE)) << "this build has no front end: scripts/setup installs node and npm";
    const auto ui_settings = data_ / "ui_settings.json";
    auto window_id = [](const std::string & title) {
        const auto ids = run_program({"xdotool", "search", "--onlyvisible", "--name", title}).out;
        return ids.substr(0, ids.find('\n'));
    };
    // A screenshot of the window titled `title`: mostly light, with text and controls on it.
    auto window_shot = [&](const std::string & title, const std::string & name) {
        const auto shot = fs::path(QUORVEL_TEST_TMP) / name;
        auto measure = [&](const char * fx) {
            auto r = run_program({"convert", shot.string(), "-colorspace", "gray", "-format", fx, "info:"});
            return std::strtod(r.out.c_str(), nullptr);
        };
        return eventually([&] {
            const auto xid = window_id(title);
            return !xid.empty() && run_program({"import", "-window", xid, shot.string()}).code == 0 &&
                   measure("%[fx:mean]") > 0.7 && measure("%[fx:standard_deviation]") > 0.05;
        });
    };
    // F9 to the window (it takes the keyboard first) lets the probe go on.
    auto let_probe_go_on = [&](const std::string & title) {
        const auto xid = window_id(title);
        EXPECT_EQ(run_program({"xdotool", "windowactivate", "--sync", xid}).code, 0);
        EXPECT_EQ(run_program({"xdotool", "key", "--clearmodifiers", "F9"}).code, 0);
    };

    start();
    ASSERT_TRUE(eventually([&] { return log().find("[前端] 开发模式：从目录加载页面") != std::string::npos; }))
        << slurp(root_ / "quorvel.out");
    ASSERT_TRUE(eventually([] { return window_visible("^Quorvel$"); }));
    ASSERT_FALSE(fs::exists(ui_settings));

    // The guide from the tray; its skip button completes onboarding and hides the window.
    const std::string tour_title = "^欢迎使用 Quorvel$";
    ASSERT_TRUE(tray_click("使用引导"));
    ASSERT_TRUE(eventually([&] { return window_visible(tour_title); }));
    auto tour = probe_report("quorvel-onboarding");
    ASSERT_TRUE(tour.is_object());
    EXPECT_EQ(tour["label"], "onboarding");
    EXPECT_EQ(tour["step"], true) << tour.dump();
    EXPECT_EQ(tour["title"], "欢迎使用 Quorvel") << tour.dump();
    EXPECT_EQ(tour["iconFont"], true) << tour.dump();
    EXPECT_TRUE(window_shot(tour_title, "quorvel-ui-onboarding.png"));
    let_probe_go_on(tour_title);
    EXPECT_TRUE(eventually([&] { return !window_visible(tour_title); }));
    EXPECT_TRUE(eventually([&] { return fs::exists(ui_settings); })) << log();
    EXPECT_NE(log().find("[引导] 已创建 ui_settings.json"), std::string::npos);

    // A second launch shows the settings window on its first page; the tray steers it.
    EXPECT_EQ(run_program({QUORVEL_APP_BIN}).code, 0);
    ASSERT_TRUE(eventually([] { return window_visible("^settings$"); }));
    auto ready = probe_report("quorvel-settings-ready");
    ASSERT_TRUE(ready.is_object());
    EXPECT_EQ(ready["page"], "dictionary") << ready.dump();
    ASSERT_TRUE(tray_click("设置"));
    auto settings = probe_report("quorvel-settings");
    ASSERT_TRUE(settings.is_object());
    EXPECT_FALSE(settings.contains("error")) << settings.dump();
    EXPECT_EQ(settings["page"], "system") << settings.dump();
    EXPECT_EQ(settings["navLabel"], settings.value("language", "").starts_with("zh") ? "通用" : "General") << settings.dump();
    EXPECT_TRUE(window_shot("^settings$", "quorvel-ui-settings.png"));
    EXPECT_NE(frame_extents(window_id("^settings$")).find("= 0, 0, 0, 0"), std::string::npos)
        << frame_extents(window_id("^settings$"));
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
    let_probe_go_on("^settings$");
    EXPECT_TRUE(eventually([] { return !window_visible("^settings$"); }));
    EXPECT_EQ(run_program({QUORVEL_APP_BIN}).code, 0);
    EXPECT_TRUE(eventually([] { return window_visible("^settings$"); }));
    EXPECT_TRUE(window_shot("^settings$", "quorvel-ui-settings-again.png"));
    unsetenv("QUORVEL_DEV_UI_DIR");
}

}  // namespace
