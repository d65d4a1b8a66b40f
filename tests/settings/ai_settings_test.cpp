/*
 * Exercises how SettingsStore loads and saves ai_settings.json, using real files in a test
 * directory. A missing file is created from the defaults, a partial one is completed in memory
 * only, and an invalid one gives the defaults but stays on disk until a save turns it into a
 * backup. The cases compare the returned record with the raw file text and the captured log,
 * because a load can return the right values and still have touched the file.
 */
#include <gtest/gtest.h>

#include "settings/ai_settings.h"
#include "settings/settings_store.h"
#include "test_support.h"

namespace quorvel::settings {
namespace {

using namespace quorvel::app::testing;

TEST(AiSettingsFile, AbsentFileIsCreatedWithTheDefaults) {
    const auto dir = test_dir();
    SettingsStore store{paths::DataDir(dir / "data")};
    LogCapture logs(dir);

    EXPECT_EQ(store.load_ai_settings(), AiSettings::defaults());
    const auto text = slurp(dir / "data" / "ai_settings.json");
    // Compared as text, not as parsed JSON, so key order and the two-space indent are pinned too;
    // the check of the ending also rules out a final newline.
    EXPECT_TRUE(text.starts_with(R"({
  "global": {
    "enabled": false,
    "current_provider": "zhipu",
    "current_model": "glm-4-flash",
    "current_prompt_id": "default",
    "timeout_ms": 60000
  },
  "prompts": [
    {
      "id": "default",
      "name": "纠错模式",
      "content": ")"))
        << text;
    EXPECT_TRUE(text.ends_with("\"\n    }\n  ]\n}"));
    const auto written = parse_ai_settings(text).value();
    ASSERT_EQ(written.prompts.size(), 5u);
    // The second id is larger than the third, so these arrays also show that the prompts keep
    // their given order and are not sorted by id.
    const char * ids[] = {"default", "prompt_1762443033628", "prompt_1762443033627", "prompt_1762443052557",
                          "prompt_1762443052558"};
    const char * names[] = {"纠错模式", "祖安模式", "和平使者", "恋爱大师", "翻译模式"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(written.prompts[i].id, ids[i]);
        EXPECT_EQ(written.prompts[i].name, names[i]);
    }
    const auto log_text = logs.text();
    const auto info = log_text.find("[INFO] [AI配置] 配置文件不存在，使用默认值并初始化默认模板");
    ASSERT_NE(info, std::string::npos) << log_text;
    // The search starts at the notice found above, so the save message has to come after it.
    EXPECT_NE(log_text.find("[INFO] [AI配置] 配置已保存", info), std::string::npos);
}

TEST(AiSettingsFile, PartialFilesTakeMissingKeyValuesAndAreNotRewritten) {
    const auto dir = test_dir();
    const auto path = dir / "ai_settings.json";
    SettingsStore store{paths::DataDir(dir)};

    // An empty object is a valid file, unlike an absent one: the global part takes its defaults,
    // but the prompt list stays empty instead of receiving the five templates.
    spit(path, "{}");
    auto s = store.load_ai_settings();
    EXPECT_EQ(s.global, AiGlobalSettings::defaults());
    EXPECT_TRUE(s.prompts.empty());
    EXPECT_EQ(slurp(path), "{}");

    spit(path, R"({"global": {"enabled": true, "current_provider": "qwen"}, "providers": {"x": {"api_key_encoded": "k"}}})");
    s = store.load_ai_settings();
    EXPECT_TRUE(s.global.enabled);
    EXPECT_EQ(s.global.current_provider, "qwen");
    EXPECT_EQ(s.global.timeout_ms, 60000u);
    EXPECT_NE(slurp(path).find("providers"), std::string::npos) << "an older version's key survives loading";
    ASSERT_TRUE(store.save_ai_settings(s));
    EXPECT_EQ(slurp(path).find("providers"), std::string::npos) << "and is dropped by the next save";
    // The file that was overwritten could be parsed, so no backup is made; a save over an
    // unparsable file does make one, as the invalid-content test shows.
    EXPECT_TRUE(backups_of(path).empty());
}

TEST(AiSettingsFile, RepeatedUnknownKeysDoNotFailTheFile) {
    const auto dir = test_dir();
    const auto path = dir / "ai_settings.json";
    SettingsStore store{paths::DataDir(dir)};
    // "global/enabled" spelled like the pointer of a known field, "a~1b" like an escaped one.
    spit(path, R"({"global/enabled": 1, "global/enabled": 2, "a~1b": 0, "a~1b": 0, "prompts/0/id": [], "prompts/0/id": {},
                   "global": {"enabled": true, "timeout_ms": 5, "x/y": 1, "x/y": 2},
                   "prompts": [{"id": "p", "name": "n", "content": "c", "id/": 1, "id/": 1}]})");
    // The repeated keys sit at all three levels: the top, inside global and inside a prompt. They
    // are tolerated because no field has those names; a repeated known key such as enabled fails
    // the whole file in the next test.
    const auto s = store.load_ai_settings();
    EXPECT_TRUE(s.global.enabled);
    EXPECT_EQ(s.global.timeout_ms, 5u);
    ASSERT_EQ(s.prompts.size(), 1u);
    EXPECT_EQ(s.prompts[0].id, "p");
}

TEST(AiSettingsFile, InvalidContentLoadsDefaultsAndTheFileIsKept) {
    struct Case {
        const char * name;
        const char * text;
    };
    const Case cases[] = {
        {"negative timeout", R"({"global": {"timeout_ms": -1}})"},
        {"fractional timeout", R"({"global": {"timeout_ms": 1.5}})"},
        {"timeout as text", R"({"global": {"timeout_ms": "60000"}})"},
        {"prompt without content", R"({"prompts": [{"id": "a", "name": "b"}]})"},
        {"duplicate key in global", R"({"global": {"enabled": true, "enabled": false}})"},
        {"duplicate key in a prompt", R"({"prompts": [{"id": "a", "id": "b", "name": "n", "content": "c"}]})"},
        {"prompts not a list", R"({"prompts": {}})"},
        {"broken json", R"({"global": )"},
    };
    const auto dir = test_dir();
    const auto path = dir / "ai_settings.json";
    SettingsStore store{paths::DataDir(dir)};
    for (const auto & c : cases) {
        spit(path, c.text);
        // A log directory per case, so that a warning from an earlier case cannot satisfy the
        // search below.
        LogCapture logs(dir / "logs" / c.name);
        EXPECT_EQ(store.load_ai_settings(), AiSettings::defaults()) << c.name;
        EXPECT_EQ(slurp(path), c.text) << c.name;
        EXPECT_NE(logs.text().find("[WARN] [AI配置] 解析配置文件失败: "), std::string::npos) << c.name;
    }
    // A save over the last bad file keeps it as a backup first.
    ASSERT_TRUE(store.save_ai_settings(AiSettings::defaults()));
    const auto backups = backups_of(path);
    // Eight failed loads left no backup behind. The single one comes from the save and holds the
    // text of the last case, the broken JSON.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(slurp(backups[0]), cases[std::size(cases) - 1].text);
}

TEST(AiSettingsFile, UnwritableDirectoryStillGivesDefaultsOnEveryLoad) {
    const auto dir = test_dir();
    // Reading and searching stay allowed while writing does not, so the store can see that the
    // file is absent but cannot create it.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
    SettingsStore store{paths::DataDir(dir)};
    // Placed beside the directory, since the log could not be written inside it.
    LogCapture logs(dir.parent_path() / (dir.filename().string() + "_logs"));
    {
        Unprivileged as_user;
        EXPECT_EQ(store.load_ai_settings(), AiSettings::defaults());
        EXPECT_EQ(store.load_ai_settings(), AiSettings::defaults());
    }
    fs::permissions(dir, fs::perms::all);
    const auto text = logs.text();
    const auto first = text.find("[WARN] [AI配置] 写入默认配置失败: 写入 ai_settings.json 失败: Permission denied");
    ASSERT_NE(first, std::string::npos) << text;
    // Starting one character past the first match means that only a second warning can be found,
    // the one from the second load.
    EXPECT_NE(text.find("[AI配置] 写入默认配置失败", first + 1), std::string::npos) << "repeated on each load";
}

}  // namespace
}  // namespace quorvel::settings
