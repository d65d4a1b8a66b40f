// Whole-file reads take regular files only: a FIFO, a device or a directory in a file's place fails
// at once instead of hanging or reading forever.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quorvel::fsutil
