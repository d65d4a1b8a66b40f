#pragma once
// Scratch folders for tests. ctest runs every test case as a process of its own, many at once, so
// each process works below a folder of its own ("pid-<pid>" under the build's test folder) and two
// processes never share a path: one cannot delete or rewrite a file another is reading.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

// Removes `path` with everything below it, read-only folders left by a failed run included.
inline void remove_tree(const std::filesystem::path & path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path, ec);
}

// Whether this process is a test run again by gtest's "threadsafe" death-test style: the body
// re-executed in a child that must find the paths its parent made.
inline bool is_death_test_child() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return args.find("--gtest_internal_run_death_test") != std::string::npos;
}

// A folder that belongs to this process, below `base`: emptied when made, removed at a normal exit
// by the process that made it (a forked child that exits leaves it alone). A death-test child
// shares its parent's. Folders of processes that died without cleaning up are swept by the next one.
class ProcessDir {
public:
    explicit ProcessDir(const std::filesystem::path & base)
        : borrowed_(is_death_test_child()),
          owner_(borrowed_ ? ::getppid() : ::getpid()),
          path_(base / ("pid-" + std::to_string(owner_))) {
        if (!borrowed_) {
            sweep_dead(base);
            remove_tree(path_);
        }
        std::filesystem::create_directories(path_);
    }
    ~ProcessDir() {
        if (!borrowed_ && ::getpid() == owner_) remove_tree(path_);
    }
    ProcessDir(const ProcessDir &) = delete;
    ProcessDir & operator=(const ProcessDir &) = delete;

    const std::filesystem::path & path() const { return path_; }

private:
    static void sweep_dead(const std::filesystem::path & base) {
        std::vector<std::filesystem::path> dead;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(base, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (!name.starts_with("pid-")) continue;
            pid_t pid = 0;
            const auto digits = std::string_view(name).substr(4);
            const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
            if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
            if (::kill(pid, 0) != 0 && errno == ESRCH) dead.push_back(it->path());
        }
        for (const auto & d : dead) remove_tree(d);
    }

    bool borrowed_;
    pid_t owner_;
    std::filesystem::path path_;
};

// This process's folder under the build's test folder.
inline const std::filesystem::path & process_dir() {
    static const ProcessDir dir(QUORVEL_TEST_TMP);
    return dir.path();
}

// A fresh, empty folder `name` (a relative path) inside this process's folder.
inline std::filesystem::path scratch_dir(std::string_view name) {
    auto dir = process_dir() / name;
    remove_tree(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace quorvel::test
