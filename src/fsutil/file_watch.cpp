/*
 * Tells whether one named file in a directory may have changed, by draining a non-blocking inotify
 * queue. Call watch first, then poll changed. Once the directory is lost, changed keeps returning
 * true until watch succeeds again.
 */
#include "fsutil/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quorvel::fsutil {

namespace {
// Changes of a file in the directory, and of the directory itself.
constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}  // namespace

FileChangeWatch::FileChangeWatch(std::string file_name) : name_(std::move(file_name)) {}

FileChangeWatch::~FileChangeWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileChangeWatch::watch(const std::filesystem::path & dir) {
    // The descriptor is reused when watching again; non-blocking mode lets the read loop in
    // changed end.
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    wd_ = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    return wd_ >= 0;
}

bool FileChangeWatch::changed() {
    // Without a live watch nothing can be ruled out, so report a change.
    bool changed = wd_ < 0;
    if (fd_ < 0) return true;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const auto n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: nothing more queued
        for (const char * p = buf; p < buf + n;) {
            const auto * e = reinterpret_cast<const inotify_event *>(p);
            // Records vary in length: len counts the name with its padding.
            p += sizeof(inotify_event) + e->len;
            // Events were dropped, and ours may be among them.
            if (e->mask & IN_Q_OVERFLOW) {
                changed = true;
            } else if (e->wd == wd_ && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
                // The directory is gone or elsewhere: nothing tells us about the file any more.
                if (e->mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_, wd_);
                // A later IN_IGNORED for the old watch no longer matches.
                wd_ = -1;
                changed = true;
            } else if (e->wd == wd_ && e->len > 0 && name_ == e->name) {
                changed = true;
            }
        }
    }
    return changed;
}

}  // namespace quorvel::fsutil
