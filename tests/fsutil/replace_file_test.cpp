// Replacing a settings-style file: an old file that cannot be read or used is kept aside first,
// and nothing is written when that copy fails.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsutil/text_file.h"
#include "test_scratch.h"

namespace quorvel::fsutil {
namespace {

namespace fs = std::filesystem;

std::string contents_of(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Copies are looked for beside the original by name prefix, so whatever follows ".bad-" does not
// matter.
std::vector<fs::path> backups_of(const fs::path & p) {
    std::vector<fs::path> out;
    for (const auto & e : fs::directory_iterator(p.parent_path()))
        if (e.path().filename().string().starts_with(p.filename().string() + ".bad-")) out.push_back(e.path());
    return out;
}

// Looks at the first character alone, so the "not UTF-8" row passes it, and that row's copy has to
// come from a check of the bytes themselves.
bool is_json(std::string_view t) { return t.starts_with("{"); }

TEST(ReplaceKeepingUnusable, KeepsOnlyWhatCannotBeUsed) {
    struct Case {
        const char * name;
        std::optional<std::string> old;  // none: no file
        bool kept;
    };
    const Case cases[] = {
        {"absent", std::nullopt, false},
        {"usable", std::string("{\"a\": 1}"), false},
        {"refused by the caller", std::string("[broken"), true},
        {"not UTF-8", std::string("{\"a\": \"\xFF\"}"), true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own directory, so a copy kept for one row is not counted for the next.
        const auto dir = test::scratch_dir(std::string("replace/") + c.name);
        const auto path = dir / "settings.json";
        if (c.old) std::ofstream(path, std::ios::binary) << *c.old;
        auto r = replace_keeping_unusable(path, "{\"new\": true}", is_json);
        ASSERT_TRUE(r) << r.error().reason;
        EXPECT_EQ(contents_of(path), "{\"new\": true}");
        const auto kept = backups_of(path);
        // The count has to hold before kept[0] is read below, hence ASSERT rather than EXPECT.
        ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(r->backup, c.kept ? std::optional(kept[0]) : std::nullopt);
        if (c.kept) {
            // Compared byte for byte, the 0xFF included: the copy holds the old content
            // unrepaired.
            EXPECT_EQ(contents_of(kept[0]), *c.old);
        }
    }
}

TEST(ReplaceKeepingUnusable, FailuresSayWhichStepFailed) {
    const auto dir = test::scratch_dir("replace-fail");

    // A folder where the file should be cannot be copied aside: nothing is written.
    const auto folder = dir / "folder.json";
    fs::create_directories(folder);
    // The writer passed in only records that it ran and reports success, so the failure below can
    // come from the copy step alone.
    bool wrote = false;
    auto no_copy = replace_keeping_unusable(folder, "{}", is_json, [&](const fs::path &, std::string_view) {
        wrote = true;
        return std::expected<void, std::string>{};
    });
    ASSERT_FALSE(no_copy);
    EXPECT_TRUE(no_copy.error().at_backup);
    EXPECT_FALSE(no_copy.error().reason.empty());
    EXPECT_FALSE(wrote);

    // A write that fails after the copy was made still names the copy.
    const auto path = dir / "broken.json";
    std::ofstream(path) << "[broken";
    // The old text does not start with a brace, so is_json refuses it and a copy is made; the
    // error then comes from this writer, which always fails.
    auto failed = replace_keeping_unusable(path, "{}", is_json, [](const fs::path &, std::string_view) {
        return std::expected<void, std::string>(std::unexpected("disk full"));
    });
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().at_backup);
    EXPECT_EQ(failed.error().reason, "disk full");
    // at(0) throws when no copy exists, which fails the test instead of reading past the end of an
    // empty vector.
    EXPECT_EQ(failed.error().backup, std::optional(backups_of(path).at(0)));
    // The original is still in place after the failed write: it was copied aside, not moved.
    EXPECT_EQ(contents_of(path), "[broken");
}

}  // namespace
}  // namespace quorvel::fsutil
