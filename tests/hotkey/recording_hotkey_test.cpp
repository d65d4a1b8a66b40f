// The recording hotkey's registration, start-up choice and commands, on the fake shell with a
// settings file in a scratch folder and the real input monitor over a fake tap.
#include "hotkey/recording_hotkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "test_support.h"
#include "settings/ui_settings.h"
#include "fake_recording_control.h"
#include "hotkey/hotkey_binding.h"
#include "platform/shell/fake_shell.h"

namespace quorvel::hotkey {
namespace recording_hotkey_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::slurp;
using app::testing::spit;
using nlohmann::json;
using testing::FakeRecordingControl;

class Templates final : public TemplateShortcutCatalog {
public:
    std::expected<std::optional<std::vector<TemplateShortcutEntry>>, std::string> list_all() override { return list; }
    std::optional<std::vector<TemplateShortcutEntry>> list = std::vector<TemplateShortcutEntry>{};
};

struct Rig {
    explicit Rig(bool access = true) : access(access) {}
    ~Rig() {
        monitor.reset();
        rt.shutdown();
    }

    fs::path dir = app::testing::test_dir();
    app::testing::LogCapture logs{dir};
    settings::SettingsStore settings{paths::DataDir(dir / "data")};
    runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    platform::shell::FakeShell shell;
    HotkeyPressState press;
    FakeRecordingControl control{press};
    HotkeyHandlers handlers{HotkeyHandlerDeps{.control = control, .press_state = press, .emit_to_widget = {}}};
    bool access;
    std::shared_ptr<Templates> templates = std::make_shared<Templates>();
    std::unique_ptr<InputMonitor> monitor = std::make_unique<InputMonitor>(InputMonitorDeps{
        .runtime = rt,
        .press_state = press,
        .actions = monitor_actions(handlers, nullptr),
        .current_recording_hotkey = [this] { return hotkey.binding(); },
        .template_shortcuts = {},
        .hold_to_record = [this] { return settings.load_ui_settings().hold_to_record; },
        .input_access_granted = [this] { return this->access; },
        .start_tap = [](platform::input::InputTap::Callback cb) -> std::unique_ptr<platform::input::InputTap> {
            return std::make_unique<platform::input::FakeInputTap>(std::move(cb));
        },
    });
    RecordingHotkey hotkey{RecordingHotkeyDeps{
        .runtime = rt,
        .shell = shell,
        .settings = settings,
        .handlers = handlers,
        .input_access_granted = [this] { return this->access; },
        .refresh_internal_hooks = [this] { return monitor->refresh_internal_hooks(); },
        .templates = templates,
    }};

