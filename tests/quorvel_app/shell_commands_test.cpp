// The desktop-integration commands through the dispatcher on the fake shell: windows by label,
// the settings window's close and full-screen rules, the recording panel, the menus and tray,
// permissions, onboarding, log export and the capability on plug-in calls.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "paths/data_dir.h"
#include "app/shell_context.h"
#include "app/windows.h"
#include "harness.h"
#include "menu_setup/menu_setup.h"
#include "permission/permission.h"
#include "window/floating_panel.h"
#include "window/window_specs.h"

namespace quorvel::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The answer of a command that has nothing to return. The failures tested here answer with a text,
// so comparing with this value also shows that the command succeeded.
const json kNull = nullptr;

// The rows follow one rule: the monitor's size divided by its scale, less 48 in each direction, at
// most 1080 x 780 and at least 1 x 1. The minimum size is 820 x 560 but no larger than the window
// itself. For 1024 x 640 that gives 976 x 592, and for 800 x 600 both sizes are 752 x 552.
TEST(Windows, SettingsSizeFollowsThePrimaryMonitor) {
    struct Case {
        const char * what;
        std::optional<platform::shell::Monitor> monitor;
        double w, h, min_w, min_h;
    };
    // An unusable scale, zero or NaN, must give the same sizes as having no monitor. Dividing by
    // it would otherwise carry infinity or NaN into the window size.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"1440 x 900", platform::shell::Monitor{1, 0, 0, 1440, 900}, 1080, 780, 820, 560},
        {"1024 x 640", platform::shell::Monitor{1, 0, 0, 1024, 640}, 976, 592, 820, 560},
        {"800 x 600", platform::shell::Monitor{1, 0, 0, 800, 600}, 752, 552, 752, 552},
        {"1440 x 900 at scale 2", platform::shell::Monitor{2, 0, 0, 2880, 1800}, 1080, 780, 820, 560},
        {"40 x 30", platform::shell::Monitor{1, 0, 0, 40, 30}, 1, 1, 1, 1},
        {"no monitor", std::nullopt, 1080, 780, 820, 560},
        {"scale 0", platform::shell::Monitor{0, 0, 0, 1440, 900}, 1080, 780, 820, 560},
        {"scale NaN", platform::shell::Monitor{nan, 0, 0, 1440, 900}, 1080, 780, 820, 560},
    };
    for (const auto & c : cases) {
        const auto s = window::settings_window_size(c.monitor);
        EXPECT_EQ(s.inner.width, c.w) << c.what;
        EXPECT_EQ(s.inner.height, c.h) << c.what;
        EXPECT_EQ(s.min.width, c.min_w) << c.what;
        EXPECT_EQ(s.min.height, c.min_h) << c.what;
    }
    // Through the command: the window is built with the rule's sizes, once.
    Harness h;
    // A monitor small enough to change the result, so the size seen below must come from the rule:
    // 1024 - 48 = 976 and 640 - 48 = 592.
    h.shell.fake_windows.monitor = platform::shell::Monitor{1, 0, 0, 1024, 640};
    ASSERT_EQ(h.call("show_window", {{"label", "settings"}}).value, kNull);
    const auto w = h.shell.fake_windows.window("settings");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.size.width, 976);
    EXPECT_EQ(w->options.size.height, 592);
    EXPECT_EQ(w->options.title, "Quorvel 设置");
    EXPECT_EQ(w->options.url, "index.html");
    // The smaller monitor would give a width of 752 if the size were worked out again for the open
    // window.
    h.shell.fake_windows.monitor = platform::shell::Monitor{1, 0, 0, 800, 600};
    ASSERT_EQ(h.call("show_window", {{"label", "settings"}}).value, kNull);
    EXPECT_EQ(h.shell.fake_windows.window("settings")->options.size.width, 976) << "an existing window is never resized";
}

// Checking for the window and building it must act as one step, or two of the simultaneous calls
// could each find no window and build one. The rest of the test covers what showing does to the
// focus: the settings and onboarding windows take it, the widget does not.
TEST(Windows, ConcurrentShowsBuildOneSettingsWindowAndShowsFocusByKind) {
    Harness h;
    std::vector<std::future<platform::shell::FakeShell::Answer>> shows;
    // The calls return futures, so all eight are sent before the first answer is awaited.
    for (int i = 0; i < 8; ++i) shows.push_back(h.shell.invoke("show_window", {{"label", "settings"}}));
    for (auto & f : shows) EXPECT_EQ(h.wait(std::move(f)).value, kNull);
    auto settings = h.shell.fake_windows.window("settings");
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->visible && settings->focused);
    EXPECT_EQ(settings->listeners.size(), 1u) << "one window, set up once";
    EXPECT_EQ(h.shell.fake_windows.labels(), std::vector<std::string>{"settings"});

    ASSERT_EQ(h.call("show_window", {{"label", "onboarding"}}).value, kNull);
    const auto onboarding = h.shell.fake_windows.window("onboarding");
    EXPECT_TRUE(onboarding->focused);
    EXPECT_EQ(onboarding->options.title, "欢迎使用 Quorvel");
    EXPECT_EQ(onboarding->options.size.width, 680);
    EXPECT_FALSE(onboarding->options.decorations);
    EXPECT_FALSE(onboarding->options.resizable);

    // The widget is shown and unminimised, and leaves the focus where it was.
    ASSERT_TRUE(h.shell.windows().create(widget_window_options()));
    // Hidden first and minimised next, so that the show below has both states to undo.
    ASSERT_TRUE(h.shell.windows().hide("widget"));
    ASSERT_EQ(h.call("minimize_window", {{"label", "widget"}}).value, kNull);
    EXPECT_FALSE(h.shell.fake_windows.window("widget")->options.skip_taskbar) << "a minimised widget needs its taskbar entry";
    ASSERT_EQ(h.call("show_window", {{"label", "widget"}}).value, kNull);
    auto widget = h.shell.fake_windows.window("widget");
    EXPECT_TRUE(widget->visible);
    EXPECT_FALSE(widget->minimized);
    EXPECT_FALSE(widget->focused);
    // Showing the widget takes away the taskbar entry that minimising gave it.
    EXPECT_TRUE(widget->options.skip_taskbar);

    // Labels are matched exactly, so "Settings" with a capital is refused. The empty label is
    // refused with the same sentence, in which two spaces then stand next to each other.
    for (const char * label : {"main", "Settings", ""}) {
        auto a = h.call("show_window", {{"label", label}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, json(std::string("窗口 ") + label + " 不支持按需创建"));
    }
    // A call without the label argument is an error and does not fall back to some window.
    EXPECT_FALSE(h.call("show_window", json::object()).ok);
    // Without a window, hiding and minimising do nothing and succeed.
    EXPECT_EQ(h.call("hide_window", {{"label", "floating_ball"}}).value, kNull);
    EXPECT_EQ(h.call("minimize_window", {{"label", "nothing"}}).value, kNull);
    // Asking to hide a window must not build it first.
    EXPECT_FALSE(h.shell.windows().exists("floating_ball"));
}

