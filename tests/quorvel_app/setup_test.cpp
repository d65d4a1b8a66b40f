// The setup hook on the fake shell: the order of the steps, what each failure costs, the widget's
// close-as-hide, and the paths back into a running instance (second launch, tray, exit).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_setup.h"
#include "app/lib.h"
#include "app/windows.h"
#include "harness.h"

namespace quorvel::app::testing {
namespace {

using namespace std::chrono_literals;

// Every other module's step, recording its name and failing when told to.
struct Recorder {
    // Names are kept in the order the steps ran. The migration entry also carries the size of the
    // list it received, as in "migrate:5".
    std::vector<std::string> calls;
    // Bare step names go in here: a migration told to fail is listed as "migrate", although calls
    // records it as "migrate:5".
    std::set<std::string> failing;

    // The returned function keeps a pointer to this recorder and its own copy of the name, so the
    // recorder must outlive the steps built from it. The call is recorded before the failure is
    // decided, which is why a failing step still shows up in the expected calls.
    std::function<StepResult()> step(const std::string & name) {
        return [this, name]() -> StepResult {
            calls.push_back(name);
            if (failing.contains(name)) return std::unexpected(name + " 坏了");
            return {};
        };
    }
    // The hotkey, MCP and startup steps return nothing, so they have no way to fail and do not
    // look at the failing set.
    SetupSteps steps() {
        SetupSteps s;
        s.hide_widget_maximize_button = step("maximize");
        s.configure_widget_activation = step("activation");
        s.init_ai_providers_if_needed = step("providers");
        s.init_database = step("database");
        // Written out instead of using step() because it takes the legacy prompts as an argument,
        // and their number is part of what is checked.
        s.migrate_from_json = [this](const std::vector<settings::PromptTemplate> & p) -> StepResult {
            calls.push_back("migrate:" + std::to_string(p.size()));
            if (failing.contains("migrate")) return std::unexpected(std::string("migrate 坏了"));
            return {};
        };
        s.init_builtin_templates = step("builtin");
        s.init_recording_hotkey = [this] { calls.push_back("hotkey"); };
        s.register_template_shortcuts = step("shortcuts");
        s.auto_start_mcp_if_enabled = [this] { calls.push_back("mcp"); };
        s.spawn_startup_initialization = [this] { calls.push_back("startup"); };
        s.setup_app_menu = step("menu");
        s.setup_tray = step("tray");
        return s;
    }
};

// Each row names the steps that fail and gives the full list of calls, the log lines and the
// result that must follow. Most failures cost one log line and setup goes on. A failing menu or
// tray is returned as the error instead, with no log line expected for it.
TEST(Setup, RunsEveryStepInOrderAndOnlyMenuOrTrayFailuresStopIt) {
    struct Case {
        const char * what;
        std::set<std::string> failing;
        // When true, the row writes a settings file with an empty prompt list, and the built-in
        // templates are initialised in place of the migration. When false no file is written, and
        // the migration receives five templates.
        bool empty_prompts;
        std::vector<std::string> expect_calls;
        std::vector<std::string> expect_log;
        bool ok;
    };
    // These steps follow whatever happened to the database and the templates. The "menu fails" row
    // spells out its calls instead of using this list, because there the tray step is not reached.
    const std::vector<std::string> tail = {"hotkey", "shortcuts", "mcp", "startup", "menu", "tray"};
    // The head is taken by value, so the tail is appended to a copy. Five head steps and the six
    // of the tail make eleven expected calls in the first row.
    auto with_tail = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Case cases[] = {
        {"all well, legacy prompts", {}, false, with_tail({"maximize", "activation", "providers", "database", "migrate:5"}), {}, true},
        {"all well, no legacy prompts", {}, true, with_tail({"maximize", "activation", "providers", "database", "builtin"}), {}, true},
        {"early steps fail",
         {"maximize", "activation", "providers", "shortcuts", "migrate"},
         false,
         with_tail({"maximize", "activation", "providers", "database", "migrate:5"}),
         {"[ERROR] [窗口] widget 最大化按钮隐藏失败: maximize 坏了", "[ERROR] [窗口] widget 防激活配置失败: activation 坏了",
          "[ERROR] [AI Providers] 初始化失败: providers 坏了", "[ERROR] [数据迁移] JSON → SQLite 失败: migrate 坏了",
          "[WARN] [模板快捷键] 注册失败: shortcuts 坏了"},
         true},
        {"database fails: no templates, the rest goes on",
         {"database"},
         false,
         with_tail({"maximize", "activation", "providers", "database"}),
         {"[ERROR] [数据库] 初始化失败: database 坏了"},
         true},
        {"built-in templates fail", {"builtin"}, true, with_tail({"maximize", "activation", "providers", "database", "builtin"}),
         {"[ERROR] [模板] 内置模板初始化失败: builtin 坏了"}, true},
        {"menu fails", {"menu"}, false,
         {"maximize", "activation", "providers", "database", "migrate:5", "hotkey", "shortcuts", "mcp", "startup", "menu"},
         {}, false},
        {"tray fails", {"tray"}, false, with_tail({"maximize", "activation", "providers", "database", "migrate:5"}), {}, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // The row's index, found by pointer subtraction, gives each row its own directory,
        // "setup_order_0" to "setup_order_6". This needs c to be a reference into the array: a
        // copy would not lie inside it.
        Harness h(fresh_dir(std::string("setup_order_") + std::to_string(&c - cases)));
        if (c.empty_prompts) spit(h.data_dir() / "ai_settings.json", R"({"prompts": []})");
        // The widget has to exist before setup runs, or the maximize and activation steps are
        // skipped and the expected calls no longer match.
        ASSERT_TRUE(h.shell.windows().create(widget_window_options()));
        Recorder rec;
        rec.failing = c.failing;
        auto r = setup(*h.services, rec.steps(), "9.8.7");
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            // The step's own message must still be found in the error that setup returns.
            EXPECT_NE(r.error().find("坏了"), std::string::npos);
        }
        EXPECT_EQ(rec.calls, c.expect_calls);
        const auto log = h.log();
        // Each line is looked up on its own together with its log target, so this checks that the
        // lines are present and not their order.
        for (const auto & line : c.expect_log) EXPECT_NE(log.find("[quorvel_lib::app_setup]" + line), std::string::npos) << line;
        EXPECT_NE(log.find("[INFO] ==================== 应用启动 ===================="), std::string::npos);
        EXPECT_NE(log.find("[INFO] 应用版本: 9.8.7"), std::string::npos);
        if (c.failing.empty()) {
            EXPECT_NE(log.find("[INFO] [窗口] widget 最大化按钮已隐藏"), std::string::npos);
            EXPECT_NE(log.find("[INFO] [窗口] widget 已配置为不激活应用"), std::string::npos);
        }
    }
}

// The harness creates no widget by itself, so setup has nothing to apply the two window steps to.
// It must neither fail nor build the window.
TEST(Setup, WithoutWidgetSkipsTheWindowStepsAndStillCompletes) {
    Harness h;
    Recorder rec;
    ASSERT_TRUE(setup(*h.services, rec.steps(), "1.0.0"));
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "maximize"), 0);
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "activation"), 0);
    EXPECT_EQ(rec.calls.back(), "tray");
    EXPECT_FALSE(h.shell.windows().exists("widget"));
}

