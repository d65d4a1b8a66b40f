// The command table of this build through the dispatcher: which commands are served, with the
// right mode, and the small commands of the modules that need no fixture of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "all_commands.h"
#include "settings/ui_settings.h"
#include "harness.h"

namespace quorvel::app::testing {
namespace {

using nlohmann::json;

// Checks the table in both directions: each registered name must be in kAllCommands with the same
// mode, and the size comparison further down then leaves no listed command unserved.
TEST(CommandTable, ServesKnownCommandsWithTheirModesAndReportsCoverage) {
    Harness h;
    std::map<std::string_view, ipc::Mode> known;
    // emplace keeps the first entry of a repeated name, so a duplicate shows up as a map smaller
    // than the list in the assertion that follows.
    for (const auto & c : kAllCommands) known.emplace(c.name, c.mode);
    ASSERT_EQ(known.size(), kAllCommands.size()) << "a name listed twice";

    const auto & table = h.dispatcher->table();
    for (const auto & name : table.names()) {
        auto it = known.find(name);
        // This has to be a fatal check, because the next line dereferences the iterator.
        ASSERT_NE(it, known.end()) << name << " is not a front-end command";
        EXPECT_EQ(table.find(name)->mode, it->second) << name;
    }
    std::string served, missing;
    // The conditional picks one of the two strings by reference, so a single pass sorts the names;
    // `missing` is used again as the message of the size check.
    for (const auto & c : kAllCommands) (table.find(c.name) ? served : missing) += std::string("  ") + std::string(c.name) + "\n";
    std::printf("registered %zu of %zu commands:\n%sleft to later modules:\n%s", table.size(), kAllCommands.size(),
                served.c_str(), missing.c_str());

    for (const char * here : {"get_floating_ball_enabled", "get_hotkey_capabilities", "check_accessibility_permission",
                              "cancel_media_transcribe", "get_supported_media_formats", "open_windows_sound_settings"})
        EXPECT_NE(table.find(here), nullptr) << here;
    // Every module is in this build; an unknown name is never a fake success.
    EXPECT_EQ(table.size(), kAllCommands.size()) << "missing:\n" << missing;
    auto a = h.call("list_prompt_template");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json("Command list_prompt_template not found"));
}

TEST(CommandTable, BoolSetterArgumentFailuresLeaveTheSettingsFileAlone) {
    Harness h;
    const auto file = h.data_dir() / "ui_settings.json";
    auto missing = h.call("set_mute_on_recording", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, json("command set_mute_on_recording missing required key enabled"));
    // The text "true" is not coerced to a boolean; only a JSON boolean is accepted.
    auto text = h.call("set_mute_on_recording", {{"enabled", "true"}});
    EXPECT_FALSE(text.ok);
    ASSERT_TRUE(text.value.is_string());
    // Only the start of the text is pinned; the wording after the command name may vary.
    EXPECT_TRUE(text.value.get<std::string>().starts_with("invalid args `enabled` for command `set_mute_on_recording`"));
    // This check must stay ahead of the valid call below, which writes the file; here it covers
    // both refused calls at once.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(h.call("set_mute_on_recording", {{"enabled", true}}).ok);
    EXPECT_TRUE(settings::parse_ui_settings(slurp(file))->mute_on_recording);
}

TEST(CommandTable, OptionalDeviceNameTakesAbsentNullOrText) {
    Harness h;
    const auto file = h.data_dir() / "ui_settings.json";
    // Rereads the file on each use, so the test sees what was written to disk and not a value held
    // in memory.
    auto stored = [&] { return settings::parse_ui_settings(slurp(file)).value().selected_microphone_name; };
    struct Case {
        const char * what;
        json args;
        std::optional<std::string> expect;
    };
    // The order matters: a text case comes before each clearing case, so there is a name to
    // remove. With "absent" and "null" side by side, the second would pass without doing anything.
    const Case cases[] = {
        {"text", {{"deviceName", "系统默认"}}, "系统默认"},
        {"absent", json::object(), std::nullopt},
        {"text again", {{"deviceName", "USB Mic"}}, "USB Mic"},
        {"null", {{"deviceName", nullptr}}, std::nullopt},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        auto a = h.call("set_selected_microphone", c.args);
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_TRUE(a.value.is_null());
        EXPECT_EQ(stored(), c.expect);
    }
    // The last table case cleared the name, so one is stored again to show that the refused number
    // leaves it in place.
    ASSERT_TRUE(h.call("set_selected_microphone", {{"deviceName", "USB Mic"}}).ok);
    auto number = h.call("set_selected_microphone", {{"deviceName", 7}});
    EXPECT_FALSE(number.ok);
    ASSERT_TRUE(number.value.is_string());
    EXPECT_TRUE(number.value.get<std::string>().starts_with("invalid args `deviceName` for command `set_selected_microphone`"));
    EXPECT_EQ(stored(), "USB Mic");
}

TEST(CommandTable, SmallModuleCommandsAnswerThroughTheTable) {
    Harness h;
    EXPECT_EQ(h.call("get_supported_media_formats").value,
              json({"wav", "mp3", "flac", "aac", "m4a", "ogg", "mp4", "mkv", "webm", "mov"}));
    EXPECT_EQ(h.call("get_hotkey_capabilities").value, json({{"single_modifiers", {"AltLeft", "AltRight"}}}));
    EXPECT_EQ(h.call("open_windows_sound_settings").value, json({{"ok", true}}));
    // The command reports ok although nothing was started through the launcher.
    EXPECT_TRUE(h.launcher->calls().empty());

    EXPECT_EQ(h.call("check_accessibility_permission").value, json(true));
    // The same command is called before and after the flip, which shows that the flag is read per
    // call and not once when the harness is built.
    h.trusted = false;
    EXPECT_EQ(h.call("check_accessibility_permission").value, json(false));

    // Defaults without a file; then the saved value.
    EXPECT_EQ(h.call("get_floating_ball_enabled").value, json(true));
    // The saved value is the opposite of the default, so the next read can only pass if the setter
    // took effect.
    ASSERT_TRUE(h.call("set_floating_ball_enabled", {{"enabled", false}}).ok);
    EXPECT_EQ(h.call("get_floating_ball_enabled").value, json(false));

    // Cancelling with nothing running answers null.
    auto cancel = h.call("cancel_media_transcribe");
    EXPECT_TRUE(cancel.ok);
    EXPECT_TRUE(cancel.value.is_null());
    // A null answer alone would not show that the request reached the module, so the log line is
    // checked as well.
    EXPECT_NE(h.log().find("[quorvel_lib::transcribe::file_transcribe_command][INFO] 用户请求取消转录"), std::string::npos);
}

TEST(CommandTable, AsyncModuleCommandReportsPayloadFailureAfterAcceptance) {
    Harness h;
    // An empty object fails on the missing key, with the same wording that a synchronous setter
    // gives.
    auto a = h.call("save_postprocess_config", json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json("command save_postprocess_config missing required key payload"));
}

}  // namespace
}  // namespace quorvel::app::testing
