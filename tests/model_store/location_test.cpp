/*
 * Checks how the model store's location is chosen at start-up and how user-typed paths are
 * cleaned, created and compared. The start-up tests feed a setting and a PlatformDirs into
 * init_from_settings, then read the base and bundled directories back from the ModelLocation. The
 * path tests call the helpers directly on real directories and symlinks below a scratch root. HOME
 * and the current directory belong to the whole process, so a test that changes one puts it back
 * before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"

using namespace msupport;

namespace {

// Points HOME at a scratch directory for one test and restores it afterwards.
class HomeGuard {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable is changed.
    explicit HomeGuard(const fs::path & home) {
        if (const char * h = std::getenv("HOME")) old_ = h;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeGuard() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    // Empty means HOME was not set at all, which the destructor restores with unsetenv; a HOME set
    // to an empty string is kept apart from that.
    std::optional<std::string> old_;
};

// One start-up situation. An absent setting stands for a user who never chose a place, and the two
// flags decide what the earlier cache holds before the choice is made.
struct ChoiceCase {
    const char * name;
    std::optional<std::string> setting;
    bool earlier_cache_holds_vad;
    bool earlier_cache_holds_partial_rec;
    const char * expected;  // "setting", "earlier", "default"
};

TEST(StoreChoice, RulesInOrder) {
    const std::vector<ChoiceCase> cases = {
        {"blank setting, empty earlier cache", std::nullopt, false, false, "default"},
        {"spaces only count as unset", "  \u3000 ", false, false, "default"},
        {"earlier cache holding only the VAD", std::nullopt, true, false, "earlier"},
        {"earlier cache with an incomplete model only", std::nullopt, false, true, "default"},
        {"setting wins over the earlier cache", "  /chosen/models  ", true, false, "setting"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = scratch_dir();
        HomeGuard home(root / "home");
        // The directory is made in each case, even when nothing is put in it, so the "default"
        // results show that an existing but empty cache is not enough.
        const auto earlier = root / "home" / ".cache" / "modelscope" / "hub" / "models" / "iic";
        fs::create_directories(earlier);
        if (c.earlier_cache_holds_vad) put_complete(earlier, spec_named(small_catalog(), "vad"));
        // Writes only a.bin of rec, whose b.bin stays missing, so the cache has a model folder but
        // no complete model.
        if (c.earlier_cache_holds_partial_rec) write_file(earlier / "rec" / "a.bin", content(1000));

        ModelLocation loc;
        // Has to come after the HomeGuard, since the home directory is read from the environment
        // here.
        const PlatformDirs dirs{root / "data", std::nullopt, PlatformDirs::home_from_env()};
        init_from_settings(loc, small_catalog(), c.setting, dirs);
        const std::string kind = c.expected;
        // The setting is expected without its surrounding spaces: "  /chosen/models  " becomes
        // /chosen/models.
        const fs::path expected = kind == "setting" ? fs::path("/chosen/models")
                                  : kind == "earlier" ? earlier
                                                      : root / "data" / "models";
        EXPECT_EQ(loc.base_dir().value(), expected);
        // The choice is recorded, never created or checked.
        EXPECT_FALSE(fs::exists(root / "data" / "models"));
        EXPECT_EQ(loc.bundled_dir(), std::nullopt);
    }
}

TEST(StoreChoice, MissingDirectoriesLeaveTheirChoiceOut) {
    const auto root = scratch_dir();
    ModelLocation loc;
    loc.set_bundled_dir(root);  // replaced by the start-up choice
    // With every platform directory absent there is nothing to derive a default from, so the base
    // stays empty instead of becoming a relative path.
    init_from_settings(loc, small_catalog(), std::nullopt, PlatformDirs{});
    EXPECT_FALSE(loc.base_dir().has_value());
    EXPECT_EQ(loc.bundled_dir(), std::nullopt);

    fs::create_directories(root / "res" / "models");
    // The second member is the resource directory; its "models" child becomes the bundled
    // directory only if it exists, as the next call with "nothing" shows. Reusing loc proves that
    // a later call also clears an earlier result.
    init_from_settings(loc, small_catalog(), std::nullopt, PlatformDirs{std::nullopt, root / "res", std::nullopt});
    EXPECT_EQ(loc.bundled_dir(), root / "res" / "models");
    init_from_settings(loc, small_catalog(), std::nullopt, PlatformDirs{std::nullopt, root / "nothing", std::nullopt});
    EXPECT_EQ(loc.bundled_dir(), std::nullopt);
}

TEST(PathHelpers, PrepareUserDirTrimsCreatesAndCanonicalises) {
    const auto root = scratch_dir();
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    // Neither "new" nor "models" exists yet. The result must name the real directory behind the
    // link, so the same place is not stored under two spellings.
    auto p = prepare_user_dir("\u3000 " + (root / "link" / "new" / "models").string() + " \t");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(*p, root / "real" / "new" / "models");
    EXPECT_TRUE(fs::is_directory(*p));

    // The no-break space counts as blank too, so nothing is left after trimming and no directory
    // is made.
    EXPECT_EQ(prepare_user_dir(" \t\u00a0").error(), "模型保存位置不能为空");
    write_file(root / "file", "x");
    // A regular file stands where a parent directory is needed, so creating "sub" must fail.
    auto blocked = prepare_user_dir((root / "file" / "sub").string());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("创建模型保存目录失败: ")) << blocked.error();
}

TEST(PathHelpers, ComparisonsByComponents) {
    const auto root = scratch_dir();
    fs::create_directories(root / "store" / "child");
    fs::create_directories(root / "store-sibling");
    fs::create_directory_symlink(root / "store", root / "alias");

    struct Case {
        fs::path a, b;
        bool equal, inside;  // inside: a strictly below b
    };
    // The sibling row guards against comparing text: "store-sibling" begins with "store" but is a
    // different component. The last row has missing tail components, which must still count as
    // inside.
    const std::vector<Case> cases = {
        {root / "store", root / "store", true, false},
        {root / "store/", root / "store", true, false},
        {root / "alias", root / "store", true, false},
        {root / "store" / "child", root / "store", false, true},
        {root / "alias" / "child", root / "store", false, true},
        {root / "store", root / "store" / "child", false, false},
        {root / "store-sibling", root / "store", false, false},
        {root / "store" / "not-yet" / "deeper", root / "store", false, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.a.string() + " vs " + c.b.string());
        EXPECT_EQ(paths_equal(c.a, c.b).value(), c.equal);
        EXPECT_EQ(is_path_inside(c.a, c.b).value(), c.inside);
    }

    // A path that does not exist equals its relative form from the current directory.
    const auto cwd = fs::current_path();
    // Relative paths are resolved against this directory. The checks are EXPECT, not ASSERT, so a
    // mismatch still reaches the line that restores it.
    fs::current_path(root);
    EXPECT_TRUE(paths_equal(root / "ghost" / "dir", "ghost/dir").value());
    EXPECT_TRUE(paths_equal("ghost//dir/", root / "ghost" / "dir").value());
    fs::current_path(cwd);
}

// An ordinary path passes through unchanged. The UNC form needs its own rule: dropping only the
// four leading characters would leave UNC\server\share, which is no longer a network path.
TEST(PathHelpers, FormatUserPath) {
    EXPECT_EQ(format_user_path("/home/u/模型 目录"), "/home/u/模型 目录");
    EXPECT_EQ(format_user_path(R"(\\?\C:\models)"), R"(C:\models)");
    EXPECT_EQ(format_user_path(R"(\\?\UNC\server\share)"), R"(\\server\share)");
}

}  // namespace
