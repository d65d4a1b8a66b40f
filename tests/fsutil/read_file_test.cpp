// Whole-file reads take regular files only: a FIFO, a device or a directory in a file's place fails
// at once instead of hanging or reading forever.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "fsutil/file_io.h"
#include "test_scratch.h"

namespace quorvel::fsutil {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, OnlyRegularFilesAreRead) {
    const auto dir = quorvel::test::scratch_dir("read_kinds");
    std::ofstream(dir / "plain.json") << R"({"a":1})";
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink(dir / "plain.json", dir / "link.json");
    fs::create_symlink(dir / "fifo.json", dir / "link-to-fifo.json");
    fs::create_directories(dir / "dir.json");

    struct Case {
        fs::path path;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {dir / "plain.json", ""},
        {dir / "link.json", ""},
        {dir / "fifo.json", "not a regular file"},
        {dir / "link-to-fifo.json", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {dir / "dir.json", "Is a directory (os error 21)"},
        {dir / "missing.json", "No such file or directory (os error 2)"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.path.string());
        // A read that hangs is unblocked by a writer, so the test fails instead of hanging.
        auto read = std::async(std::launch::async, [&] { return read_utf8_file(c.path); });
        if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            const int w = ::open((dir / "fifo.json").c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            FAIL() << "read hung";
        }
        auto got = read.get();
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().description;
            EXPECT_EQ(*got, R"({"a":1})");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().description, c.error);
            EXPECT_FALSE(got.error().not_found() && c.error != "No such file or directory (os error 2)");
        }
    }
}

// A small state file is refused past its cap before a byte is read (a 1 GiB user_cache.json once
// stalled every call on it and ended in bad_alloc), and a file that may grow while read stops at it.
TEST(ReadFile, SmallStateFilesAreCapped) {
    const auto dir = quorvel::test::scratch_dir("read_caps");
    const auto huge = dir / "user_cache.json";
    std::ofstream(huge).close();
    fs::resize_file(huge, 1ull << 30);  // sparse: costs no disk
    const auto started = std::chrono::steady_clock::now();
    const auto r = read_utf8_file(huge, kStateFileMaxBytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EFBIG);
    EXPECT_EQ(r.error().description, "file is larger than 8388608 bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "refused before reading";

    std::ofstream(dir / "at.json") << std::string(100, 'a');
    std::ofstream(dir / "over.json") << std::string(101, 'a');
    EXPECT_EQ(read_file(dir / "at.json", 100).value(), std::string(100, 'a'));
    EXPECT_EQ(read_file(dir / "over.json", 100).error().code, EFBIG);
    EXPECT_EQ(read_file(dir / "over.json").value().size(), 101u) << "no cap unless asked";
}

// Keys and tokens are used only when they are the user's alone.
TEST(ReadFile, PrivateFilesMustBeTheUsersAlone) {
    const auto dir = quorvel::test::scratch_dir("read_private");
    auto make = [&](const char * name, unsigned mode) {
        const auto p = dir / name;
        std::ofstream(p) << "secret";
        fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace);
        return p;
    };
    make("own.key", 0600);
    make("read-only.key", 0400);
    make("group.key", 0640);
    make("world.key", 0644);
    make("world-writable.key", 0602);
    fs::create_symlink(dir / "own.key", dir / "link.key");
    ASSERT_EQ(::mkfifo((dir / "fifo.key").c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    if (root) ASSERT_EQ(::chown(make("foreign.key", 0600).c_str(), 65534, 65534), 0);
    struct Case {
        const char * name;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {"own.key", ""},
        {"read-only.key", ""},
        {"group.key", "file is accessible to other users"},
        {"world.key", "file is accessible to other users"},
        {"world-writable.key", "file is accessible to other users"},
        {"link.key", "not a regular file"},
        {"fifo.key", "not a regular file"},
        {"foreign.key", root ? "file is owned by another user" : "No such file or directory (os error 2)"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_private_file(dir / c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().description;
            EXPECT_EQ(*got, "secret");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().description, c.error);
        }
    }
}

}  // namespace
}  // namespace quorvel::fsutil
