/*
 * Pins down how the settings record is read from and written to ui_settings.json. The parser takes
 * a text whole or refuses it whole; the store adds files to that: it turns an absent or unreadable
 * file into defaults, keeps the last record until the file changes, and backs up content it can't
 * parse before writing over it. Loads never fail towards the caller, while saves return an error
 * text. Tests that drop privileges do so because root would pass the permission checks they rely
 * on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "settings/settings_store.h"
#include "settings/ui_settings.h"
#include "test_support.h"

namespace quorvel::settings {
namespace {

using namespace quorvel::app::testing;
using asr_model_type::AsrModelType;

// The exact bytes of a saved default record: two-space indent, fields in declared order and no
// newline at the end. An unset cache directory or microphone is written as null. Several tests
// compare whole files with this text, so a new field or default has to be entered here too.
constexpr const char * kDefaultsFile = R"({
  "recording_hotkey": "Alt+ArrowLeft",
  "save_dataset": false,
  "dataset_dir": "dataset",
  "punctuation_mode": "remove_trailing",
  "remove_trailing_period": true,
  "hold_to_record": true,
  "convert_chinese_number": true,
  "floating_ball_enabled": true,
  "filter_filler_words": false,
  "mute_on_recording": false,
  "asr_model_type": "ParaformerChinese",
  "gguf_acceleration": "auto",
  "asr_languages": {},
  "model_cache_dir": null,
  "keep_microphone_alive": false,
  "selected_microphone_name": null,
  "keep_output_in_clipboard": false,
  "force_clipboard_input": true,
  "output_traditional_chinese": false
})";

TEST(UiSettingsFile, DefaultsAreWrittenAsNineteenKeysInFieldOrder) {
    const auto dir = test_dir();
    SettingsStore store{paths::DataDir(dir / "data")};
    ASSERT_TRUE(store.save_ui_settings(UiSettings::defaults()));
    EXPECT_EQ(slurp(dir / "data" / "ui_settings.json"), kDefaultsFile);
}

// Missing keys are not the same as defaults(): the mode and the old period flag stay unset instead
// of becoming remove_trailing and true. A save leaves unset ones out, so 19 keys become 17.
TEST(UiSettingsFile, EmptyObjectLoadsMissingKeyValuesAndResavesSeventeenKeys) {
    const auto dir = test_dir();
    const auto path = dir / "data" / "ui_settings.json";
    spit(path, "{}");
    SettingsStore store{paths::DataDir(dir / "data")};
    const auto s = store.load_ui_settings();
    EXPECT_FALSE(s.punctuation_mode.has_value());
    EXPECT_FALSE(s.remove_trailing_period.has_value());
    EXPECT_TRUE(s.hold_to_record && s.convert_chinese_number && s.floating_ball_enabled && s.force_clipboard_input);
    EXPECT_EQ(s.dataset_dir, "dataset");

    ASSERT_TRUE(store.save_ui_settings(s));
    // Derives the expected file by cutting those two lines out of the default text, so the rest is
    // still compared byte for byte.
    std::string expected = kDefaultsFile;
    for (const char * line : {"  \"punctuation_mode\": \"remove_trailing\",\n", "  \"remove_trailing_period\": true,\n"})
        expected.erase(expected.find(line), std::string(line).size());
    EXPECT_EQ(slurp(path), expected);
    EXPECT_TRUE(backups_of(path).empty()) << "a valid file needs no backup";
}

TEST(UiSettingsFile, UnknownKeysAndNullOptionalsAreAcceptedAndLanguagesAreWrittenSorted) {
    auto s = parse_ui_settings(R"({"future_key": [1, {"x": 2}], "punctuation_mode": null, "model_cache_dir": "/m",
        "asr_languages": {"SenseVoiceSmall": "ja", "FunAsrNano": "zh", "Qwen3Asr1_7B": "fil"},
        "selected_microphone_name": "麦克风 A"})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->punctuation_mode.has_value());
    EXPECT_EQ(s->model_cache_dir, "/m");
    // The unknown key was accepted on reading but is not kept, so a save drops it. The languages
    // went in with SenseVoiceSmall first and come out sorted by model name.
    const auto text = serialize_ui_settings(*s).value();
    EXPECT_EQ(text.find("future_key"), std::string::npos);
    EXPECT_NE(text.find(R"("asr_languages": {
    "FunAsrNano": "zh",
    "Qwen3Asr1_7B": "fil",
    "SenseVoiceSmall": "ja"
  },)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("selected_microphone_name": "麦克风 A")"), std::string::npos) << "non-ASCII is written as is";
}

TEST(UiSettingsFile, InvalidContentFailsTheWholeRecord) {
    struct Case {
        const char * name;
        const char * text;
        const char * message_part;
    };
    // One bad field costs the whole record, even if the others are fine. Null is accepted for the
    // optional fields in the test above but not for a plain bool, and a repeated key is an error
    // instead of the last one winning.
    const Case cases[] = {
        {"bool as string", R"({"hold_to_record": "false"})", "expected a boolean"},
        {"mode in wrong case", R"({"punctuation_mode": "Keep"})", "`keep`, `remove_trailing`, `remove_all`"},
        {"key given twice", R"({"save_dataset": true, "save_dataset": false})", "duplicate field `save_dataset`"},
        {"not an object", R"("settings")", "struct UiSettings"},
        {"empty file", "", "parse error"},
        {"trailing garbage", "{} x", "parse error"},
        {"language not a string", R"({"asr_languages": {"FunAsrNano": 1}})", "expected a string"},
        {"null for a plain bool", R"({"mute_on_recording": null})", "expected a boolean"},
        {"number for a text", R"({"model_cache_dir": 5})", "expected a string"},
    };
    for (const auto & c : cases) {
        auto r = parse_ui_settings(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.name << ": " << r.error();
    }
}

// Nested past the cap, a settings file is unreadable like broken JSON: defaults, and no walk over it.
TEST(UiSettingsFile, DeeplyNestedFileIsUnreadable) {
    // The text before the brackets is 15 characters long, so the first bracket is at column 16.
    // The object is level 1 and that bracket level 2, which puts level 129, the first past the
    // cap, at column 16 + 127 = 143.
    const std::string deep = R"({"future_key": )" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    auto r = parse_ui_settings(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("nesting deeper than 128 levels at line 1, column 143"), std::string::npos) << r.error();
    const auto dir = test_dir();
    spit(dir / "data" / "ui_settings.json", deep);
    SettingsStore store{paths::DataDir(dir / "data")};
    // The store has to take the same way out as the parser: defaults, with no crash from the
    // 200,000 levels.
    EXPECT_EQ(store.load_ui_settings(), UiSettings::defaults());
}

TEST(UiSettingsFile, BadFileLoadsDefaultsIsLeftAloneByLoadAndBackedUpBeforeASave) {
    const auto dir = test_dir();
    const auto path = dir / "data" / "ui_settings.json";
    // Valid JSON with one wrong type. The correct save_dataset value must not be picked out of it:
    // the load below gives plain defaults.
    const std::string bad = R"({"hold_to_record": "false", "save_dataset": true})";
    spit(path, bad);
    SettingsStore store{paths::DataDir(dir / "data")};
    LogCapture logs(dir);

    EXPECT_EQ(store.load_ui_settings(), UiSettings::defaults());
    EXPECT_EQ(slurp(path), bad) << "loading never writes";
    EXPECT_NE(logs.text().find("[WARN] [UI配置] 解析配置文件失败: "), std::string::npos);
    EXPECT_NE(logs.text().find(", 使用默认值"), std::string::npos);

    // The update starts from the defaults, as the old content can't be parsed, and so would wipe
    // out the user's text. That is why the store copies the file aside before it writes.
    ASSERT_TRUE(store.update_ui_settings([](UiSettings & s) { s.mute_on_recording = true; }));
    const auto backups = backups_of(path);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(slurp(backups[0]), bad) << "the user's content survives the rewrite";
    EXPECT_TRUE(parse_ui_settings(slurp(path)).value().mute_on_recording);
    EXPECT_NE(logs.text().find("[WARN] [UI配置] 原配置文件无法解析，已备份到: "), std::string::npos);

    // Once the file is valid again further saves make no more backups.
    ASSERT_TRUE(store.save_ui_settings(UiSettings::defaults()));
    // Still the one backup from the update above: the file that this save replaced could be
    // parsed.
    EXPECT_EQ(backups_of(path).size(), 1u);
}

// A load gives the record it read last until the file changes; a change of any kind is read at
// the next load.
TEST(UiSettingsFile, TheKeptRecordIsReadAgainOnlyAfterTheFileChanges) {
    const auto dir = test_dir();
    const auto data = dir / "data";
    const auto path = data / "ui_settings.json";
    SettingsStore store{paths::DataDir(data)};
    LogCapture logs(dir);
    spit(path, R"({"hold_to_record": "no"})");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store.load_ui_settings(), UiSettings::defaults());
    const auto text = logs.text();
    // The first and the last match are at the same place only if the message does not occur twice,
    // so three loads of a bad file parse it no more than once.
    EXPECT_EQ(text.find("解析配置文件失败"), text.rfind("解析配置文件失败")) << "parsed at every load:\n" << text;

    spit(path, R"({"mute_on_recording": true})");
    EXPECT_TRUE(store.load_ui_settings().mute_on_recording);
    // Written through a second name in another folder, the change sends the store no notice: it
    // gives what it kept, which shows it did not read the file again.
    fs::create_directories(dir / "elsewhere");
    fs::create_hard_link(path, dir / "elsewhere" / "link");
    // Both names lead to the same file, so its content now says false while the store still
    // answers true from the record it kept.
    std::ofstream(dir / "elsewhere" / "link", std::ios::trunc) << R"({"mute_on_recording": false})";
    EXPECT_TRUE(store.load_ui_settings().mute_on_recording);

    // The entries run in order, each on what the one before left. Touching the file brings out the
    // false written through the link; the rename brings true; removal falls back to the default
    // false; the store's own save writes true into a new file.
    const struct {
        const char * what;
        std::function<void()> change;
        bool muted;
    } changes[] = {
        {"touched", [&] { fs::last_write_time(path, fs::file_time_type::clock::now()); }, false},
        {"replaced by a rename, as editors save",
         [&] {
             spit(data / "ui_settings.json.tmp", R"({"mute_on_recording": true})");
             fs::rename(data / "ui_settings.json.tmp", path);
         },
         true},
        {"removed", [&] { fs::remove(path); }, false},
        {"saved by the store", [&] { ASSERT_TRUE(store.update_ui_settings([](UiSettings & s) { s.mute_on_recording = true; })); }, true},
        {"its folder moved away and made anew",
         [&] {
             // The path now leads to a different folder. The store must follow the path and not
             // the folder it knew, and the next entry checks that later writes in the new folder
             // are noticed as well.
             fs::rename(data, dir / "moved");
             spit(path, R"({"mute_on_recording": false})");
         },
         false},
        {"written in the new folder", [&] { spit(path, R"({"mute_on_recording": true})"); }, true},
    };
    for (const auto & c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(store.load_ui_settings().mute_on_recording, c.muted);
        // The second load is answered from the kept record, which must agree with what the first
        // one read.
        EXPECT_EQ(store.load_ui_settings().mute_on_recording, c.muted);
    }
}

TEST(UiSettingsFile, AbsentFileLoadsDefaultsSilently) {
    const auto dir = test_dir();
    SettingsStore store{paths::DataDir(dir / "data")};
    LogCapture logs(dir);
    EXPECT_EQ(store.load_ui_settings(), UiSettings::defaults());
    // A first start without a file is normal, so there is no warning, and loading does not create
    // the file either.
    EXPECT_EQ(logs.text(), "");
    EXPECT_FALSE(fs::exists(dir / "data" / "ui_settings.json"));
}

TEST(UiSettingsFile, UnreadableFileIsAReadFailure) {
    const auto dir = test_dir();
    // Something exists at the path but can't be read as a file. Unlike an absent file, this is
    // logged, with the system's error text, before the defaults are used.
    fs::create_directories(dir / "data" / "ui_settings.json");  // a directory where the file should be
    SettingsStore store{paths::DataDir(dir / "data")};
    LogCapture logs(dir);
    EXPECT_EQ(store.load_ui_settings(), UiSettings::defaults());
    EXPECT_NE(logs.text().find("[UI配置] 读取配置文件失败: Is a directory (os error 21), 使用默认值"), std::string::npos)
        << logs.text();
}

TEST(UiSettingsFile, SaveFailures) {
    const auto dir = test_dir();
    // A read-only data directory.
    fs::create_directories(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                    fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
    {
        SettingsStore store{paths::DataDir(dir / "ro")};
        // Root ignores permission bits, so the save has to run as an ordinary user to be refused.
        // The scope ends before the next case, which writes to the scratch directory again.
        Unprivileged as_user;
        auto r = store.save_ui_settings(UiSettings::defaults());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "写入 ui_settings.json 失败: Permission denied (os error 13)");
    }
    // A data directory that cannot be created (a file stands in its parent's place).
    spit(dir / "file", "x");
    // Creating the directory fails before any file is written, so the message is about the data
    // directory and not about ui_settings.json.
    SettingsStore blocked{paths::DataDir(dir / "file" / "data")};
    auto r = blocked.save_ui_settings(UiSettings::defaults());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "创建应用数据目录失败: Not a directory (os error 20)");
    // Restores write access, without which an ordinary user could not clear the directory later.
    fs::permissions(dir / "ro", fs::perms::all);
}

TEST(UiSettingsFile, ReadOnlySettingsFileIsNotReplaced) {
    const auto dir = test_dir();
    SettingsStore store{paths::DataDir(dir)};
    ASSERT_TRUE(store.save_ui_settings(UiSettings::defaults()));
    fs::permissions(dir / "ui_settings.json", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Renaming a new file over the old one needs write access to the directory only, so it would
    // succeed here. The store is expected to respect the file's own mode and refuse.
    fs::permissions(dir, fs::perms::all);  // the directory stays writable: only the file is protected
    {
        Unprivileged as_user;
        // If the user is still root after the guard, the write would be let through and the check
        // below would mean nothing.
        if (::geteuid() == 0) GTEST_SKIP() << "cannot drop privileges";
        auto r = store.update_ui_settings([](UiSettings & s) { s.save_dataset = true; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "写入 ui_settings.json 失败: Permission denied (os error 13)");
    }
    // Read after the scope has ended: the refused update must have left each byte as it was.
    EXPECT_EQ(slurp(dir / "ui_settings.json"), kDefaultsFile);
}

TEST(UiSettingsFile, AsrLanguageAllowsOnlyTheModelsCodes) {
    UiSettings s;
    struct Case {
        AsrModelType type;
        const char * stored;
        const char * expected;
    };
    // A stored code counts only if the model offers exactly that code; otherwise the answer is
    // auto. So FIL fails where fil passes, and zh gives auto for ParaformerChinese and for
    // FunAsrNano.
    const Case cases[] = {
        {AsrModelType::Qwen3Asr1_7B, "fil", "fil"},   {AsrModelType::Qwen3Asr1_7B, "FIL", "auto"},
        {AsrModelType::Qwen3Asr1_7B, "auto", "auto"}, {AsrModelType::SenseVoiceSmall, "ar", "auto"},
        {AsrModelType::SenseVoiceSmall, "yue", "yue"}, {AsrModelType::ParaformerChinese, "zh", "auto"},
        {AsrModelType::FunAsrNano, "zh", "auto"},
    };
    for (const auto & c : cases) {
        s.asr_languages = {{std::string(asr_model_type::to_name(c.type)), c.stored}};
        EXPECT_EQ(s.asr_language(c.type), c.expected) << asr_model_type::to_name(c.type) << " " << c.stored;
    }
    s.asr_languages.clear();
    // With no entry for the model the answer is auto too.
    EXPECT_EQ(s.asr_language(AsrModelType::Qwen3Asr1_7B), "auto");
    // Every code a model offers (what the language command accepts) reads back as itself.
    std::size_t offered = 0;
    // Goes through the models' own lists, so a code that is offered but not accepted on reading
    // shows up here.
    for (auto type : asr_model_type::kAllAsrModelTypes) {
        for (const auto & code : asr_model_type::model_languages(type)) {
            s.asr_languages = {{std::string(asr_model_type::to_name(type)), code}};
            EXPECT_EQ(s.asr_language(type), code) << asr_model_type::to_name(type);
            ++offered;
        }
    }
    // The sum over all models. It keeps the loop from passing on empty lists, and it has to change
    // when a model gains or loses a code.
    EXPECT_EQ(offered, 35u);
}

}  // namespace
}  // namespace quorvel::settings
