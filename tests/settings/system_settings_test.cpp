/*
 * Drives the system settings through a full core and checks what each step leaves behind.
 * Bootstrap loads the file into the state as version 1 and sends nothing; each successful setter
 * then saves, refreshes the state and sends one event with the next version. Snapshots only read.
 * A refused argument or a failed save must leave file, state and events as they were, so the
 * failure tests look at those as well as at the message.
 */
#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace quorvel::settings {
namespace {

using namespace quorvel::app::testing;
using nlohmann::json;

TEST(SystemSettings, PunctuationModeFallsBackToTheLegacyFlag) {
    struct Case {
        const char * file;
        const char * expected;
    };
    // The old flag counts only when no mode is stored: false gives keep, while true or no flag at
    // all gives remove_trailing. In the last case the flag alone would give keep, but the stored
    // remove_all wins.
    const Case cases[] = {
        {R"({"remove_trailing_period": false})", "keep"},
        {R"({"remove_trailing_period": true})", "remove_trailing"},
        {R"({})", "remove_trailing"},
        {R"({"punctuation_mode": "remove_all", "remove_trailing_period": false})", "remove_all"},
    };
    for (const auto & c : cases) {
        Core core(test_dir());
        // Written after the core is built and with no bootstrap, so the snapshot has to read the
        // file when it is asked.
        spit(core.dir / "data" / "ui_settings.json", c.file);
        const auto snap = core.settings.get_system_settings_snapshot().to_json();
        EXPECT_EQ(snap["preference"]["punctuation_mode"], c.expected) << c.file;
        EXPECT_EQ(snap["effective"]["punctuation_mode"], c.expected) << c.file;
        EXPECT_TRUE(snap["preference"]["selected_microphone_name"].is_null());
    }
}

TEST(SystemSettings, BootstrapStoresTheFileWithoutAnEvent) {
    Core core(test_dir());
    spit(core.dir / "data" / "ui_settings.json",
         R"({"punctuation_mode": "keep", "convert_chinese_number": false, "save_dataset": true, "filter_filler_words": true,
             "selected_microphone_name": "USB Mic"})");
    // Has to exist before the bootstrap, whose log lines are checked below.
    LogCapture logs(core.dir);
    core.settings.bootstrap_system_settings();
    EXPECT_EQ(core.state.settings_snapshot_version.load(), 1u);
    EXPECT_EQ(core.state.punctuation_mode.get(), PunctuationMode::Keep);
    EXPECT_FALSE(core.state.convert_chinese_number.get());
    EXPECT_TRUE(core.state.save_dataset.get());
    EXPECT_TRUE(core.state.filter_filler_words.get());
    EXPECT_EQ(core.state.system_settings.get().selected_microphone_name, "USB Mic");
    // The version has moved to 1, yet no page is told: only setters send the update event.
    EXPECT_TRUE(core.updates().empty());
    const auto text = logs.text();
    EXPECT_NE(text.find("[quorvel_lib::settings][INFO] [Settings] 已刷新(trigger=startup_bootstrap): save_dataset=true (配置: "
                        "true), filter_filler_words=true (配置: true)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[Settings] 启动初始化: punctuation_mode=Keep, convert_chinese_numbers=false, "
                        "output_traditional_chinese=false, save_dataset=true (配置: true), filter_filler_words=true (配置: true)"),
              std::string::npos)
        << text;
}