TEST(Setup, StoresTheFirstSnapshotQuietlyAndRefreshesTheDictionary) {
    Harness h;
    // Default steps are enough for setup to succeed, so tests that are not about the steps pass an
    // empty set.
    ASSERT_TRUE(setup(*h.services, {}, "1.0.0"));
    EXPECT_EQ(h.services->state.settings_snapshot_version.load(), 1u);
    // The first snapshot raises the version to 1 but sends no update event to the pages.
    EXPECT_TRUE(h.shell.emitted("settings-state-updated").empty());
    // The refresh runs in the background and writes the dictionary's default file on first use.
    EXPECT_TRUE(eventually([&] { return h.log().find("[替换词典] 运行态缓存已刷新(reason=startup_bootstrap") != std::string::npos; }));
}

TEST(Setup, ChoosesTheModelStoreFromTheSettings) {
    {
        Harness h;
        // Until setup has chosen a store the command fails with a message instead of answering
        // with a default path.
        auto before = h.call("get_model_store_dir");
        EXPECT_FALSE(before.ok);
        EXPECT_EQ(before.value, "无法获取模型保存位置");
        ASSERT_TRUE(setup(*h.services, {}, "1.0.0"));
        EXPECT_EQ(h.call("get_model_store_dir").value, model_store::format_user_path(h.data_dir() / "models"));
    }
    {
        Harness h(fresh_dir("setup_model_store_chosen"));
        const auto chosen = h.dir / "my models";
        // The path is written with two spaces on both sides, and the answer below must come
        // without them.
        spit(h.data_dir() / "ui_settings.json", R"({"model_cache_dir": "  )" + chosen.string() + R"(  "})");
        ASSERT_TRUE(setup(*h.services, {}, "1.0.0"));
        EXPECT_EQ(h.call("get_model_store_dir").value, model_store::format_user_path(chosen));
    }
}

