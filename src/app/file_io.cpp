#include "app/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "app/paths.h"
#include "fsutil/file_io.h"

namespace quorvel::app {

namespace fs = std::filesystem;

namespace {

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
    auto text = fsutil::read_utf8_file(path);
    if (!text) return {ReadStatus::Failed, {}, text.error().description};
    return {ReadStatus::Ok, std::move(*text), {}};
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

    // A name of its own per write: two processes (or threads) never share a temporary file.
    static std::atomic<unsigned> counter{0};
    const fs::path tmp = path.parent_path() /
                         fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
    if (auto w = fsutil::write_file_atomic(path, bytes, tmp); !w) return std::unexpected(w.error().error.description);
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