TEST(SystemSettings, EachSetterSavesRefreshesAndBroadcastsTheNextVersion) {
    Core core(test_dir());
    core.settings.bootstrap_system_settings();  // version 1

    auto first = core.call("set_punctuation_mode_setting", {{"mode", "remove_all"}});
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_null());
    EXPECT_EQ(core.file()["punctuation_mode"], "remove_all");
    // The old flag is written along with the mode: true for remove_all here, false for keep
    // further down.
    EXPECT_EQ(core.file()["remove_trailing_period"], true);

    // A snapshot between two setters reports the first one's version and changes nothing.
    EXPECT_EQ(core.call("get_system_settings_snapshot")->at("snapshot_version"), 2);

    ASSERT_TRUE(core.call("set_dataset_settings", {{"payload", {{"save_dataset", true}, {"dataset_dir", "/d/set"}}}}));
    ASSERT_TRUE(core.call("set_dataset_settings", {{"payload", {{"save_dataset", false}}}}));
    EXPECT_EQ(core.file()["dataset_dir"], "/d/set") << "no directory given keeps the stored one";
    ASSERT_TRUE(core.call("set_punctuation_mode_setting", {{"mode", "keep"}}));
    EXPECT_EQ(core.file()["remove_trailing_period"], false);
    ASSERT_TRUE(core.call("set_filter_filler_words_setting", {{"enabled", true}}));

    const auto updates = core.updates();
    // Five setter calls succeeded: two for the mode, two for the dataset and one for filler words.
    // With bootstrap at version 1 they carry 2 to 6, hence i + 2; had the snapshot in between
    // counted, the numbers would have a gap.
    ASSERT_EQ(updates.size(), 5u);
    for (std::size_t i = 0; i < updates.size(); ++i) EXPECT_EQ(updates[i]["snapshot_version"], i + 2);

    // The last payload exactly.
    SystemSettingsEffective expected;
    // Filler words and the keep mode come from the last two setters; the values set to true below
    // were never touched and are the defaults.
    expected.filter_filler_words = true;
    expected.punctuation_mode = PunctuationMode::Keep;
    expected.convert_chinese_number = expected.hold_to_record = expected.floating_ball_enabled = true;
    expected.force_clipboard_input = true;
    const Json exp = {{"preference", expected.to_json()}, {"effective", expected.to_json()}, {"snapshot_version", 6}};
    EXPECT_EQ(updates.back(), exp);  // ordered: the members as declared
    EXPECT_EQ(core.settings.get_system_settings_snapshot().to_json(), exp);
    // Compares text, because the order of keys shows only there. The first 40 characters end
    // inside the word true, which is why the expected string stops at tru.
    EXPECT_EQ(core.settings.get_system_settings_snapshot().to_json().dump().substr(0, 40),
              R"({"preference":{"filter_filler_words":tru)")
        << "the snapshot keeps its declared key order";
    EXPECT_EQ(core.state.punctuation_mode.get(), PunctuationMode::Keep);
    EXPECT_TRUE(core.state.filter_filler_words.get());
}

TEST(SystemSettings, FailedSaveGivesTheErrorAndNoEvent) {
    Core core(test_dir());
    core.settings.bootstrap_system_settings();
    // The file must be there before the guard is made, since ReadOnlyDir lends only the files it
    // finds at that moment.
    ASSERT_TRUE(core.store.save_ui_settings(UiSettings::defaults()));
    {
        ReadOnlyDir ro(core.dir / "data");
        auto r = core.call("set_filter_filler_words_setting", {{"enabled", true}});
        EXPECT_EQ(core.failure_text(r), "写入 ui_settings.json 失败: Permission denied (os error 13)");
        r = core.call("set_mute_on_recording", {{"enabled", true}});
        EXPECT_EQ(core.failure_text(r), "写入 ui_settings.json 失败: Permission denied (os error 13)");
    }
    EXPECT_TRUE(core.updates().empty());
    // Still the bootstrap's version: a setter whose save fails neither counts up nor refreshes the
    // state, so filler words stay off.
    EXPECT_EQ(core.state.settings_snapshot_version.load(), 1u);
    EXPECT_FALSE(core.state.filter_filler_words.get());
}

TEST(SystemSettings, ArgumentErrorsNameTheCommandAndKeyAndTouchNothing) {
    Core core(test_dir());
    struct Case {
        const char * command;
        json args;
        const char * key;
    };
    // Covers a missing key, a wrong type and a mode in the wrong case. A fault inside the payload,
    // such as a missing save_dataset or one given as text, is reported under the outer key
    // payload.
    const Case cases[] = {
        {"set_mute_on_recording", json::object(), "enabled"},
        {"set_mute_on_recording", {{"enabled", "true"}}, "enabled"},
        {"set_punctuation_mode_setting", {{"mode", "Keep"}}, "mode"},
        {"set_dataset_settings", {{"payload", {{"dataset_dir", "x"}}}}, "payload"},
        {"set_dataset_settings", {{"payload", {{"save_dataset", "yes"}}}}, "payload"},
        {"set_selected_microphone", {{"deviceName", 3}}, "deviceName"},
        {"set_autostart_enabled", json::object(), "enabled"},
    };
    for (const auto & c : cases) {
        const auto text = core.failure_text(core.call(c.command, c.args));
        EXPECT_NE(text.find(c.command), std::string::npos) << text;
        EXPECT_NE(text.find(c.key), std::string::npos) << text;
    }
    // Building a core writes no settings file, so its absence proves that no handler got as far as
    // saving.
    EXPECT_FALSE(fs::exists(core.dir / "data" / "ui_settings.json"));
    EXPECT_TRUE(core.updates().empty());
}

}  // namespace
}  // namespace quorvel::settings
