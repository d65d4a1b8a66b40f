// A new user's first start without the network, in the real program on a desktop without a tray
// host: the tour opens at once, the widget says why the model could not be downloaded and offers a
// way out; "Manual Download" opens model management in a settings window that did not exist yet;
// once the model files are in the folder the widget opens, Retry loads them and the widget stays
// on screen. Every window speaks the one language of the pages (English here). Screenshots of each
// state land in test-tmp.
#include "app_fixture.h"
#include "model_store/catalog.h"
#include "stand_in_models.h"

namespace {

using namespace quorvel::test;

class FirstStart : public DesktopApp {
protected:
    // The web processes the program runs now (one per page, WebKit's own name for them).
    int web_processes() const {
        int n = 0;
        for (const auto & task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / "task")) {
            std::istringstream children(slurp(task.path() / "children"));
            for (std::string child; children >> child;)
                if (slurp(fs::path("/proc") / child / "comm").starts_with("WebKitWebProces")) ++n;
        }
        return n;
    }
};

std::vector<std::string> chinese_of(const nlohmann::json & list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const auto & t : list) out.push_back(t.get<std::string>());
    return out;
}

TEST_F(FirstStart, AnOfflineFirstStartLeadsToAWorkingModelWithoutATrayHost) {
    ASSERT_TRUE(serve_front_end_with(QUORVEL_FIRST_START_PROBE)) << "this build has no front end: scripts/setup installs node and npm";
    // Nothing answers at the hub's address: the first start cannot download its model.
    setenv("QUORVEL_MODEL_HUB", "http://127.0.0.1:9", 1);
    start();
    ASSERT_TRUE(eventually([&] { return log().find("[前端] 开发模式：从目录加载页面") != std::string::npos; })) << output();

    // The tour does not wait for the model.
    ASSERT_TRUE(eventually([] { return window_visible("^Welcome to Quorvel$"); })) << log();
    auto tour = step("tour-start");
    EXPECT_EQ(tour["title"], "Welcome to Quorvel") << tour.dump();
    EXPECT_FALSE(tour.value("notice", "").empty()) << "the dictation trial says why it cannot run: " << tour.dump();
    EXPECT_EQ(tour["nextEnabled"], true) << tour.dump();
    // Every step in English, the replacement trial's phrase too.
    EXPECT_EQ(tour["phrase"], "“my email”") << tour.dump();
    EXPECT_EQ(chinese_of(tour["chinese"]), std::vector<std::string>{}) << tour.dump();
    EXPECT_TRUE(window_shot("^Welcome to Quorvel$", "first-start-tour-without-model.png"));

    // The download fails, and the widget says why and what to do.
    auto failed = step("widget-error", 180s);
    EXPECT_EQ(failed["failed"], true) << failed.dump();
    EXPECT_EQ(failed["status"], "Download failed") << failed.dump();
    EXPECT_EQ(failed["reason"], "Cannot reach the model server. Check the network") << failed.dump();
    EXPECT_EQ(failed["retry"], "Retry") << failed.dump();
    EXPECT_EQ(failed["manual"], "Manual Download") << failed.dump();
    EXPECT_EQ(chinese_of(failed["chinese"]), std::vector<std::string>{}) << failed.dump();
    EXPECT_NE(log().find("❌ 模型下载失败: 发起下载请求失败: "), std::string::npos) << log();
    EXPECT_TRUE(window_shot("^Quorvel$", "first-start-widget-download-failed.png"));

    // The first "Manual Download" builds the settings window, whose page comes too late for the
    // widget's events: model management opens all the same.
    EXPECT_TRUE(window_id(kSettingsTitle, false).empty()) << "no settings window before the click";
    step("manual-download");
    ASSERT_TRUE(eventually([] { return window_visible(kSettingsTitle); })) << log();
    auto management = step("model-management");
    EXPECT_EQ(management["page"], "system") << management.dump();
    EXPECT_EQ(management["modelManagement"], true) << management.dump();
    EXPECT_EQ(management["cards"], 6) << management.dump();
    EXPECT_TRUE(window_shot(kSettingsTitle, "first-start-model-management.png"));

    // One language: every page of the settings window, the tray's menu and the window titles.
    auto language = step("settings-language", 180s);
    EXPECT_EQ(language["language"], "en") << language.dump();
    ASSERT_TRUE(language["pages"].is_object()) << language.dump();
    for (const auto & [page, texts] : language["pages"].items())
        EXPECT_EQ(chinese_of(texts), std::vector<std::string>{}) << "page " << page;
    auto menu = tray_menu();
    ASSERT_TRUE(menu.has_value());
    std::vector<std::string> labels;
    for (const auto & [id, label] : menu->items) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Main Window", "Dictionary", "Shortcuts", "Settings", "User Guide",
                                                "Restart", "Quit", "Quorvel"}));

    // The user lays the model files into the folder "Open Model Dir" opens, and retries.
    lay_dictation_models(DICTATION_MODELS_DIR, data_ / "models");
    auto retried = step("retry", kModelLoadLimit);
    EXPECT_EQ(retried["ready"], true) << retried.dump();
    EXPECT_EQ(retried["engine"]["status"], "ready") << retried.dump();
    EXPECT_NE(retried.value("status", "").find("Press Alt+ArrowLeft or Click"), std::string::npos) << retried.dump();
    EXPECT_EQ(chinese_of(retried["chinese"]), std::vector<std::string>{}) << retried.dump();
    EXPECT_TRUE(window_shot("^Quorvel$", "first-start-widget-ready.png"));

    // Without a tray host nothing else leads back: the widget stays once the model is ready.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(window_visible("^Quorvel$"));
    auto tour_ready = step("tour-ready");
    EXPECT_EQ(tour_ready["noticeGone"], true) << tour_ready.dump();
    EXPECT_TRUE(window_shot("^Welcome to Quorvel$", "first-start-tour-with-model.png"));
    const int pages_with_tour = web_processes();
    step("tour-skip");
    EXPECT_TRUE(eventually([] { return !window_visible("^Welcome to Quorvel$"); }));
    // The finished tour's window and its page's process are gone, not only hidden.
    EXPECT_TRUE(eventually([] { return window_id("^Welcome to Quorvel$", false).empty(); }));
    EXPECT_TRUE(eventually([&] { return web_processes() < pages_with_tour; })) << pages_with_tour << " web processes before";
    EXPECT_TRUE(eventually([&] { return fs::exists(data_ / "ui_settings.json"); })) << log();
    EXPECT_TRUE(window_visible("^Quorvel$")) << "the screen is never left empty";

    // Minimised, the widget keeps a taskbar entry.
    const auto widget = window_id("^Quorvel$");
    step("minimise");
    EXPECT_TRUE(eventually([&] { return x_property(widget, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; }))
        << x_property(widget, "_NET_WM_STATE");
    EXPECT_EQ(x_property(widget, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos)
        << x_property(widget, "_NET_WM_STATE");
}

// A language chosen in the settings window reaches every window at once: the other pages, the
// tray's menu, the tour's title, and the file chooser's buttons (GTK's own words), which stays above
// the window that opened it.
TEST_F(FirstStart, ALanguageChosenInOneWindowReachesEveryWindowAndTheTray) {
    ASSERT_TRUE(serve_front_end_with(QUORVEL_FIRST_START_PROBE, {{"__PROBE_RUN__", "language"}}))
        << "this build has no front end: scripts/setup installs node and npm";
    // Files of the catalogue's sizes: start-up asks no hub and fails to load them, which changes
    // nothing here. No ui_settings.json: the tour opens.
    for (const auto * spec : quorvel::model_store::builtin_catalog().required_models(quorvel::asr_model_type::AsrModelType::ParaformerChinese))
        for (const auto & f : spec->files) {
            const auto path = data_ / "models" / spec->dir_name / f.path;
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary).close();
            fs::resize_file(path, f.size);
        }
    start();
    ASSERT_TRUE(eventually([] { return window_visible("^Welcome to Quorvel$"); })) << log();
    ASSERT_TRUE(tray_click("Settings"));
    ASSERT_TRUE(eventually([] { return window_visible(kSettingsTitle); })) << log();

    auto chosen = step("choose-chinese");
    EXPECT_EQ(chosen["lang"], "zh-CN") << chosen.dump();
    EXPECT_EQ(chosen["nav"], "通用") << chosen.dump();
    auto widget = step("widget-language");
    EXPECT_EQ(widget["title"], "语音输入") << widget.dump();
    // The failure shown before the change (the sparse files do not load) follows it too.
    EXPECT_EQ(widget["status"], "模型加载失败，请重试") << widget.dump();
    auto tour = step("tour-language");
    EXPECT_EQ(tour["title"], "欢迎使用 Quorvel") << tour.dump();
    EXPECT_EQ(tour["skip"], "跳过") << tour.dump();
    EXPECT_TRUE(eventually([] { return window_visible("^欢迎使用 Quorvel$"); })) << "the tour's window title";
    EXPECT_TRUE(eventually([] { return window_visible("^Quorvel 设置$"); })) << "the settings window's title";
    std::vector<std::string> labels;
    EXPECT_TRUE(eventually([&] {
        auto menu = tray_menu();
        labels.clear();
        if (menu)
            for (const auto & [id, label] : menu->items) labels.push_back(label);
        return !labels.empty() && labels.front() == "主窗口";
    })) << ::testing::PrintToString(labels);
    EXPECT_EQ(labels, (std::vector<std::string>{"主窗口", "词典", "快捷键", "设置", "使用引导", "重启", "退出", "Quorvel"}));
    EXPECT_TRUE(window_shot("^欢迎使用 Quorvel$", "language-tour-zh.png"));
    EXPECT_TRUE(window_shot("^Quorvel$", "language-widget-zh.png"));

    // The media page's chooser: its title is the page's, its buttons GTK's Chinese words, and it
    // belongs to the settings window.
    step("open-chooser");
    const std::string chooser = "^选择音视频文件$";
    ASSERT_TRUE(eventually([&] { return window_visible(chooser); })) << log();
    const auto settings = window_id("^Quorvel 设置$");
    const auto transient = x_property(window_id(chooser), "WM_TRANSIENT_FOR");
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(settings));
    EXPECT_NE(transient.find(std::string("# ") + hex), std::string::npos) << transient << " settings=" << hex;
    // The chooser's own rendering: no fixed colours to assert, a screenshot to look at.
    const auto shot = fs::path(QUORVEL_TEST_TMP) / "language-file-chooser-zh.png";
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(run_program({"import", "-window", window_id(chooser), shot.string()}).code, 0);
}