// A close request, the close command and the hide command lead to the same result: the window is
// hidden and kept. Keeping it means the page is still there at the next show and the close
// listener is not added again.
TEST(Windows, ClosingOrHidingSettingsHidesTheSameWindow) {
    Harness h;
    EXPECT_EQ(h.call("close_settings_window").value, kNull);  // nothing to close
    ASSERT_EQ(h.call("show_window", {{"label", "settings"}}).value, kNull);
    EXPECT_TRUE(h.shell.fake_windows.request_close("settings")) << "the close is refused";
    EXPECT_TRUE(h.shell.fake_windows.window("settings")->visible) << "the hide runs on the main thread";
    // The refusal is immediate but the hide is queued, so the window disappears when the queue is
    // run.
    h.shell.fake_main.run_pending();
    EXPECT_FALSE(h.shell.fake_windows.window("settings")->visible);
    ASSERT_EQ(h.call("show_window", {{"label", "settings"}}).value, kNull);
    EXPECT_TRUE(h.shell.fake_windows.window("settings")->visible);
    EXPECT_EQ(h.shell.fake_windows.window("settings")->listeners.size(), 1u) << "the same window came back";
    ASSERT_EQ(h.call("hide_window", {{"label", "settings"}}).value, kNull);
    h.shell.fake_main.run_pending();
    EXPECT_FALSE(h.shell.fake_windows.window("settings")->visible);
}

// A window in full screen is not hidden at once. The hide is remembered as pending and carried out
// when the exit from full screen is reported. A show in between drops the pending hide but lets
// the exit finish.
TEST(Windows, HideInFullScreenWaitsForTheExitAndAShowCancelsIt) {
    Harness h;
    auto & fw = h.shell.fake_windows;
    ASSERT_EQ(h.call("show_window", {{"label", "settings"}}).value, kNull);
    h.shell.fake_main.run_pending();
    // Keeps the exit open until finish_fullscreen_exit is called, so the state in between can be
    // looked at.
    fw.hold_fullscreen_exit = true;
    ASSERT_TRUE(fw.set_fullscreen("settings", true));

    ASSERT_EQ(h.call("hide_window", {{"label", "settings"}}).value, kNull);
    h.shell.fake_main.run_pending();
    EXPECT_TRUE(h.services->windows.hide_pending());
    EXPECT_TRUE(fw.window("settings")->visible) << "still in full screen";
    ASSERT_EQ(h.call("close_settings_window").value, kNull);  // a second hide changes nothing
    h.shell.fake_main.run_pending();
    fw.finish_fullscreen_exit("settings");
    EXPECT_FALSE(fw.window("settings")->visible) << "hidden once it left full screen";
    // The pending mark has to be cleared once used, or a later exit from full screen would hide a
    // window nobody asked to hide.
    EXPECT_FALSE(h.services->windows.hide_pending());

    // Shown again before the exit completes: the window stays.
    ASSERT_EQ(h.call("show_window", {{"label", "settings"}}).value, kNull);
    ASSERT_TRUE(fw.set_fullscreen("settings", true));
    ASSERT_EQ(h.call("hide_window", {{"label", "settings"}}).value, kNull);
    h.shell.fake_main.run_pending();
    // This show arrives while the hide is still pending, and must cancel it before the exit below
    // is reported.
    ASSERT_EQ(h.call("show_window", {{"label", "settings"}}).value, kNull);
    h.shell.fake_main.run_pending();
    fw.finish_fullscreen_exit("settings");
    EXPECT_TRUE(fw.window("settings")->visible);
    // The window did leave full screen: cancelling the hide does not put it back.
    EXPECT_FALSE(fw.window("settings")->fullscreen);
}

