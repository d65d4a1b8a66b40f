#pragma once
// Whether one file of a directory may have changed since the last look, from the kernel's change
// notices (inotify) for that directory. Looking reads only the queued notices, never the disk, so
// a reader may keep what it parsed and read the file again only after a change.
#include <filesystem>
#include <string>

namespace quorvel::fsutil {

class FileChangeWatch {
public:
    explicit FileChangeWatch(std::string file_name);
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch &) = delete;
    FileChangeWatch & operator=(const FileChangeWatch &) = delete;

    // Starts watching `dir` for changes of the file: written, replaced, renamed, removed, its mode
    // changed, or the directory itself moved or removed. False when the system cannot watch it.
    bool watch(const std::filesystem::path & dir);
    bool watching() const { return wd_ >= 0; }
    // True when the file may have changed since the previous call, and always while nothing is
    // watched (the directory went away, notices were lost, or watching failed). Not thread-safe.
    bool changed();

private:
    std::string name_;
    int fd_ = -1;
    int wd_ = -1;
};

}  // namespace quorvel::fsutil
