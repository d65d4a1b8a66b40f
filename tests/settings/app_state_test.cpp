/*
 * Checks the starting values of AppState and the lookups in paths that depend on the environment:
 * the API base address and the data directory. Environment variables belong to the whole process,
 * so the tests change them through EnvGuard, which puts the old values back when the test ends.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "settings/app_state.h"
#include "paths/data_dir.h"
#include "test_support.h"

namespace quorvel::settings {
namespace {

using namespace quorvel::app::testing;

TEST(AppState, FreshStateDefaults) {
    AppState state;
    EXPECT_EQ(state.punctuation_mode.get(), PunctuationMode::RemoveTrailing);
    EXPECT_TRUE(state.convert_chinese_number.get());
    EXPECT_FALSE(state.save_dataset.get());
    EXPECT_FALSE(state.filter_filler_words.get());
    EXPECT_EQ(state.system_settings.get(), SystemSettingsEffective{});
    EXPECT_EQ(state.settings_snapshot_version.load(), 0u);
    // The bound also pins the unit: a current time in seconds is about a thousand times smaller
    // and would fail.
    EXPECT_GT(state.created_at_ms, 1'600'000'000'000);
}

class EnvGuard {
public:
    explicit EnvGuard(const char * name) : name_(name) {
        // Copied into a string because a later setenv may invalidate the pointer from getenv. An
        // empty optional means the variable was unset, which differs from being set to an empty
        // string.
        if (const char * v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    void set(const char * v) {
        if (v) ::setenv(name_, v, 1);
        else ::unsetenv(name_);
    }

private:
    // Not copied, so the name has to outlive the guard; the tests pass string literals.
    const char * name_;
    std::optional<std::string> old_;
};

TEST(AppPaths, ApiBaseUrl) {
    EnvGuard env("QUOR_API_BASE_URL");
    struct Case {
        const char * value;
        std::string expected;
    };
    const std::string fallback(paths::kDefaultApiBaseUrl);
    // Blank values count as unset, including the ideographic space U+3000, and a usable value is
    // trimmed at both ends.
    const Case cases[] = {
        {nullptr, fallback},
        {"", fallback},
        {"  \t ", fallback},
        {"\u3000", fallback},
        {"  http://127.0.0.1:8080/api/v1 \n", "http://127.0.0.1:8080/api/v1"},
        {"\xff\xfe", fallback},  // not valid text
    };
    for (const auto & c : cases) {
        env.set(c.value);
        EXPECT_EQ(paths::api_base_url(), c.expected) << (c.value ? c.value : "(unset)");
    }
    EXPECT_TRUE(fallback.starts_with("https://") && fallback.ends_with("/api/v1"));
}

TEST(AppPaths, DataDirFollowsXdgAndIsCreatedOnFirstUse) {
    const auto dir = test_dir();
    EnvGuard xdg("XDG_DATA_HOME");
    EnvGuard home("HOME");

    xdg.set((dir / "xdg").c_str());
    auto p = paths::DataDir::from_environment().resolve("ui_settings.json");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, dir / "xdg" / paths::kAppIdentifier / "ui_settings.json");
    EXPECT_TRUE(fs::is_directory(dir / "xdg" / paths::kAppIdentifier));
    EXPECT_FALSE(fs::exists(*p)) << "the file itself is not created";

    xdg.set("relative/path");  // not absolute: ignored
    home.set((dir / "home").c_str());
    p = paths::DataDir::from_environment().resolve("x");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, dir / "home" / ".local" / "share" / paths::kAppIdentifier / "x");
    auto logs = paths::DataDir::from_environment().log_dir();
    ASSERT_TRUE(logs);
    EXPECT_TRUE(fs::is_directory(*logs));

    xdg.set(nullptr);
    // With neither variable set there is no base to build on, so the lookup itself fails, before a
    // directory is created.
    home.set(nullptr);
    p = paths::DataDir::from_environment().resolve("x");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().starts_with("获取应用数据目录失败: ")) << p.error();

    // A regular file in the middle of the path makes directory creation fail whatever the user's
    // rights, even for root.
    spit(dir / "blocker", "");
    p = paths::DataDir(dir / "blocker" / "data").resolve("x");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().starts_with("创建应用数据目录失败: ")) << p.error();
}

}  // namespace
}  // namespace quorvel::settings