// The panel appears while the user works in another window, so it must neither take the focus when
// shown nor be able to receive it. The second half drives the same window through the interface
// that a recording session uses.
TEST(Windows, FloatingPanelIsBuiltOnceAndShownWithoutFocus) {
    Harness h;
    ASSERT_EQ(h.call("show_window", {{"label", "floating_ball"}}).value, kNull);
    h.shell.fake_main.run_pending();  // the show itself is handed on, and not waited for
    auto panel = h.shell.fake_windows.window("floating_ball");
    EXPECT_TRUE(panel->visible);
    EXPECT_FALSE(panel->focused);
    const auto & o = panel->options;
    EXPECT_EQ(o.url, "floating.html");
    EXPECT_EQ(o.title, "Quorvel 录音中");
    EXPECT_EQ(o.size.width, 110);
    EXPECT_EQ(o.size.height, 36);
    EXPECT_FALSE(o.focusable);
    EXPECT_FALSE(o.decorations);
    EXPECT_FALSE(o.resizable);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_TRUE(o.visible_on_all_workspaces);
    EXPECT_TRUE(o.transparent);

    // The session's interface: size, place, show and hide in posting order.
    window::ShellRecordingPanel rp(h.shell);
    // The window already exists here, and ensure must accept it as it is. The single label counted
    // at the end shows that no second one was built.
    ASSERT_TRUE(rp.ensure());
    ASSERT_TRUE(rp.set_size({260, 36}));
    ASSERT_TRUE(rp.set_position({500, 40}));
    ASSERT_TRUE(rp.show());
    ASSERT_TRUE(rp.hide());
    // One run carries out the whole queue. The last request was to hide, so a hidden panel at the
    // end shows that the order was kept: with show and hide swapped it would be visible.
    h.shell.fake_main.run_pending();
    panel = h.shell.fake_windows.window("floating_ball");
    EXPECT_FALSE(panel->visible);
    // The width has changed from the 110 it was built with to the 260 requested above.
    EXPECT_EQ(panel->options.size.width, 260);
    EXPECT_EQ(panel->options.position->x, 500);
    EXPECT_EQ(h.shell.fake_windows.labels().size(), 1u);
}

TEST(Windows, ShowingAMissingPanelIsLoggedNotFailed) {
    Harness h;
    // Success here means that the show was handed to the main thread. The missing window is
    // noticed when the queue runs, too late to return it, so it goes to the log.
    ASSERT_TRUE(window::show_floating_ball(h.shell));
    h.shell.fake_main.run_pending();
    EXPECT_NE(h.log().find("[ERROR] [窗口] 录音面板不可用: 窗口不存在: floating_ball"), std::string::npos);
}

// A stand-in for the run time's timer: records each wait and moves a clock on at once.
struct FakeClock {
    // The length of each wait asked for, in order.
    std::vector<std::chrono::milliseconds> waits;
    // How many tab events had already been sent when each wait began, which places the wait
    // between the two events.
    std::vector<std::size_t> events_at_wait;
    // The sum of the waits, moved on without time passing.
    std::chrono::milliseconds now{0};
};

struct MenuRig {
    // Declared before the menu service, which holds references into it. Members are destroyed in
    // reverse order, so the service goes first.
    Harness h;
    FakeClock clock;
    // A menu service of its own, apart from the one in the harness's services, so that its timer
    // can be replaced. It shares the harness's window service, and both therefore act on the same
    // windows. The timer holds a pointer to the rig, so a rig must stay where it was built.
    menu_setup::MenuService menus{menu_setup::MenuDeps{
        .shell = h.shell,
        .runtime = h.rt,
        .windows = h.services->windows,
        .sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            clock.waits.push_back(d);
            // Counted before returning, so the number covers just what was sent before this wait.
            clock.events_at_wait.push_back(h.shell.emitted("switch-settings-tab").size());
            clock.now += d;
            co_return;
        }}};
    // The widget is created hidden, so that a test can see a click bring it up. The checks are
    // EXPECT because the fatal ASSERT forms cannot be used in a constructor.
    MenuRig() {
        EXPECT_TRUE(h.shell.windows().create(widget_window_options()));
        EXPECT_TRUE(h.shell.windows().hide("widget"));
        EXPECT_TRUE(menus.setup_app_menu("Quorvel"));
        EXPECT_TRUE(menus.setup_tray(shell_context::default_window_icon()));
    }
    // Payloads of the tab events in the order they were sent, so repeated events appear as
    // repeated entries.
    std::vector<json> tabs() const {
        std::vector<json> out;
        for (const auto & e : h.shell.emitted("switch-settings-tab")) out.push_back(e.payload);
        return out;
    }
};

// Titles, ids and shortcuts are compared with fixed values. The ids matter most when a menu is
// edited: clicks are told apart by them, as the table in the next test shows.
TEST(Menus, MenuAndTrayHoldTheirItemsInOrder) {
    MenuRig r;
    const auto & app = r.h.shell.fake_menus.app_menu;
    std::vector<std::string> titles;
    for (const auto & m : app) titles.push_back(m.text);
    EXPECT_EQ(titles, (std::vector<std::string>{"Quorvel", "悬浮窗", "设置", "词典", "编辑", "帮助"}));
    // Asserted before the items are read by index, since a shorter submenu would make those reads
    // go past its end.
    ASSERT_EQ(app[0].submenu.size(), 9u);
    EXPECT_EQ(app[0].submenu[0].predefined, platform::shell::PredefinedItem::About);
    EXPECT_EQ(app[0].submenu[1].id, "open_settings");
    EXPECT_EQ(app[0].submenu[1].text, "设置...");
    EXPECT_EQ(app[0].submenu[1].accelerator, "CmdOrCtrl+,");
    EXPECT_EQ(app[0].submenu[8].predefined, platform::shell::PredefinedItem::Quit);
    EXPECT_EQ(app[1].submenu[0].accelerator, "CmdOrCtrl+Shift+L");
    EXPECT_EQ(app[3].submenu[0].text, "词典配置...");
    EXPECT_EQ(app[4].submenu.size(), 7u);
    EXPECT_EQ(app[5].submenu[1].id, "open_faq");
    std::vector<std::pair<std::string, std::string>> tray;
    for (const auto & i : r.h.shell.fake_menus.tray_menu) {
        tray.emplace_back(i.id, i.text);
        // Tray items carry no shortcut, are enabled, and none is one of the platform's predefined
        // items. Quit here is an ordinary item, handled through its id.
        EXPECT_TRUE(i.accelerator.empty() && i.enabled && !i.predefined);
    }
    EXPECT_EQ(tray, (std::vector<std::pair<std::string, std::string>>{{"tray_show", "主窗口"},
                                                                       {"tray_open_dict", "词典"},
                                                                       {"tray_open_shortcuts", "快捷键"},
                                                                       {"tray_open_settings", "设置"},
                                                                       {"tray_open_guide", "使用引导"},
                                                                       {"tray_restart", "重启"},
                                                                       {"tray_quit", "退出"}}));
}