TEST(Setup, KeepMicrophoneAliveOpensThePersistentStreamOrFallsBack) {
    struct Case {
        const char * what;
        bool keep_alive;
        bool device;
        // What must follow: the log line that announces the start, the warning about the fallback,
        // and an open persistent stream. With the setting on, a missing microphone gives the first
        // two without the third, and setup still succeeds.
        bool announce, warn, stream;
    };
    const Case cases[] = {
        {"off", false, true, false, false, false},
        {"on, microphone present", true, true, true, false, true},
        {"on, no microphone", true, false, true, true, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(fresh_dir(std::string("setup_mic_") + std::to_string(&c - cases)));
        // The microphone is added before setup, because setup is what starts the opening of the
        // stream.
        if (c.device) {
            h.audio->add({.id = "mic", .name = std::string("USB Mic")});
            h.audio->set_default("mic");
        }
        spit(h.data_dir() / "ui_settings.json", c.keep_alive ? R"({"keep_microphone_alive": true})" : "{}");
        ASSERT_TRUE(setup(*h.services, {}, "1.0.0"));
        // The stream opens behind setup, off the main thread.
        const bool settled = eventually([&] {
            return !c.keep_alive || h.services->capture.persistent_device_name() ||
                   h.log().find("常驻麦克风初始化失败") != std::string::npos;
        });
        EXPECT_TRUE(settled);
        const auto log = h.log();
        EXPECT_EQ(log.find("[INFO] 常驻麦克风已开启，开始初始化...") != std::string::npos, c.announce);
        EXPECT_EQ(log.find("[WARN] 常驻麦克风初始化失败，回退到传统模式: ") != std::string::npos, c.warn);
        EXPECT_EQ(h.services->capture.persistent_device_name().has_value(), c.stream);
    }
}

// Closing the widget hides it to the tray; without a tray host it goes to the taskbar, where the
// user finds it again.
TEST(Setup, ClosingTheWidgetHidesItOrMinimisesItWithoutATrayHost) {
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "a tray host" : "no tray host");
        Harness h;
        h.shell.fake_menus.tray_host = tray;
        ASSERT_TRUE(h.shell.windows().create(widget_window_options()));
        ASSERT_TRUE(setup(*h.services, {}, "1.0.0"));
        EXPECT_TRUE(h.shell.fake_windows.request_close("widget"));  // the close was refused
        ASSERT_TRUE(h.shell.windows().exists("widget"));
        const auto w = h.shell.fake_windows.window("widget");
        // With a tray host the window is hidden and has no taskbar entry. Without one it stays
        // visible in the minimised state and keeps its entry, since a hidden window could not be
        // reached from the taskbar.
        EXPECT_EQ(w->visible, !tray);
        EXPECT_EQ(w->minimized, !tray);
        EXPECT_EQ(w->options.skip_taskbar, tray);
    }
}

TEST(Lifecycle, SecondLaunchLogsAndShowsTheSettingsWindow) {
    Harness h;
    on_second_instance(*h.services, {"quorvel", "--flag"}, "/somewhere");
    // Work for the main thread stays in the fake's queue until run_pending is called. The call is
    // inside the polled condition because the work may be posted at a later moment than the first
    // poll.
    ASSERT_TRUE(eventually([&] {
        h.shell.fake_main.run_pending();
        auto w = h.shell.fake_windows.window("settings");
        return w && w->visible && w->focused;
    }));
    // Again while it is open: the same window comes back to the front.
    ASSERT_TRUE(h.shell.windows().minimize("settings"));
    on_second_instance(*h.services, {"quorvel"}, "/");
    EXPECT_TRUE(eventually([&] {
        h.shell.fake_main.run_pending();
        return !h.shell.fake_windows.window("settings")->minimized;
    }));
    // One line per launch, the second one included, although the window was open by then.
    EXPECT_EQ(count(h.log(), "[quorvel_lib][INFO] 检测到应用已在运行，将显示现有窗口"), 2u);
}