    fs::path file() const { return dir / "data" / "ui_settings.json"; }
    std::string stored() const { return json::parse(slurp(file())).value("recording_hotkey", ""); }
    void store(json changes) {
        auto s = json::parse(settings::serialize_ui_settings(settings::UiSettings::defaults()).value());
        s.update(changes);
        spit(file(), s.dump(2));
    }
    bool registered(std::string_view canonical) { return shell.fake_shortcuts.is_registered(parse_hotkey(canonical).value()); }
    std::vector<std::string> calls_after(std::size_t n) {
        for (int i = 0; i < 400 && control.calls().size() < n; ++i) std::this_thread::sleep_for(5ms);
        return control.calls();
    }
};

// No settings file yet: the default is registered, and the file stays absent so that onboarding
// still shows; a stored text is written back in its canonical form.
TEST(RecordingHotkey, FirstStartRegistersTheDefaultAndLeavesTheFileToOnboarding) {
    Rig rig;
    ASSERT_FALSE(fs::exists(rig.file()));
    rig.hotkey.init_recording_hotkey();
    EXPECT_TRUE(rig.registered("alt+ArrowLeft"));
    EXPECT_EQ(rig.hotkey.binding(), "alt+ArrowLeft");
    EXPECT_FALSE(fs::exists(rig.file()));

    rig.store({{"recording_hotkey", "Alt+ArrowLeft"}});
    rig.hotkey.init_recording_hotkey();
    EXPECT_EQ(rig.stored(), "alt+ArrowLeft");
}

struct InitCase {
    const char * name;
    const char * stored;
    bool access;
    const char * in_force;
    const char * stored_after;
    bool accelerator;  // in_force is registered with the global-shortcut plug-in
    const char * log;
};

class RecordingHotkeyInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(RecordingHotkeyInit, RegistersTheStoredHotkeyOrFallsBackToTheDefault) {
    const auto & c = GetParam();
    Rig rig(c.access);
    rig.store({{"recording_hotkey", c.stored}});
    rig.hotkey.init_recording_hotkey();
    EXPECT_EQ(rig.hotkey.binding(), c.in_force);
    EXPECT_EQ(rig.stored(), c.stored_after);
    if (c.accelerator) {
        EXPECT_TRUE(rig.registered(normalize_hotkey_string(c.in_force).value()));
    }
    EXPECT_EQ(rig.monitor->routes().size(), c.accelerator ? 0u : 1u);
    EXPECT_NE(rig.logs.text().find(c.log), std::string::npos) << rig.logs.text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordingHotkeyInit,
    ::testing::Values(
        // A legacy Fn key cannot come back: the default replaces it in the file.
        InitCase{"LegacyFn", "Fn", true, "Alt+ArrowLeft", "Alt+ArrowLeft", true,
                 "[快捷键初始化] 注册快捷键 Fn 失败: Fn 单键快捷键已不再支持"},
        // A single Alt key without input access: the default for this run, the choice kept.
        InitCase{"AltKeyWithoutInputAccess", "AltRight", false, "Alt+ArrowLeft", "AltRight", true,
                 "[快捷键初始化] 注册快捷键 AltRight 失败: 需要开启输入监听权限"},
        InitCase{"AltKeyWithInputAccess", "RightOption", true, "AltRight", "AltRight", false,
                 "设置内部监听快捷键: AltRight"},
        InitCase{"BlankMeansTheDefault", "  ", true, "alt+ArrowLeft", "alt+ArrowLeft", true, "X11 输入监听已停用"}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(RecordingHotkey, SetNormalisesRegistersSavesAndAnnounces) {
    Rig rig;
    rig.hotkey.init_recording_hotkey();
    const auto rows = recording_hotkey_commands(rig.hotkey);
    const auto row = [&rows](std::string_view name) -> const ipc::CommandSpec * {
        const auto it = std::find_if(rows.begin(), rows.end(), [name](const auto & r) { return r.name == name; });
        return it == rows.end() ? nullptr : &*it;
    };
    const auto * set_row = row("set_recording_hotkey");
    ASSERT_NE(set_row, nullptr);
    const auto & set = *set_row;
    auto r = set.handler({{"payload", {{"hotkey", " option+space "}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json(true));
    EXPECT_EQ(rig.stored(), "alt+Space");
    EXPECT_TRUE(rig.registered("alt+Space"));
    EXPECT_FALSE(rig.registered("alt+ArrowLeft"));
    // No widget window in this shell: the event goes to every window.
    const auto events = rig.shell.emitted(RecordingHotkeyUpdated::kName);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, json("alt+Space"));
    EXPECT_FALSE(events[0].target);

    const auto * get_row = row("get_recording_hotkey");
    ASSERT_NE(get_row, nullptr);
    const auto & get = *get_row;
    EXPECT_EQ(get.handler(json::object()).value(), json("alt+Space"));  // a plain string
    EXPECT_TRUE(rig.registered("alt+Space"));

    // A single left Alt key becomes a route of the input monitor; no accelerator stays registered.
    EXPECT_TRUE(rig.hotkey.set_recording_hotkey("LeftOption"));
    EXPECT_FALSE(rig.registered("alt+Space"));
    EXPECT_EQ(rig.monitor->routes(), (RouteTable{{HookSource::AltLeft, RouteTarget{"AltLeft", std::nullopt}}}));
}

TEST(RecordingHotkey, SetRefusesWhatCannotServeAndTemplateConflicts) {
    Rig rig;
    rig.store(json::object());  // an installation past onboarding
    rig.hotkey.init_recording_hotkey();
    rig.templates->list = std::vector<TemplateShortcutEntry>{
        {"t0", "坏快捷键", "Mouse Side2"},  // cannot be normalised: skipped
        {"t1", "润色", "AltLeft"},
        {"t2", "翻译", std::nullopt},
    };
    struct Case {
        const char * text;
        std::string error;
    };
    const Case cases[] = {
        {"   ", "快捷键不能为空"},
        {"Option", single_modifier_unsupported_message(SingleModifier::Alt)},
        {"Command", single_modifier_unsupported_message(SingleModifier::Win)},
        {"LeftOption", "快捷键 AltLeft 已被模板「润色」占用"},
        {"Shift", "暂不支持将 Shift 作为单修饰键"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        auto r = rig.hotkey.set_recording_hotkey(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(rig.stored(), "alt+ArrowLeft");
    EXPECT_TRUE(rig.registered("alt+ArrowLeft"));
    EXPECT_TRUE(rig.hotkey.set_recording_hotkey("RightOption"));
    EXPECT_NE(rig.logs.text().find("[快捷键] 跳过无法规范化的模板快捷键: template_id=t0"), std::string::npos);

    rig.access = false;
    auto denied = rig.hotkey.set_recording_hotkey("RightAlt");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), std::string(kInputAccessRequiredMessage));
}

// A new accelerator the plug-in refuses leaves the user with the previous one, registered again.
TEST(RecordingHotkey, RefusedAcceleratorPutsThePreviousOneBack) {
    Rig rig;
    rig.store(json::object());  // an installation past onboarding
    rig.hotkey.init_recording_hotkey();
    rig.shell.fake_shortcuts.taken_by_others.push_back(parse_hotkey("control+KeyK").value());
    auto r = rig.hotkey.set_recording_hotkey("Ctrl+K");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "注册快捷键失败: 快捷键已被其他程序占用");
    EXPECT_TRUE(rig.registered("alt+ArrowLeft"));
    EXPECT_EQ(rig.hotkey.binding(), "alt+ArrowLeft");
    EXPECT_EQ(rig.stored(), "alt+ArrowLeft");
    EXPECT_TRUE(rig.shell.emitted(RecordingHotkeyUpdated::kName).empty());

    // And the restored accelerator still starts recordings.
    ASSERT_TRUE(rig.shell.fake_shortcuts.trigger(parse_hotkey("alt+ArrowLeft").value(), platform::shell::ShortcutState::Pressed));
    EXPECT_EQ(rig.calls_after(1), std::vector<std::string>{"start alt+ArrowLeft"});
}

// Pages read the hotkey when they open: the read registers nothing and writes nothing. A binding
// start-up could not serve is tried again by the next registration (a refused set puts it back).
TEST(RecordingHotkey, ReadingRegistersAndWritesNothing) {
    Rig rig;
    rig.store({{"recording_hotkey", "Option+Space"}});
    const auto file = slurp(rig.file());
    EXPECT_EQ(rig.hotkey.get_recording_hotkey(), "alt+Space");  // before start-up: the stored text
    EXPECT_FALSE(rig.registered("alt+Space"));
    EXPECT_TRUE(rig.hotkey.binding().empty());

    auto & keys = rig.shell.fake_shortcuts;
    keys.taken_by_others = {parse_hotkey("alt+Space").value(), parse_hotkey("alt+ArrowLeft").value()};
    rig.hotkey.init_recording_hotkey();  // neither the stored hotkey nor the default can be served
    keys.taken_by_others = {parse_hotkey("control+KeyK").value()};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rig.hotkey.get_recording_hotkey(), "alt+Space");
    EXPECT_FALSE(rig.registered("alt+Space"));
    EXPECT_FALSE(rig.registered("alt+ArrowLeft"));
    EXPECT_EQ(slurp(rig.file()), file);

    auto refused = rig.hotkey.set_recording_hotkey("Ctrl+K");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(rig.registered("alt+Space"));
    EXPECT_EQ(rig.hotkey.get_recording_hotkey(), "alt+Space");
}

// The mode is read from the settings file at every key event.
TEST(RecordingHotkey, KeyEventsFollowTheModeStoredAtThatMoment) {
    Rig rig;
    rig.hotkey.init_recording_hotkey();
    const auto accel = parse_hotkey("alt+ArrowLeft").value();
    auto & keys = rig.shell.fake_shortcuts;

    keys.trigger(accel, platform::shell::ShortcutState::Pressed);
    ASSERT_EQ(rig.calls_after(1).size(), 1u);
    keys.trigger(accel, platform::shell::ShortcutState::Released);
    EXPECT_EQ(rig.calls_after(2), (std::vector<std::string>{"start alt+ArrowLeft", "stop -"}));
    EXPECT_FALSE(rig.press.in_flight);

    rig.store({{"recording_hotkey", "alt+ArrowLeft"}, {"hold_to_record", false}});
    std::this_thread::sleep_for(250ms);  // the press gate's interval
    keys.trigger(accel, platform::shell::ShortcutState::Pressed);
    ASSERT_EQ(rig.calls_after(3).size(), 3u);
    keys.trigger(accel, platform::shell::ShortcutState::Released);  // toggle mode: a release stops nothing
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(rig.control.recording);
    keys.trigger(accel, platform::shell::ShortcutState::Pressed);
    EXPECT_EQ(rig.calls_after(4), (std::vector<std::string>{"start alt+ArrowLeft", "stop -", "start alt+ArrowLeft",
                                                            "stop alt+ArrowLeft"}));
}

}  // namespace
}  // namespace recording_hotkey_test
}  // namespace quorvel::hotkey
