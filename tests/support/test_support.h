#pragma once
// Scratch directories, file helpers and log capture for the app-core tests.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "test_scratch.h"

namespace quorvel::app::testing {

namespace fs = std::filesystem;

// This process's scratch folder. Tests that drop to an unprivileged user need every ancestor to be
// traversable by that user, which a build tree inside a private (0700) folder is not: as root they
// work under the system's temporary directory instead (one folder per build tree).
inline const fs::path & scratch_root() {
    if (::geteuid() != 0) return quorvel::test::process_dir();
    static const quorvel::test::ProcessDir dir(
        fs::temp_directory_path() / ("quorvel-app-tests-" + std::to_string(std::hash<std::string>{}(QUORVEL_TEST_TMP))));
    return dir.path();
}

inline fs::path fresh_dir(const std::string & name) {
    auto dir = scratch_root() / name;
    quorvel::test::remove_tree(dir);
    fs::create_directories(dir);
    // umask may leave new folders closed to others; the unprivileged user must get through them.
    for (auto p = dir; p != scratch_root().parent_path().parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec,
                        fs::perm_options::add);
    return dir;
}

inline fs::path test_dir() {
    const auto * info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (auto & c : name)
        if (c == '/') c = '_';
    return fresh_dir(name);
}

inline std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path & p, const std::string & text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Files named "<name>.bad-*" beside `p`.
inline std::vector<fs::path> backups_of(const fs::path & p) {
    std::vector<fs::path> out;
    for (const auto & e : fs::directory_iterator(p.parent_path()))
        if (e.path().filename().string().starts_with(p.filename().string() + ".bad-")) out.push_back(e.path());
    return out;
}

// Root ignores permission bits; tests that need a refusal drop to an unprivileged effective user.
class Unprivileged {
public:
    Unprivileged() {
        if (::geteuid() == 0) dropped_ = ::seteuid(65534) == 0;
    }
    ~Unprivileged() {
        if (dropped_) (void)::seteuid(0);
    }

private:
    bool dropped_ = false;
};

// Sends the log facility to a file for the test's lifetime.
class LogCapture {
public:
    explicit LogCapture(const fs::path & dir) : dir_(dir / "logs") {
        fs::create_directories(dir_);
        logging::init({.dir = dir_, .to_stdout = false});
    }
    ~LogCapture() { logging::shutdown(); }
    std::string text() const {
        logging::shutdown();
        auto t = slurp(dir_ / "quorvel.log");
        logging::init({.dir = dir_, .to_stdout = false});
        return t;
    }

private:
    fs::path dir_;
};

}  // namespace quorvel::app::testing
