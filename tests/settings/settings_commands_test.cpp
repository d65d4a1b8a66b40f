/*
 * Runs the settings commands by name through Core::call and checks what they leave behind: the
 * stored JSON, the mirrors in the state, the update events and the calls made to hooks. A setter
 * saves first, so a failed save leaves the mirror as it was, while a failed hotkey registration
 * returns an error with the new value already stored. Hooks are optional, and a Core built without
 * them still saves and refreshes. The hooks here append to a log, which lets a test check both
 * which of them ran and in what order.
 */
#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace quorvel::settings {
namespace {

using namespace quorvel::app::testing;
using nlohmann::json;

TEST(SettingsCommands, EachSetterWritesOnlyItsKeyAndRefreshes) {
    struct Case {
        const char * command;
        const char * key;
        bool value;  // differs from the default
    };
    const Case cases[] = {
        {"set_keep_microphone_alive_setting", "keep_microphone_alive", true},
        {"set_force_clipboard_input_setting", "force_clipboard_input", false},
        {"set_convert_chinese_numbers_setting", "convert_chinese_number", false},
        {"set_keep_output_in_clipboard_setting", "keep_output_in_clipboard", true},
        {"set_output_traditional_chinese_setting", "output_traditional_chinese", true},
        {"set_mute_on_recording", "mute_on_recording", true},
        {"set_floating_ball_enabled", "floating_ball_enabled", false},
    };
    for (const auto & c : cases) {
        // A new Core for each case, so the update count below starts from zero.
        Core core(test_dir());
        // Start from a file with user choices the setter must keep.
        auto start = UiSettings::defaults();
        start.recording_hotkey = "Ctrl+Space";
        start.asr_languages = {{"SenseVoiceSmall", "ja"}};
        ASSERT_TRUE(core.store.save_ui_settings(start));
        const json before = core.file();

        auto r = core.call(c.command, {{"enabled", c.value}});
        ASSERT_TRUE(r) << c.command << ": " << core.failure_text(r);
        EXPECT_TRUE(r->is_null());
        // The expected file is the earlier one with a single key replaced, so a setter that reset
        // the hotkey or the languages, or touched another key, would fail the comparison.
        json expected = before;
        expected[c.key] = c.value;
        EXPECT_EQ(core.file(), expected) << c.command;
        ASSERT_EQ(core.updates().size(), 1u) << c.command;
        EXPECT_EQ(core.updates()[0]["effective"][c.key], c.value) << c.command;

        // The same value again still writes and refreshes.
        ASSERT_TRUE(core.call(c.command, {{"enabled", c.value}}));
        EXPECT_EQ(core.updates().size(), 2u) << c.command;
    }
}

TEST(SettingsCommands, NumbersMirrorChangesOnlyAfterASuccessfulSave) {
    Core core(test_dir());
    ASSERT_TRUE(core.store.save_ui_settings(UiSettings::defaults()));
    {
        // The save fails while ro is in scope. The same call succeeds after the block, which ties
        // the first failure to the directory and not to the arguments.
        ReadOnlyDir ro(core.dir / "data");
        EXPECT_FALSE(core.call("set_convert_chinese_numbers_setting", {{"enabled", false}}));
    }
    EXPECT_TRUE(core.state.convert_chinese_number.get()) << "recordings keep the value the file holds";
    ASSERT_TRUE(core.call("set_convert_chinese_numbers_setting", {{"enabled", false}}));
    EXPECT_FALSE(core.state.convert_chinese_number.get());
}

TEST(SettingsCommands, HoldToRecordRegistersTheSavedHotkeyAgain) {
    HookLog hooks;
    // Captured by reference and read at each registration: empty lets the hook succeed, other text
    // becomes its error. The test changes it between two calls on the same Core.
    std::string failure;
    SettingsHooks h;
    h.register_recording_hotkey = [&](const std::string & hotkey) -> std::expected<void, std::string> {
        hooks.add("register " + hotkey);
        if (!failure.empty()) return std::unexpected(failure);
        return {};
    };
    Core core(test_dir(), h);
    auto s = UiSettings::defaults();
    s.recording_hotkey = "AltRight";
    ASSERT_TRUE(core.store.save_ui_settings(s));

    ASSERT_TRUE(core.call("set_hold_to_record_setting", {{"enabled", false}}));
    // The command carries no hotkey, so the name passed to the hook has to come from the saved
    // settings.
    EXPECT_EQ(hooks.get(), std::vector<std::string>{"register AltRight"});
    EXPECT_EQ(core.updates().size(), 1u);

    failure = "需要开启辅助功能权限后才能使用 Option 单键快捷键";
    // The hook's message reaches the caller unchanged, with no prefix added.
    EXPECT_EQ(core.failure_text(core.call("set_hold_to_record_setting", {{"enabled", true}})), failure);
    EXPECT_EQ(core.file()["hold_to_record"], true) << "the value stays saved";
    // Still the one update from the first call: registration comes before the refresh, and its
    // failure ends the command there.
    EXPECT_EQ(core.updates().size(), 1u) << "no refresh after a failed registration";

    // Without a dictation session there is no hotkey to register again: the setting is just saved.
    Core unwired(test_dir().concat("_unwired"));
    EXPECT_TRUE(unwired.call("set_hold_to_record_setting", {{"enabled", false}}));
    EXPECT_EQ(unwired.file()["hold_to_record"], false);
    EXPECT_EQ(unwired.updates().size(), 1u);
}

// Settable hooks for the microphone stream, the preview and the floating ball. The closures from
// make() capture this and read the fields when they run, so a StreamHooks must stay in place and
// outlive the Core that uses it; the tests get this by declaring it before the Core.
struct StreamHooks {
    HookLog log;
    bool recording = false;
    // The source name of the running preview, or nullopt when there is none.
    std::optional<std::string> preview;
    // Empty means that opening the stream succeeds.
    std::string stream_failure;

