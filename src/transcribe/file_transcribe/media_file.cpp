/*
 * Decides whether a path may be decoded and hands back an open descriptor that owns itself.
 * MediaFile::open checks the path by name, opens it, then repeats the type and size checks on the
 * descriptor, because the path may point elsewhere by then. Each refusal becomes a CommandError
 * with its reason in the details, and the move operations keep exactly one owner for the
 * descriptor.
 */
#include "transcribe/file_transcribe/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "fsutil/file_io.h"
#include "text/utf8.h"

namespace quorvel::transcribe {

namespace {

using error::CommandError;
namespace rows = error::rows;

CommandError fail(const error::ErrorRow & row, std::string details) { return error::of(row).with_details(std::move(details)); }

std::string lower_ascii(std::string s) {
    // Only A to Z change ('A' 65 becomes 97), whatever the locale; other bytes, including UTF-8
    // ones, pass through.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return s;
}

}  // namespace

const std::vector<std::string> & supported_media_formats() {
    static const std::vector<std::string> formats{"wav", "mp3", "flac", "aac", "m4a", "ogg", "mp4", "mkv", "webm", "mov"};
    return formats;
}

bool has_supported_media_extension(const std::filesystem::path & path) {
    const auto ext = path.extension().string();
    // Covers a name without an extension and one that ends in a dot. A file called just ".mp3" has
    // no extension by the path rules and is refused as well.
    if (ext.size() < 2) return false;
    return std::ranges::find(supported_media_formats(), lower_ascii(ext.substr(1))) != supported_media_formats().end();
}

std::expected<MediaFile, CommandError> MediaFile::open(const std::filesystem::path & path, std::uint64_t max_bytes) {
    if (path.empty()) return std::unexpected(error::of(rows::file_path_required));
    // The system calls would stop at a NUL and check another file than the one named (and the
    // extension after it would pass).
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(fail(rows::file_not_found, "路径中含有空字符"));

    // Checked by name first, so nothing but a regular media file is ever opened (opening a FIFO or a
    // device can block or act).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Copied at once, since building the error text could overwrite errno.
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) return std::unexpected(fail(rows::file_not_found, fsutil::errno_text(e)));
        return std::unexpected(fail(rows::file_read_failed, fsutil::errno_text(e)));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(fail(rows::file_not_found, "不是常规文件: " + text::quoted(path.string())));
    if (!has_supported_media_extension(path))
        return std::unexpected(fail(rows::file_unsupported_format, "扩展名: " + path.extension().string()));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(fail(rows::file_read_failed, fmt::format("文件过大: {} 字节，上限 {} 字节", st.st_size, max_bytes)));

    // O_NONBLOCK: a path swapped for a FIFO after the check must not hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) return std::unexpected(fail(rows::file_not_found, fsutil::errno_text(e)));
        return std::unexpected(fail(rows::file_read_failed, fsutil::errno_text(e)));
    }
    // From here the object owns the descriptor, so each early return below closes it.
    MediaFile file(fd, 0, path);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return std::unexpected(fail(rows::file_read_failed, fsutil::errno_text(errno)));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(fail(rows::file_not_found, "不是常规文件: " + text::quoted(path.string())));
    if (static_cast<std::uint64_t>(opened.st_size) > max_bytes)
        return std::unexpected(fail(rows::file_read_failed, fmt::format("文件过大: {} 字节，上限 {} 字节", opened.st_size, max_bytes)));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The size comes from the open file, not from the earlier look at the path, so it describes
    // what will be read.
    file.size_ = static_cast<std::uint64_t>(opened.st_size);
    return file;
}

// The source is left with -1, which its destructor skips; otherwise the descriptor would be closed
// twice.
MediaFile::MediaFile(MediaFile && o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), path_(std::move(o.path_)) {}

MediaFile & MediaFile::operator=(MediaFile && o) noexcept {
    // Without this test, moving an object onto itself would close its own descriptor.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
        path_ = std::move(o.path_);
    }
    return *this;
}

MediaFile::~MediaFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvel::transcribe
