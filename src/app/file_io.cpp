#include "app/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "app/paths.h"
#include "text/utf8.h"

namespace quorvel::app {

namespace fs = std::filesystem;

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

ReadResult read_text_file(const fs::path & path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {ReadStatus::Absent, {}, {}};
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return {ReadStatus::Failed, {}, os_error_text(errno)};
    std::string text;
    char buf[16384];
    for (;;) {
        const auto n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {ReadStatus::Failed, {}, os_error_text(errno)};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!text::is_valid_utf8(text)) return {ReadStatus::Failed, {}, "stream did not contain valid UTF-8"};
    return {ReadStatus::Ok, std::move(text), {}};
}

std::expected<void, std::string> create_dir_all(const fs::path & dir) {
    // mkdir first, parents only when it reports them missing: an existing non-directory in the way
    // is then reported as such ("Not a directory").
    auto is_dir = [&] {
        struct stat st {};
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    if (const int e = errno; e != ENOENT) {
        if (is_dir()) return {};
        return std::unexpected(os_error_text(e));
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::unexpected(os_error_text(ENOENT));
    if (auto r = create_dir_all(dir.parent_path()); !r) return r;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    const int e = errno;
    if (is_dir()) return {};
    return std::unexpected(os_error_text(e));
}

std::expected<void, std::string> write_file_atomically(const fs::path & path, std::string_view bytes) {
    // A plain write would fail on a read-only file; renaming over it would not, so ask first.
    if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0 &&
        ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return std::unexpected(os_error_text(errno));

    static std::atomic<unsigned> counter{0};
    const fs::path tmp = path.parent_path() /
                         fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
    {
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (f.fd < 0) return std::unexpected(os_error_text(errno));
        int e = write_all(f.fd, bytes);
        if (e == 0 && ::fsync(f.fd) != 0) e = errno;
        if (e == 0) {
            const int fd = f.fd;
            f.fd = -1;
            if (::close(fd) != 0) e = errno;
        }
        if (e != 0) {
            ::unlink(tmp.c_str());
            return std::unexpected(os_error_text(e));
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(e));
    }
    // Make the rename itself durable; a failure here does not undo the write.
    Fd dir{::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

std::expected<fs::path, std::string> backup_file(const fs::path & path) {
    const std::string base = path.string() + ".bad-" + utc_stamp();
    fs::path target = base;
    for (int i = 1; fs::exists(target); ++i) target = fmt::format("{}-{}", base, i);
    std::error_code ec;
    fs::copy_file(path, target, fs::copy_options::none, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    return target;
}

}  // namespace quorvel::app