// Each id is clicked on a fresh rig, and the test checks the effect that is due as well as the
// absence of the others. An unknown id, or the bare prefix "tray_", must do nothing.
TEST(Menus, EachItemDoesItsOneThing) {
    struct Case {
        const char * id;
        const char * widget_or_window;  // the window that ends up visible, or none
        const char * tab;               // the tab sent, or none
        bool quit, restart;
    };
    // Several ids lead to the same place: "open_settings", "open_settings_menu",
    // "tray_open_shortcuts" and "tray_open_settings" all open the settings window on the "system"
    // tab.
    const Case cases[] = {
        {"show", "widget", nullptr, false, false},
        {"tray_show", "widget", nullptr, false, false},
        {"open_settings", "settings", "system", false, false},
        {"open_settings_menu", "settings", "system", false, false},
        {"open_dict", "settings", "dictionary", false, false},
        {"open_faq", "settings", "faq", false, false},
        {"tray_open_dict", "settings", "dictionary", false, false},
        {"tray_open_shortcuts", "settings", "system", false, false},
        {"tray_open_settings", "settings", "system", false, false},
        {"open_guide", "onboarding", nullptr, false, false},
        {"tray_open_guide", "onboarding", nullptr, false, false},
        {"tray_quit", nullptr, nullptr, true, false},
        {"tray_restart", nullptr, nullptr, false, true},
        {"unknown", nullptr, nullptr, false, false},
        {"tray_", nullptr, nullptr, false, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.id);
        // A new rig for each id keeps windows, events and the exit code of one row out of the
        // next.
        MenuRig r;
        r.h.shell.fake_menus.click(c.id);
        if (c.widget_or_window) {
            ASSERT_TRUE(eventually([&] {
                r.h.shell.fake_main.run_pending();
                auto w = r.h.shell.fake_windows.window(c.widget_or_window);
                return w && w->visible;
            }));
        }
        if (c.tab) {
            // Both events are awaited, because the exact comparison further down would fail if it
            // ran between the first and the second.
            ASSERT_TRUE(eventually([&] { return r.tabs().size() == 2; }));
        }
        // That something does not happen cannot be polled for, so an unwanted effect gets a short
        // time to show itself.
        std::this_thread::sleep_for(50ms);
        // The other windows must not be visible. The widget exists but is hidden, while the
        // settings or onboarding window may not exist at all, so the pointer is checked first.
        for (const char * label : {"widget", "settings", "onboarding"})
            if (!c.widget_or_window || std::string_view(label) != c.widget_or_window) {
                auto w = r.h.shell.fake_windows.window(label);
                EXPECT_FALSE(w && w->visible) << label;
            }
        const auto expected_tabs = c.tab ? std::vector<json>{c.tab, c.tab} : std::vector<json>{};
        EXPECT_EQ(r.tabs(), expected_tabs);
        EXPECT_EQ(r.h.shell.fake_process.exit_code.has_value(), c.quit);
        EXPECT_EQ(r.h.shell.fake_process.restart_requested, c.restart);
    }
}

// The tab is sent once right after the window is shown and once more 180 ms later. The replaced
// timer lets the test check the length and place of that wait without spending the time.
TEST(Menus, TabEventIsSentTwice180MillisecondsApart) {
    MenuRig r;
    // The switch is a coroutine: it is started on the harness's runtime and waited for, so both
    // events have been sent when the next line runs.
    r.h.wait(r.h.rt.spawn(r.menus.switch_settings_tab("dictionary")));
    EXPECT_EQ(r.tabs(), (std::vector<json>{"dictionary", "dictionary"}));
    EXPECT_EQ(r.clock.waits, std::vector<std::chrono::milliseconds>{180ms});
    EXPECT_EQ(r.clock.events_at_wait, std::vector<std::size_t>{1}) << "one event before the wait, one after";
    // Again with the window already open: the same two events.
    r.h.wait(r.h.rt.spawn(r.menus.switch_settings_tab("system")));
    // Two events from each of the two calls make four, and two waits of 180 ms make 360 ms.
    EXPECT_EQ(r.tabs().size(), 4u);
    EXPECT_EQ(r.clock.now, 360ms);

    // A settings window that cannot be shown: logged, and no event.
    MenuRig failing;
    failing.h.shell.fake_windows.fail_next = "显示失败";
    failing.h.wait(failing.h.rt.spawn(failing.menus.switch_settings_tab("faq")));
    // Showing the window comes first, so when it fails neither an event nor the wait is reached.
    EXPECT_TRUE(failing.tabs().empty());
    EXPECT_TRUE(failing.clock.waits.empty());
    EXPECT_NE(failing.h.log().find("[WARN] [菜单] 显示设置窗口失败: 显示失败"), std::string::npos);
}

// The first opening from the tray: both events can come before the page listens, so the tab is
// kept for the page, which takes it once when it has loaded.
TEST(Menus, ATabAskedForBeforeThePageListensWaitsForThePage) {
    MenuRig r;
    // Plays the part of the page, which asks for the kept tab when it has loaded. Asking also
    // marks the page as listening.
    auto take = [&] { return r.h.call("take_pending_settings_tab").value; };
    r.h.wait(r.h.rt.spawn(r.menus.switch_settings_tab("faq")));
    r.h.wait(r.h.rt.spawn(r.menus.switch_settings_tab("system")));
    EXPECT_EQ(take(), json("system")) << "the later request wins";
    EXPECT_EQ(take(), kNull) << "taken once";
    // The page listens now: the events carry later requests and nothing is kept for a reload.
    r.h.wait(r.h.rt.spawn(r.menus.switch_settings_tab("dictionary")));
    // The page has asked before, so the new tab was sent as an event and not kept. Keeping it as
    // well would bring an old tab back after a reload.
    EXPECT_EQ(take(), kNull);
    EXPECT_EQ(r.tabs().back(), json("dictionary"));
    // A new window's page has not asked yet.
    ASSERT_TRUE(r.h.shell.windows().destroy("settings"));
    r.h.wait(r.h.rt.spawn(r.menus.switch_settings_tab("about")));
    EXPECT_EQ(take(), json("about"));
}

