/*
 * Writes log records to a single file and empties it when the next record would pass the limit,
 * keeping no older copies. The size is counted in memory from what `open` finds, so the file need
 * not be measured for each record.
 */
#include "logging/keep_one_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace quorvel::logging {

KeepOneFileSink::KeepOneFileSink(std::filesystem::path path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {
    std::error_code ec;
    // The log names files, models and the account's address: a folder of the user's alone.
    if (!path_.parent_path().empty() && !std::filesystem::exists(path_.parent_path(), ec)) {
        std::filesystem::create_directories(path_.parent_path(), ec);
        std::filesystem::permissions(path_.parent_path(), std::filesystem::perms::owner_all, ec);
    }
    // A missing file sets `ec` and is then created by the append branch; one already over the
    // limit is emptied at the start.
    const auto existing = std::filesystem::file_size(path_, ec);
    open(!ec && existing > max_bytes_);
}

KeepOneFileSink::~KeepOneFileSink() {
    if (file_) std::fclose(file_);
}

void KeepOneFileSink::open(bool truncate) {
    if (file_) std::fclose(file_);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : O_APPEND), 0600);
    // The emptying is done by O_TRUNC above, as `fdopen` with "wb" does not truncate.
    file_ = fd < 0 ? nullptr : ::fdopen(fd, truncate ? "wb" : "ab");
    if (!file_) {
        // Saved first, since `close` may overwrite errno.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        throw spdlog::spdlog_ex("cannot open log file " + path_.string(), e);
    }
    // A log made by an older version may be readable by everyone.
    (void)::fchmod(fd, 0600);
    std::error_code ec;
    size_ = truncate ? 0 : std::filesystem::file_size(path_, ec);
    // On an error `file_size` returns the largest value of its type, which would read as a full
    // file.
    if (ec) size_ = 0;
}

void KeepOneFileSink::sink_it_(const spdlog::details::log_msg & msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With a limit of 100 and 90 bytes in the file, a 20-byte record empties it and becomes its
    // first. The test for a size above 0 lets a record longer than the limit go whole into an
    // empty file without reopening it.
    if (size_ > 0 && size_ + line.size() > max_bytes_) open(true);
    std::fwrite(line.data(), 1, line.size(), file_);
    size_ += line.size();
}

void KeepOneFileSink::flush_() {
    if (file_) std::fflush(file_);
}

}  // namespace quorvel::logging
