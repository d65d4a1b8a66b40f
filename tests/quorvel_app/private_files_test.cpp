// The data folder and the files with the user's data are the user's alone: a folder an older version
// left open to others is closed at start, and what the app writes there (the e-mail, the counts, the
// AI settings, the dictionary rules, the settings) is 0600 whatever the umask.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace quorvel::app::testing {
namespace {

unsigned mode_of(const fs::path & p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

TEST(PrivateFiles, TheDataFolderAndTheUsersFilesAreTheUsersAlone) {
    const auto dir = test_dir();
    const mode_t old_umask = ::umask(022);
    fs::create_directories(dir / "data");
    fs::permissions(dir / "data", static_cast<fs::perms>(0755), fs::perm_options::replace);
    {
        Harness h(dir);
        ASSERT_TRUE(h.call("save_postprocess_config", {{"payload", {{"replace_map", {{"旧", "新"}}}}}}).ok);
        ASSERT_TRUE(h.call("set_punctuation_mode_setting", {{"mode", "remove_all"}}).ok);
        auto ai = h.call("get_ai_settings");
        ASSERT_TRUE(ai.ok) << ai.value;
        ASSERT_TRUE(h.call("save_ai_settings_command", {{"settings", ai.value}}).ok);
        ASSERT_TRUE(h.services->user_cache.save_user_cache("u-1", "ann@example.com"));
        {
            std::lock_guard l(h.services->usage_stats.lock());
            ASSERT_TRUE(h.services->usage_stats.update_stats(2, 4, 0));
        }
        EXPECT_EQ(mode_of(dir / "data"), 0700u);
        for (const char * name : {"postprocess.json", "ui_settings.json", "ai_settings.json", "user_cache.json", "usage_stats.json"}) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(fs::exists(dir / "data" / name));
            EXPECT_EQ(mode_of(dir / "data" / name), 0600u);
        }
    }
    ::umask(old_umask);
}

}  // namespace
}  // namespace quorvel::app::testing