// The widget's "Manual Download" on a first start builds the settings window with that click: the
// request waits for the page as a tray tab does, and only until the page has asked once.
TEST(Windows, AModelManagementRequestWaitsForThePageThatHasNotAskedYet) {
    Harness h;
    // A request is an object passed on as it is, and the page must get back the same fields with
    // the same values.
    const json request = {{"source", "widget_manual_download"}, {"requestId", "r-1"}, {"ts", 1700000000000}};
    auto take = [&] { return h.call("take_pending_advanced_request").value; };
    EXPECT_EQ(h.call("request_advanced_settings", {{"request", request}}).value, kNull);
    // This request has one field and replaces the earlier one completely: nothing of the first
    // one's source or time may appear in the answer.
    EXPECT_EQ(h.call("request_advanced_settings", {{"request", {{"requestId", "r-2"}}}}).value, kNull);
    EXPECT_EQ(take(), (json{{"requestId", "r-2"}})) << "the later request wins";
    EXPECT_EQ(take(), kNull) << "taken once";
    // The page listens now: its events carry later requests.
    EXPECT_EQ(h.call("request_advanced_settings", {{"request", request}}).value, kNull);
    // The page has asked once, so this request was not kept for it.
    EXPECT_EQ(take(), kNull);
    // A tab taken by the page counts as its asking too, and a new window's page has not asked.
    ASSERT_EQ(h.call("show_window", {{"label", "settings"}}).value, kNull);
    // The window is shown and destroyed to return to the state in which no page has asked. There
    // has to be a window for its destruction to be noticed.
    ASSERT_TRUE(h.shell.windows().destroy("settings"));
    EXPECT_EQ(h.call("request_advanced_settings", {{"request", request}}).value, kNull);
    // No tab is waiting, so the answer is null. The request stored just before must survive this
    // call and still be handed out below.
    EXPECT_EQ(h.call("take_pending_settings_tab").value, kNull);
    EXPECT_EQ(take(), request);

    // A text in place of the object is refused, with an error that names both the argument and the
    // command.
    const auto bad = h.call("request_advanced_settings", {{"request", "r-3"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, json("invalid args `request` for command `request_advanced_settings`: expected an object"));
}

// Without a tray host nothing shows the tray's menu: the widget is the one way back into the app.
TEST(Windows, WithoutATrayHostTheTourHandsOverToTheWidget) {
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "a tray host" : "no tray host");
        Harness h;
        // Set before the first command, so the answer about the tray and the end of the tour both
        // see the same situation.
        h.shell.fake_menus.tray_host = tray;
        EXPECT_EQ(h.call("get_tray_available").value, json(tray));
        ASSERT_TRUE(h.shell.windows().create(widget_window_options()));
        ASSERT_TRUE(h.shell.windows().hide("widget"));
        ASSERT_EQ(h.call("show_window", {{"label", "onboarding"}}).value, kNull);
        ASSERT_EQ(h.call("complete_onboarding").value, kNull);
        // Finishing the tour shows the widget just where there is no tray host. With one, the
        // widget stays hidden and is reached through the tray.
        EXPECT_EQ(h.shell.fake_windows.window("widget")->visible, !tray);
        EXPECT_FALSE(h.shell.fake_windows.window("widget")->focused);
        // A minimised widget is found again in the taskbar.
        ASSERT_EQ(h.call("minimize_window", {{"label", "widget"}}).value, kNull);
        EXPECT_FALSE(h.shell.fake_windows.window("widget")->options.skip_taskbar);
    }
}

// The tray host is followed for the whole run: every page hears of it, and a widget hidden to a
// tray that went away comes back (a shown one is left as it is).
TEST(Menus, ATrayHostThatGoesAwayBringsTheHiddenWidgetBack) {
    Harness h;
    ASSERT_TRUE(h.services->menus.setup_tray(shell_context::default_window_icon()));
    ASSERT_TRUE(h.shell.windows().create(widget_window_options()));
    ASSERT_TRUE(h.shell.windows().hide("widget"));
    // Losing the host is reported through the tray that was set up above, and a hidden widget is
    // visible again without any further call.
    h.shell.fake_menus.set_tray_host(false);
    EXPECT_TRUE(h.shell.fake_windows.window("widget")->visible);
    EXPECT_FALSE(h.shell.fake_windows.window("widget")->focused);
    EXPECT_EQ(h.call("get_tray_available").value, json(false));
    h.shell.fake_menus.set_tray_host(true);
    // The widget came back after the first loss, and minimised it counts as shown. The second loss
    // must therefore leave it in the taskbar and not restore it.
    ASSERT_TRUE(h.shell.windows().minimize("widget"));
    h.shell.fake_menus.set_tray_host(false);
    EXPECT_TRUE(h.shell.fake_windows.window("widget")->minimized) << "a widget in the taskbar stays there";
    std::vector<json> heard;
    for (const auto & e : h.shell.emitted("tray-availability-changed")) {
        // An event without a target is one sent to all windows.
        EXPECT_FALSE(e.target.has_value()) << "to every window";
        heard.push_back(e.payload);
    }
    // Three changes of the host give three events in the same order, including the return in the
    // middle.
    EXPECT_EQ(heard, (std::vector<json>{{{"available", false}}, {{"available", true}}, {{"available", false}}}));
    EXPECT_NE(h.log().find("[窗口] 托盘宿主已消失，重新显示 widget"), std::string::npos);
}