// The desktop's text scale (GDK_DPI_SCALE) in the real program, where the web view takes it as a
// zoom of the whole page, at 110 % and 125 %: the widget (failed offline, its state, reason and retry
// in view), every step of the tour (its buttons in view) and every page of the settings window keep
// each control and text within reach at the windows' default sizes. Screenshots: text110-*, text125-*.
TEST_F(FirstStart, TheWindowsHoldTheirLayoutWithTheDesktopsLargerText) {
    const fs::path probe = fs::path(QUORVEL_FIRST_START_PROBE).parent_path() / "layout-probe.js";
    for (const auto & [scale, tag, css_width, css_height] :
         {std::tuple{"1.1", "text110", 170, 225}, std::tuple{"1.25", "text125", 150, 200}}) {
        SCOPED_TRACE(scale);
        ASSERT_TRUE(serve_front_end_with(probe)) << "this build has no front end: scripts/setup installs node and npm";
        setenv("GDK_DPI_SCALE", scale, 1);
        setenv("QUORVEL_MODEL_HUB", "http://127.0.0.1:9", 1);
        fs::remove_all(data_);
        start();
        ASSERT_TRUE(eventually([] { return window_visible("^Welcome to Quorvel$"); })) << log();

        auto widget = step("layout-widget", 180s);
        EXPECT_EQ(widget["failed"], true) << widget.dump();
        EXPECT_EQ(widget["problems"], nlohmann::json::array()) << widget.dump();
        EXPECT_TRUE(window_shot("^Quorvel$", std::string(tag) + "-widget.png"));
        for (int n = 1; n <= 5; ++n) {
            auto tour = step("layout-tour-" + std::to_string(n));
            EXPECT_EQ(tour["problems"], nlohmann::json::array()) << "step " << n;
            EXPECT_TRUE(window_shot("^Welcome to Quorvel$", std::string(tag) + "-tour-step" + std::to_string(n) + ".png"));
        }
        ASSERT_TRUE(tray_click("Settings"));
        ASSERT_TRUE(eventually([] { return window_visible(kSettingsTitle); })) << log();
        auto settings = step("layout-settings", 180s);
        for (const auto & [page, problems] : settings["pages"].items()) EXPECT_EQ(problems, nlohmann::json::array()) << page;
        EXPECT_TRUE(window_shot(kSettingsTitle, std::string(tag) + "-model-management.png"));
        // The scale reached the pages: the 175 x 235 widget lays out in fewer CSS pixels.
        EXPECT_LT(widget["width"].get<int>(), css_width) << widget.dump();
        EXPECT_LT(widget["height"].get<int>(), css_height) << widget.dump();
        stop();
    }
}

}  // namespace
