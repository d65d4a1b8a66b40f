#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsutil/file_io.h"
#include "test_scratch.h"

namespace quorvel::fsutil {
namespace {

namespace fs = std::filesystem;

using quorvel::test::scratch_dir;

std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// A table whose `step` fails with `err`; the other calls are real.
Syscalls failing(const std::string & step, int err) {
    Syscalls sys;
    auto fail = [err](auto...) {
        errno = err;
        return -1;
    };
    if (step == "open") sys.open = fail;
    if (step == "write") sys.write = [err](int, const void *, size_t) -> ssize_t {
        errno = err;
        return -1;
    };
    if (step == "fsync") sys.fsync = fail;
    if (step == "close") sys.close = [err, real = sys.close](int fd) {
        real(fd);  // a close that reports an error has still released the descriptor
        errno = err;
        return -1;
    };
    if (step == "rename") sys.rename = fail;
    return sys;
}

// Every failing step leaves the old file whole, no temporary file and no descriptor behind; a
// failed flush is a failed write (the data may never have reached the device).
TEST(AtomicWrite, EachFailingStepKeepsTheOldFileAndReleasesEverything) {
    const struct {
        const char * step;
        int err;
        AtomicStep reported;
    } cases[] = {
        {"open", EACCES, AtomicStep::CreateTemp},
        {"write", ENOSPC, AtomicStep::WriteTemp},
        {"fsync", EIO, AtomicStep::WriteTemp},
        {"close", EIO, AtomicStep::WriteTemp},
        {"rename", EBUSY, AtomicStep::Rename},
    };
    const auto dir = scratch_dir("steps");
    const auto path = dir / "f.json";
    const auto tmp = dir / "f.json.tmp";
    ASSERT_TRUE(write_file_atomic(path, "old", tmp));
    for (const auto & c : cases) {
        SCOPED_TRACE(c.step);
        const auto before = open_descriptors();
        auto r = write_file_atomic(path, "new", tmp, failing(c.step, c.err));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().step, c.reported);
        EXPECT_EQ(r.error().error.code, c.err);
        EXPECT_EQ(slurp(path), "old");
        EXPECT_FALSE(fs::exists(tmp));
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST(AtomicWrite, TwoHundredFailedFlushesLeakNoDescriptor) {
    const auto dir = scratch_dir("leak");
    const auto sys = failing("fsync", EIO);
    const auto before = open_descriptors();
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(write_file_atomic(dir / "f", "x", dir / "f.tmp", sys));
    EXPECT_EQ(open_descriptors(), before);
}

// The order that makes the write crash-safe: the data reaches the device before the rename makes it
// the file, and the directory is flushed after the rename.
TEST(AtomicWrite, FlushesTheDataBeforeTheRenameAndTheDirectoryAfter) {
    const auto dir = scratch_dir("order");
    std::vector<std::string> calls;
    int file_fd = -1, dir_fd = -1;
    Syscalls sys;
    sys.open = [&, real = sys.open](const char * p, int flags, mode_t mode) {
        const int fd = real(p, flags, mode);
        ((flags & O_DIRECTORY) ? dir_fd : file_fd) = fd;
        calls.push_back((flags & O_DIRECTORY) ? "open dir" : "open tmp");
        return fd;
    };
    sys.fsync = [&, real = sys.fsync](int fd) {
        calls.push_back(fd == dir_fd ? "fsync dir" : fd == file_fd ? "fsync tmp" : "fsync ?");
        return real(fd);
    };
    sys.close = [&, real = sys.close](int fd) {
        calls.push_back(fd == dir_fd ? "close dir" : fd == file_fd ? "close tmp" : "close ?");
        return real(fd);
    };
    sys.rename = [&, real = sys.rename](const char * a, const char * b) {
        calls.push_back("rename");
        return real(a, b);
    };
    ASSERT_TRUE(write_file_atomic(dir / "f.json", "content", dir / "f.tmp", sys));
    EXPECT_EQ(slurp(dir / "f.json"), "content");
    EXPECT_EQ(calls, (std::vector<std::string>{"open tmp", "fsync tmp", "close tmp", "rename", "open dir", "fsync dir",
                                               "close dir"}));
}

}  // namespace
}  // namespace quorvel::fsutil
