#pragma once
// The system calls of the file writers as a table, so that a test can fail one of them (a full disk,
// a failing flush) or watch the order in which they run. `Syscalls{}` is the real table.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace quorvel::fsutil {

struct Syscalls {
    std::function<int(const char *, int, mode_t)> open = [](const char * p, int flags, mode_t mode) {
        return ::open(p, flags, mode);
    };
    std::function<ssize_t(int, const void *, size_t)> write = [](int fd, const void * b, size_t n) {
        return ::write(fd, b, n);
    };
    std::function<int(int)> fsync = [](int fd) { return ::fsync(fd); };
    std::function<int(int)> close = [](int fd) { return ::close(fd); };
    std::function<int(const char *, const char *)> rename = [](const char * from, const char * to) {
        return std::rename(from, to);
    };
    std::function<int(const char *)> unlink = [](const char * p) { return ::unlink(p); };
};

inline const Syscalls & real_syscalls() {
    static const Syscalls real{};
    return real;
}

}  // namespace quorvel::fsutil