// One language at a time: a choice in a page reaches the tray, the tour's title, the shell's own
// words and every window; choosing it again sends nothing.
TEST(Menus, ALanguageChoiceReachesTheTrayTheTourTitleAndEveryWindow) {
    Harness h;
    ASSERT_TRUE(h.services->menus.setup_tray(shell_context::default_window_icon()));
    // The three windows are opened before the language changes, so the titles below show that
    // existing windows are renamed and not just new ones.
    for (const char * label : {"onboarding", "settings", "floating_ball"})
        ASSERT_EQ(h.call("show_window", {{"label", label}}).value, kNull) << label;
    // The tray starts out in Chinese here, so the English labels further down come from the
    // command.
    EXPECT_EQ(h.shell.fake_menus.tray_menu.front().text, "主窗口");

    EXPECT_EQ(h.call("set_ui_language", {{"language", "en"}}).value, kNull);
    h.shell.fake_main.run_pending();
    std::vector<std::string> labels;
    for (const auto & i : h.shell.fake_menus.tray_menu) labels.push_back(i.text);
    EXPECT_EQ(labels, (std::vector<std::string>{"Main Window", "Dictionary", "Shortcuts", "Settings", "User Guide",
                                                "Restart", "Quit"}));
    // The taskbar and the window switcher name every window in the pages' language.
    EXPECT_EQ(h.shell.fake_windows.window("onboarding")->options.title, "Welcome to Quorvel");
    EXPECT_EQ(h.shell.fake_windows.window("settings")->options.title, "Quorvel Settings");
    EXPECT_EQ(h.shell.fake_windows.window("floating_ball")->options.title, "Quorvel Recording");
    EXPECT_EQ(h.shell.current_ui_language(), "en");
    const auto sent = h.shell.emitted("ui-language-changed");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].target.has_value()) << "to every window";
    EXPECT_EQ(sent[0].payload, (json{{"language", "en"}}));

    EXPECT_EQ(h.call("set_ui_language", {{"language", "en"}}).value, kNull);
    // Choosing the language already in use succeeds, but the count stays at one: the pages hear of
    // changes, not of repeated choices.
    EXPECT_EQ(h.shell.emitted("ui-language-changed").size(), 1u);
    // A window built later takes the language too.
    ASSERT_TRUE(h.shell.windows().destroy("onboarding"));
    ASSERT_EQ(h.call("show_window", {{"label", "onboarding"}}).value, kNull);
    EXPECT_EQ(h.shell.fake_windows.window("onboarding")->options.title, "Welcome to Quorvel");

    EXPECT_EQ(h.call("set_ui_language", {{"language", "zh"}}).value, kNull);
    EXPECT_EQ(h.shell.fake_menus.tray_menu.back().text, "退出");
    // The command accepts two codes. Anything else must be refused with a message that lists them,
    // and not turned into a default.
    const auto bad = h.call("set_ui_language", {{"language", "fr"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, json(R"(invalid args `language` for command `set_ui_language`: expected "zh" or "en")"));

    // A Chinese locale is recognised whatever region or encoding follows. "zu_ZA" shares its first
    // letter and must still count as English, as do the plain "C" locale and an empty name.
    EXPECT_EQ(window::language_of_locale("zh_CN.UTF-8"), window::UiLanguage::Chinese);
    EXPECT_EQ(window::language_of_locale("zh_TW"), window::UiLanguage::Chinese);
    for (const char * other : {"C", "C.UTF-8", "en_US.UTF-8", "zu_ZA", ""})
        EXPECT_EQ(window::language_of_locale(other), window::UiLanguage::English) << other;
}

TEST(Menus, TrayIconClicksShowTheWidgetExceptTheMenuButton) {
    // The right button belongs to the tray's menu, so a click with it must leave the widget
    // hidden.
    for (auto [click, shows] : {std::pair{platform::shell::TrayClick::Left, true}, std::pair{platform::shell::TrayClick::Middle, true},
                                std::pair{platform::shell::TrayClick::Right, false}}) {
        MenuRig r;
        r.h.shell.fake_menus.click_tray(click);
        EXPECT_EQ(r.h.shell.fake_windows.window("widget")->visible, shows);
        EXPECT_FALSE(r.h.shell.fake_windows.window("widget")->focused);
    }
    MenuRig r;
    // The fake process records the quit and the restart without ending the test, so both can be
    // clicked on one rig and looked up in one log.
    r.h.shell.fake_menus.click("tray_quit");
    r.h.shell.fake_menus.click("tray_restart");
    const auto log = r.h.log();
    EXPECT_NE(log.find("[quorvel_lib::menu_setup][INFO] 用户通过托盘退出"), std::string::npos);
    EXPECT_NE(log.find("[quorvel_lib::menu_setup][INFO] 用户通过托盘重启应用"), std::string::npos);
}

// On Linux the three permissions are derived from what works: whether the sound server answers,
// whether it has something to record from, and whether the X display is available.
TEST(Permissions, LinuxFormsOfTheThreePermissions) {
    using permission::PermissionStatus;
    using permission::SoundProbe;
    // The probe is judged in this order: no answer from the server means denied, an answer with no
    // source means not determined, and at least one source means authorized.
    EXPECT_EQ(permission::classify_microphone(SoundProbe{false, "no server", 0}), PermissionStatus::Denied);
    EXPECT_EQ(permission::classify_microphone(SoundProbe{true, "", 0}), PermissionStatus::NotDetermined);
    EXPECT_EQ(permission::classify_microphone(SoundProbe{true, "", 2}), PermissionStatus::Authorized);

    Harness h;
    // Asks again at each use, because the devices and the state of the server change between the
    // checks.
    auto mic = [&] { return h.call("check_microphone_permission").value; };
    EXPECT_EQ(mic(), "NotDetermined");  // the server answers, nothing to record from
    h.audio->add({.id = "alsa_output.pci.monitor", .name = std::string("Monitor of Speakers")});
    EXPECT_EQ(mic(), "NotDetermined") << "an output's monitor is not a microphone";
    h.audio->add({.id = "alsa_input.usb", .name = std::string("USB Mic")});
    EXPECT_EQ(mic(), "Authorized");
    // The listing goes on failing until it is cleared with an empty value further down. The
    // microphone added above does not help: a server that does not answer means denied.
    h.audio->fail_listing("Connection refused");
    EXPECT_EQ(mic(), "Denied");
    EXPECT_EQ(h.call("check_automation_permission").value, false) << "no volume control without a sound server";
    h.audio->fail_listing(std::nullopt);
    EXPECT_EQ(h.call("check_automation_permission").value, true);
    EXPECT_EQ(h.call("check_accessibility_permission").value, true);
    h.trusted = false;  // no X display
    EXPECT_EQ(h.call("check_accessibility_permission").value, false);
    // Automation needs both the sound server and the X display. The server answers again at this
    // point, so the missing display alone makes this false.
    EXPECT_EQ(h.call("check_automation_permission").value, false);
    EXPECT_EQ(h.call("trigger_accessibility_prompt").value, kNull);
    // The command answers before the request has finished, so its completion is awaited through
    // the log.
    EXPECT_EQ(h.call("request_microphone_permission").value, kNull);
    EXPECT_TRUE(eventually([&] { return h.log().find("[权限] 麦克风权限请求完成") != std::string::npos; }));
    const auto log = h.log();
    // Positions in the log stand for the order in time. If the first line were missing, its
    // position would be the largest possible value and the comparison would fail too.
    EXPECT_LT(log.find("[权限] 已触发麦克风权限请求弹窗"), log.find("[权限] 麦克风权限请求完成"));
    EXPECT_NE(log.find("[WARN] [权限] 自动化权限检测执行失败: X 显示不可用"), std::string::npos);
    EXPECT_NE(log.find("[INFO] [权限] 触发辅助功能权限弹窗"), std::string::npos);
}

TEST(Permissions, SettingsOpenTheDesktopsToolWithAnArgumentVector) {
    using permission::Launch;
    using permission::SettingsPage;
    struct Case {
        SettingsPage page;
        const char * desktop;
        Launch launch;
    };
    // The desktop name is a list separated by colons and whole entries are compared:
    // "ubuntu:GNOME" counts as GNOME, "NotGNOMEatAll" does not. For the microphone, an unknown or
    // empty desktop falls back to pavucontrol. A tool without a page for the permission, as with
    // KDE and automation, is started with no arguments.
    const Case cases[] = {
        {SettingsPage::Microphone, "GNOME", {"gnome-control-center", {"sound"}}},
        {SettingsPage::Microphone, "ubuntu:GNOME", {"gnome-control-center", {"sound"}}},
        {SettingsPage::Accessibility, "GNOME", {"gnome-control-center", {"universal-access"}}},
        {SettingsPage::Automation, "GNOME", {"gnome-control-center", {"privacy"}}},
        {SettingsPage::Microphone, "KDE", {"systemsettings", {"kcm_pulseaudio"}}},
        {SettingsPage::Accessibility, "KDE", {"systemsettings", {"kcm_access"}}},
        {SettingsPage::Automation, "KDE", {"systemsettings", {}}},
        {SettingsPage::Microphone, "XFCE", {"pavucontrol", {"--tab=4"}}},
        {SettingsPage::Accessibility, "XFCE", {"xfce4-accessibility-settings", {}}},
        {SettingsPage::Microphone, "", {"pavucontrol", {"--tab=4"}}},
        {SettingsPage::Microphone, "NotGNOMEatAll", {"pavucontrol", {"--tab=4"}}},
    };
    for (const auto & c : cases) EXPECT_EQ(permission::settings_launch(c.page, c.desktop), c.launch) << c.desktop;

    Harness h;
    // The environment belongs to the whole test process, so the variable is removed again at the
    // end of the test.
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    EXPECT_EQ(h.call("open_microphone_settings").value, kNull);
    EXPECT_EQ(h.call("open_accessibility_settings").value, kNull);
    EXPECT_EQ(h.call("open_automation_settings").value, kNull);
    const auto calls = h.launcher->calls();
    // One launch per command in the order of the calls. The count is asserted because the entries
    // are then read by index.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].program, "gnome-control-center");
    // Arguments arrive as separate strings next to the program, so no shell has to split a command
    // line.
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"sound"});
    EXPECT_EQ(calls[2].args, std::vector<std::string>{"privacy"});
    EXPECT_NE(h.log().find("[INFO] [权限] 已打开隐私与安全性设置页面（自动化权限需在 Automation 中配置）"), std::string::npos);
    // From here on launches fail with this text. The commands must put their own prefix before it,
    // so the user can tell which settings page did not open.
    h.launcher->failure = "No such file or directory (os error 2)";
    for (auto [cmd, text] : {std::pair{"open_microphone_settings", "打开麦克风设置失败: "},
                             std::pair{"open_accessibility_settings", "打开辅助功能设置失败: "},
                             std::pair{"open_automation_settings", "打开自动化设置失败: "}}) {
        auto a = h.call(cmd);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, json(std::string(text) + "No such file or directory (os error 2)"));
    }
    unsetenv("XDG_CURRENT_DESKTOP");
}

