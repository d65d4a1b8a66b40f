#pragma once
// Test helper: while it lives, the process can open no descriptor (EMFILE): the limit sits just
// above the highest open descriptor and every free slot below it is taken. Threads of the process
// that open files meanwhile fail too; keep the stretch short.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::test {

class FullDescriptorTable {
public:
    FullDescriptorTable() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto & e : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(e.path().filename().string()));
        rlimit full = saved_;
        full.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &full) == 0;
        for (int fd; ok_ && (fd = ::dup(2)) >= 0;) fillers_.push_back(fd);
    }
    ~FullDescriptorTable() { release(); }
    FullDescriptorTable(const FullDescriptorTable &) = delete;
    FullDescriptorTable & operator=(const FullDescriptorTable &) = delete;

    bool ok() const { return ok_; }
    void release() {
        for (int fd : fillers_) ::close(fd);
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    bool ok_ = false;
    std::vector<int> fillers_;
};

}  // namespace quorvel::test
