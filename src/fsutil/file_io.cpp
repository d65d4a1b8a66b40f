#include "fsutil/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "text/utf8.h"

namespace quorvel::fsutil {

bool IoError::not_found() const { return code == ENOENT; }

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

namespace {

IoError last_error(bool at_open = false) {
    const int e = errno;
    return IoError{e, errno_text(e), at_open};
}

std::expected<void, IoError> write_all(const Syscalls & sys, int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = sys.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

const logging::Logger & file_io_log() {
    static const logging::Logger l{"quorvel_lib::fsutil"};
    return l;
}

// A directory keeps the system's own text; a FIFO, socket or device gets ours.
IoError not_regular(const std::filesystem::path & path, mode_t mode) {
    file_io_log().error("[文件] 拒绝读取非常规文件: {}", logging::peer_text(path.string()));
    if (S_ISDIR(mode)) return IoError{EISDIR, errno_text(EISDIR), true};
    return IoError{EINVAL, "not a regular file", true};
}

IoError too_large(const std::filesystem::path & path, std::uint64_t max_bytes) {
    file_io_log().error("[文件] 拒绝读取过大的文件: {} (上限 {} 字节)", logging::peer_text(path.string()), max_bytes);
    return IoError{EFBIG, fmt::format("file is larger than {} bytes", max_bytes), true};
}

enum class Access { Any, Private };

std::expected<std::string, IoError> read_checked(const std::filesystem::path & path, std::uint64_t max_bytes, Access access) {
    // Only regular files are read: opening a FIFO waits for a writer forever and a device may never
    // end. The name is checked before the open (opening some devices has effects of its own) and the
    // descriptor after it, in case the name changed in between; O_NONBLOCK keeps that open from
    // hanging on a FIFO swapped in meanwhile.
    const bool secret = access == Access::Private;
    struct stat st {};
    if ((secret ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) return std::unexpected(last_error(true));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path, st.st_mode));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (secret ? O_NOFOLLOW : 0));
    if (fd < 0) return std::unexpected(last_error(true));
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(not_regular(path, st.st_mode));
    }
    // A secret that another user owns or may read is not ours to trust: someone else chose it, or
    // has it already.
    if (secret && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
        ::close(fd);
        file_io_log().error("[文件] 拒绝使用权限不安全的私密文件: {} (uid={}, mode={:o})", logging::peer_text(path.string()),
                            st.st_uid, st.st_mode & 07777);
        return std::unexpected(IoError{EPERM, st.st_uid != ::geteuid() ? "file is owned by another user"
                                                                       : "file is accessible to other users",
                                       true});
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return std::unexpected(too_large(path, max_bytes));
    }
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string out;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = last_error();
            ::close(fd);
            return std::unexpected(err);
        }
        out.append(buf, static_cast<std::size_t>(n));
        // It may grow while we read.
        if (out.size() > max_bytes) {
            ::close(fd);
            return std::unexpected(too_large(path, max_bytes));
        }
    }
    ::close(fd);
    return out;
}

std::expected<std::string, IoError> utf8_only(std::expected<std::string, IoError> bytes) {
    if (bytes && !text::is_valid_utf8(*bytes)) return std::unexpected(IoError{0, "stream did not contain valid UTF-8"});
    return bytes;
}

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path & path, std::uint64_t max_bytes) {
    return read_checked(path, max_bytes, Access::Any);
}

std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path & path, std::uint64_t max_bytes) {
    return utf8_only(read_checked(path, max_bytes, Access::Any));
}

std::expected<std::string, IoError> read_private_file(const std::filesystem::path & path, std::uint64_t max_bytes) {
    return read_checked(path, max_bytes, Access::Private);
}

std::expected<void, IoError> write_file(const std::filesystem::path & path, std::string_view bytes, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(last_error(true));
    auto w = write_all(real_syscalls(), fd, bytes);
    if (::close(fd) != 0 && w) return std::unexpected(last_error());
    return w;
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path & path, std::string_view bytes,
                                                        const std::filesystem::path & tmp, const Syscalls & sys) {
    const int fd = sys.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(AtomicWriteError{AtomicStep::CreateTemp, last_error()});
    auto w = write_all(sys, fd, bytes);
    if (w && sys.fsync(fd) != 0) w = std::unexpected(last_error());
    // The descriptor is released whatever happened before; a failed close still releases it.
    if (sys.close(fd) != 0 && w) w = std::unexpected(last_error());
    if (!w) {
        (void)sys.unlink(tmp.c_str());
        return std::unexpected(AtomicWriteError{AtomicStep::WriteTemp, w.error()});
    }
    if (sys.rename(tmp.c_str(), path.c_str()) != 0) {
        auto err = last_error();
        (void)sys.unlink(tmp.c_str());
        return std::unexpected(AtomicWriteError{AtomicStep::Rename, err});
    }
    // Make the rename itself durable; a failure here does not undo the write.
    const auto dir = path.parent_path();
    if (const int dfd = sys.open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); dfd >= 0) {
        (void)sys.fsync(dfd);
        (void)sys.close(dfd);
    }
    return {};
}

}  // namespace quorvel::fsutil