// Finishing the tour first makes sure a settings file exists and then closes the window. The
// second half runs it again, with the file changed and the window gone, and must succeed without
// touching the file.
TEST(Onboarding, CreatesTheSettingsOnceAndClosesTheWindow) {
    Harness h;
    const auto file = h.data_dir() / "ui_settings.json";
    ASSERT_EQ(h.call("show_window", {{"label", "onboarding"}}).value, kNull);
    ASSERT_EQ(h.call("complete_onboarding").value, kNull);
    ASSERT_TRUE(fs::exists(file));
    // The new file must hold the default hotkey, read back through the same parser the settings
    // use.
    EXPECT_EQ(settings::parse_ui_settings(slurp(file))->recording_hotkey, settings::UiSettings::defaults().recording_hotkey);
    h.shell.fake_main.run_pending();  // the close is handed to the main thread, not waited for
    // The finished tour's window (and with it its page's process) is gone, not only hidden.
    EXPECT_FALSE(h.shell.fake_windows.window("onboarding").has_value());
    auto log = h.log();
    // The log shows the order of the work: the tour is reported as finished, the file is created,
    // and the window is closed last.
    EXPECT_LT(log.find("[引导] 用户完成引导流程"), log.find("[引导] 已创建 ui_settings.json"));
    EXPECT_LT(log.find("[引导] 已创建 ui_settings.json"), log.find("[引导] 已关闭引导窗口"));

    // Settings the user changed are never overwritten; a window already gone is no failure.
    spit(file, R"({"recording_hotkey": "F8"})");
    ASSERT_EQ(h.call("complete_onboarding").value, kNull);
    // The file is compared as text, so even rewriting the same settings with other fields added
    // would be noticed.
    EXPECT_EQ(slurp(file), R"({"recording_hotkey": "F8"})");
    log = h.log();
    EXPECT_NE(log.find("[引导] ui_settings.json 已存在，跳过覆盖"), std::string::npos);
    // The window was gone in the second run, so its closing is reported once for the two runs
    // together.
    EXPECT_EQ(count(log, "[引导] 已关闭引导窗口"), 1u);
    // A later tour builds its window anew.
    ASSERT_EQ(h.call("show_window", {{"label", "onboarding"}}).value, kNull);
    EXPECT_TRUE(h.shell.fake_windows.window("onboarding")->visible);
}