    SettingsHooks make() {
        SettingsHooks h;
        h.is_recording = [this] { return recording; };
        h.init_persistent_stream = [this]() -> std::expected<void, std::string> {
            log.add("init");
            if (!stream_failure.empty()) return std::unexpected(stream_failure);
            return {};
        };
        h.shutdown_persistent_stream = [this] { log.add("shutdown"); };
        h.hide_floating_ball = [this] { log.add("hide"); };
        h.running_preview_source = [this] { return preview; };
        h.start_microphone_preview = [this](const std::string & src, bool force) -> std::expected<void, std::string> {
            // A forced restart for the source settings is logged as "preview settings force", so
            // one string checks both arguments.
            log.add("preview " + src + (force ? " force" : ""));
            return {};
        };
        return h;
    }
};

TEST(SettingsCommands, KeepMicrophoneAliveOpensOrClosesTheStreamUnlessRecording) {
    struct Case {
        bool recording;
        bool enabled;
        std::string stream_failure;
        std::vector<std::string> calls;
    };
    // While a recording runs, neither value touches the stream, hence the empty call lists. In the
    // last row init is called and fails, yet the command is still expected to succeed.
    const Case cases[] = {
        {false, true, "", {"init"}},
        {false, false, "", {"shutdown"}},
        {true, true, "", {}},
        {true, false, "", {}},
        {false, true, "设备忙", {"init"}},  // logged; the command still succeeds
    };
    for (const auto & c : cases) {
        StreamHooks hooks;
        hooks.recording = c.recording;
        hooks.stream_failure = c.stream_failure;
        Core core(test_dir(), hooks.make());
        LogCapture logs(core.dir);
        ASSERT_TRUE(core.call("set_keep_microphone_alive_setting", {{"enabled", c.enabled}}));
        EXPECT_EQ(hooks.log.get(), c.calls) << c.recording << c.enabled;
        // Holds in all rows: the setting is stored even when a recording postpones its effect or
        // the stream cannot be opened.
        EXPECT_EQ(core.file()["keep_microphone_alive"], c.enabled);
        if (!c.stream_failure.empty()) {
            EXPECT_NE(logs.text().find("[WARN] 常驻音频流初始化失败: 设备忙，将在下次录音时重试"), std::string::npos);
        }
        if (c.recording) {
            EXPECT_NE(logs.text().find("录音会话进行中，常驻麦克风设置将在下次录音时生效"), std::string::npos);
        }
    }
}

TEST(SettingsCommands, SelectedMicrophoneIsTrimmedAndMovesStreamAndPreview) {
    struct Case {
        json args;
        std::optional<std::string> stored;
        const char * logged;
    };
    // A missing, null or blank name clears the choice and is stored as null, and the log then
    // shows the system default label. The last row passes that same label as a name: it is stored
    // as ordinary text, not turned into null.
    const Case cases[] = {
        {json::object(), std::nullopt, "系统默认"},
        {{{"deviceName", nullptr}}, std::nullopt, "系统默认"},
        {{{"deviceName", " \t\u3000"}}, std::nullopt, "系统默认"},
        {{{"deviceName", "  USB 麦克风 "}}, "USB 麦克风", "USB 麦克风"},
        {{{"deviceName", "系统默认"}}, "系统默认", "系统默认"},
    };
    for (const auto & c : cases) {
        StreamHooks hooks;
        hooks.preview = "settings";
        Core core(test_dir(), hooks.make());
        auto s = UiSettings::defaults();
        // Keep-alive is on so that there is a stream to move, and the old name makes a cleared
        // choice differ from one that was never written.
        s.keep_microphone_alive = true;
        s.selected_microphone_name = "old";
        ASSERT_TRUE(core.store.save_ui_settings(s));
        LogCapture logs(core.dir);

        ASSERT_TRUE(core.call("set_selected_microphone", c.args));
        const auto stored = core.file()["selected_microphone_name"];
        EXPECT_EQ(stored.is_null() ? std::nullopt : std::optional<std::string>(stored), c.stored) << c.args.dump();
        EXPECT_EQ(core.state.system_settings.get().selected_microphone_name, c.stored);
        // The order matters: the stream is closed before it is opened again, and the preview
        // restarts last, under the source name it already had.
        EXPECT_EQ(hooks.log.get(), (std::vector<std::string>{"shutdown", "init", "preview settings force"}));
        EXPECT_NE(logs.text().find(std::string("[Microphone] 手动选择麦克风已更新: ") + c.logged), std::string::npos);
    }
}

TEST(SettingsCommands, MicrophoneChangeDuringRecordingLeavesTheStreamButRestartsThePreview) {
    StreamHooks hooks;
    hooks.recording = true;
    hooks.preview = "onboarding";
    Core core(test_dir(), hooks.make());
    auto s = UiSettings::defaults();
    s.keep_microphone_alive = true;
    ASSERT_TRUE(core.store.save_ui_settings(s));
    core.settings.bootstrap_system_settings();

    ASSERT_TRUE(core.call("set_selected_microphone", {{"deviceName", "Headset"}}));
    // Keep-alive is on here as well, so the missing shutdown and init come from the recording
    // alone.
    EXPECT_EQ(hooks.log.get(), std::vector<std::string>{"preview onboarding force"});
    EXPECT_EQ(core.file()["selected_microphone_name"], "Headset");

    // No preview running and keep-alive off: only the save and the refresh.
    StreamHooks idle;
    // The suffix gives the second Core a directory of its own, apart from the file the first one
    // wrote.
    Core quiet(test_dir().concat("_quiet"), idle.make());
    ASSERT_TRUE(quiet.call("set_selected_microphone", {{"deviceName", "Headset"}}));
    EXPECT_TRUE(idle.log.get().empty());
    EXPECT_EQ(quiet.updates().size(), 1u);
}

TEST(SettingsCommands, FloatingBallIsHiddenOnlyWhenDisabled) {
    StreamHooks hooks;
    Core core(test_dir(), hooks.make());
    ASSERT_TRUE(core.call("set_floating_ball_enabled", {{"enabled", true}}));
    EXPECT_TRUE(hooks.log.get().empty());
    ASSERT_TRUE(core.call("set_floating_ball_enabled", {{"enabled", false}}));
    // The log covers both calls, so a single entry also shows that enabling the ball did not hide
    // it.
    EXPECT_EQ(hooks.log.get(), std::vector<std::string>{"hide"});

    // No hide hook is set here, and disabling the ball still saves and refreshes.
    Core no_panel(test_dir().concat("_nopanel"));
    ASSERT_TRUE(no_panel.call("set_floating_ball_enabled", {{"enabled", false}}));
    EXPECT_EQ(no_panel.updates().size(), 1u);
}

TEST(SettingsCommands, OpenDatasetDirCreatesTheFolderAndOpensItAsOneArgument) {
    Core core(test_dir());
    auto r = core.call("open_dataset_dir");
    ASSERT_TRUE(r) << core.failure_text(r);
    const auto dataset = core.dir / "data" / "dataset";
    EXPECT_TRUE(fs::is_directory(dataset));
    const auto calls = core.launcher.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "xdg-open");
    // The whole path is one element of the argument list, so a space in it would not split it into
    // two.
    EXPECT_EQ(calls[0].args, std::vector<std::string>{dataset.string()});