// Without a tray host a second launch is the way back to a widget closed to the taskbar.
TEST(Lifecycle, ASecondLaunchWithoutATrayHostBringsTheWidgetBackToo) {
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "a tray host" : "no tray host");
        Harness h;
        h.shell.fake_menus.tray_host = tray;
        ASSERT_TRUE(h.shell.windows().create(widget_window_options()));
        // The widget starts in the state that closing it without a tray host leaves behind.
        ASSERT_TRUE(h.shell.windows().minimize("widget"));
        on_second_instance(*h.services, {"quorvel"}, "/");
        ASSERT_TRUE(eventually([&] {
            h.shell.fake_main.run_pending();
            auto w = h.shell.fake_windows.window("settings");
            return w && w->visible;
        }));
        // The settings window appears in both cases. The widget is restored just where no tray
        // could do it, and otherwise stays minimised.
        if (!tray) {
            EXPECT_TRUE(eventually([&] {
                h.shell.fake_main.run_pending();
                return !h.shell.fake_windows.window("widget")->minimized;
            }));
            EXPECT_FALSE(h.shell.fake_windows.window("widget")->focused) << "the widget never takes the focus";
        } else {
            EXPECT_TRUE(h.shell.fake_windows.window("widget")->minimized);
        }
    }
}

TEST(Lifecycle, SettingsThatCannotBeShownAreOnlyLogged) {
    Harness h;
    h.shell.fake_windows.fail_next = "显示失败";
    // The event handler hands no error back, so the warning in the log is the sign that the window
    // could not be shown.
    handle_run_event(*h.services, RunEvent::Reopen);
    EXPECT_TRUE(eventually([&] {
        h.shell.fake_main.run_pending();
        return h.log().find("[quorvel_lib][WARN] [窗口] 唤起设置窗口失败: 显示失败") != std::string::npos;
    }));
}

TEST(Lifecycle, TrayQuitEndsTheLoopAndExitRunsTheEngineHook) {
    Harness h;
    int exits = 0;
    // The counter goes up through the whole chain: the process's exit callback, the Exit run
    // event, then the hook in the services.
    h.services->on_exit = [&] { ++exits; };
    h.shell.process().on_exit([&] { handle_run_event(*h.services, RunEvent::Exit); });
    SetupSteps steps;
    steps.setup_app_menu = [&] { return h.services->menus.setup_app_menu("Quorvel"); };
    // The icon is a single pixel, given as four zero bytes.
    steps.setup_tray = [&] { return h.services->menus.setup_tray(platform::shell::RgbaImage{1, 1, {0, 0, 0, 0}}); };
    ASSERT_TRUE(setup(*h.services, steps, "1.0.0"));
    // The size is asserted first because the next line reads the last item, which an empty menu
    // does not have.
    ASSERT_EQ(h.shell.fake_menus.tray_menu.size(), 7u);
    EXPECT_EQ(h.shell.fake_menus.tray_menu.back().id, "tray_quit");

    h.shell.fake_menus.click("tray_open_settings");
    EXPECT_TRUE(eventually([&] {
        h.shell.fake_main.run_pending();
        return h.shell.windows().exists("settings");
    }));
    // Opening the settings window from the tray must leave the application running.
    EXPECT_EQ(exits, 0);
    h.shell.fake_menus.click("tray_quit");
    // An exit code that was not set does not compare equal to 0, so this also shows that the quit
    // was requested.
    EXPECT_EQ(h.shell.fake_process.exit_code, 0);
    EXPECT_EQ(exits, 1);
}

TEST(Lifecycle, TrayThatCannotBeBuiltFailsTheSetup) {
    Harness h;
    // The tray step is the sole step set below, so this one prepared failure falls on building the
    // tray, and its text must come back from setup unchanged.
    h.shell.fake_menus.fail_next = "没有托盘";
    SetupSteps steps;
    steps.setup_tray = [&] { return h.services->menus.setup_tray(platform::shell::RgbaImage{1, 1, {0, 0, 0, 0}}); };
    auto r = setup(*h.services, steps, "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "没有托盘");
}

}  // namespace
}  // namespace quorvel::app::testing