TEST(Onboarding, ASettingsFileThatCannotBeWrittenIsTheErrorAndTheWindowStays) {
    Harness h;
    // A file where the data directory should be: nothing can be written into it.
    fs::remove_all(h.data_dir());
    // Creating the directory now fails because a regular file has its name. That is the error
    // "File exists", number 17 on Linux, which the answer below repeats.
    spit(h.data_dir(), "not a directory");
    ASSERT_EQ(h.call("show_window", {{"label", "onboarding"}}).value, kNull);
    auto a = h.call("complete_onboarding");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json("创建配置目录失败: File exists (os error 17)"));
    // The settings are written before the window is closed, so a failure there leaves the tour on
    // the screen.
    EXPECT_TRUE(h.shell.fake_windows.window("onboarding")->visible);
}

TEST(LogExport, TheCommandReadsTheLiveLogOfTheLogDirectory) {
    Harness h;
    const auto log_file = h.data_dir() / "logs" / std::string(paths::kLogFileName);
    // Two lines that differ in content: a start message, and one holding the text of a
    // transcription. The second one must not reach the export.
    spit(log_file, "[2026-01-31][13:05:09][quorvel_lib][INFO] 启动\n[2026-01-31][13:05:10][quorvel_lib][INFO] 转录结果: 秘密\n");
    const auto out = h.dir / "export.log";
    auto a = h.call("export_recent_logs", {{"outputPath", out.string()}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, json(out.string()));
    EXPECT_EQ(slurp(out), "[2026-01-31][13:05:09][quorvel_lib][INFO] 启动\n");
    // Exporting onto the live log is refused, since it would overwrite the file that is being
    // read.
    auto same = h.call("export_recent_logs", {{"outputPath", log_file.string()}});
    EXPECT_EQ(same.value, json("导出路径不能覆盖当前日志文件"));
    // The output path is required: without it the command fails and does not choose a place
    // itself.
    EXPECT_FALSE(h.call("export_recent_logs", json::object()).ok);
}

// Plug-in calls go through the capability before any plug-in sees them.
TEST(Capability, PluginCallsOutsideTheGrantsAreRefused) {
    Harness h;
    const auto ctx = generate_context();
    // The function keeps its own copy of the authority pointer, so it does not refer to the local
    // context. It decides from the name of the call together with the label of the calling window.
    h.shell.set_plugin_authority([a = ctx.authority](std::string_view call, std::string_view label) { return a->allows(call, label); });
    int closes = 0;
    // The handler counts its calls, so the test can tell a call refused beforehand from one that
    // was carried out and then answered with an error.
    h.shell.add_plugin_command("plugin:window|close", [&](platform::shell::IpcCall c) { ++closes, c.reply->resolve(nullptr); });
    h.shell.add_plugin_command("plugin:window|start_dragging", [](platform::shell::IpcCall c) { c.reply->resolve(nullptr); });
    auto refused = h.shell.invoke("plugin:window|close", json::object(), "onboarding").get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, json("Command plugin:window|close not allowed by ACL"));
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(h.shell.invoke("plugin:window|start_dragging", json::object(), "floating_ball").get().ok);
    // This is the same call that was just allowed for the panel. A window label without a grant is
    // enough to have it refused.
    EXPECT_FALSE(h.shell.invoke("plugin:window|start_dragging", json::object(), "stranger").get().ok);
    // The app's own commands need no grant.
    EXPECT_EQ(h.shell.invoke("close_settings_window", json::object(), "floating_ball").get().value, kNull);
    EXPECT_EQ(h.shell.invoke("hide_window", {{"label", "settings"}}, "floating_ball").get().value, kNull);
}

}  // namespace
}  // namespace quorvel::app::testing