    core.launcher.failure = "No such file or directory (os error 2)";
    EXPECT_EQ(core.failure_text(core.call("open_dataset_dir")), "打开目录失败: No such file or directory (os error 2)");

    Core blocked(test_dir().concat("_blocked"));
    // A regular file already has the folder's name, so creating the directory fails and the error
    // carries the prefix for that step, not the one for opening.
    spit(blocked.dir / "data" / "dataset", "");
    EXPECT_TRUE(blocked.failure_text(blocked.call("open_dataset_dir")).starts_with("创建数据集目录失败: "));
}

TEST(SettingsCommands, LaunchAtLogin) {
    Core core(test_dir());
    EXPECT_EQ(core.call("get_autostart_enabled").value(), false);
    // Unlike the UI setters above, which answer null, this command answers with the resulting
    // state.
    EXPECT_EQ(core.call("set_autostart_enabled", {{"enabled", true}}).value(), true);
    EXPECT_EQ(core.call("get_autostart_enabled").value(), true);
    EXPECT_FALSE(fs::exists(core.dir / "data" / "ui_settings.json")) << "launch at login is not a UI setting";
    EXPECT_TRUE(core.updates().empty());

    // One failure text serves all three calls below: enabling and disabling add their own
    // prefixes, while the query passes the text on as it is.
    core.autostart.failure = "boom";
    EXPECT_EQ(core.failure_text(core.call("set_autostart_enabled", {{"enabled", true}})), "启用自启动失败: boom");
    EXPECT_EQ(core.failure_text(core.call("set_autostart_enabled", {{"enabled", false}})), "禁用自启动失败: boom");
    EXPECT_EQ(core.failure_text(core.call("get_autostart_enabled")), "boom");
}

TEST(SettingsCommands, GetAiSettingsAnswersTheFileRecord) {
    Core core(test_dir());
    auto r = core.call("get_ai_settings");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["global"]["current_model"], "glm-4-flash");
    EXPECT_EQ((*r)["prompts"].size(), 5u);
    // No AI settings were saved beforehand, so asking for them is what created the file, with the
    // five default prompts.
    EXPECT_TRUE(fs::exists(core.dir / "data" / "ai_settings.json"));
}

}  // namespace
}  // namespace quorvel::settings
