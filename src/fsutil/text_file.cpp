/*
 * Reads settings-like files whole and replaces them through a temporary file.
 * replace_keeping_unusable joins the parts: it reads the old file, has backup_file copy it when
 * the read failed or the caller's check refuses the text, then hands the bytes to the writer. The
 * backup must come before the write, because the write replaces the content to be kept.
 */
#include "fsutil/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "fsutil/file_io.h"

namespace quorvel::fsutil {

namespace fs = std::filesystem;

namespace {

// The stamp has one-second resolution, so two backups in the same second get the same text;
// backup_file's suffix tells them apart.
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
    auto text = read_utf8_file(path, kStateFileMaxBytes);
    if (!text) return {ReadStatus::Failed, {}, text.error().description};
    return {ReadStatus::Ok, std::move(*text), {}};
}

std::expected<void, std::string> write_file_atomically(const fs::path & path, std::string_view bytes) {
    // A plain write would fail on a read-only file; renaming over it would not, so ask first.
    if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0 &&
        ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return std::unexpected(errno_text(errno));

    // A name of its own per write: two processes (or threads) never share a temporary file.
    static std::atomic<unsigned> counter{0};
    // The temporary file sits in the target's own directory, because a rename is atomic only
    // within one file system. For "a.json" in process 412 the first name is ".a.json.tmp-412-0",
    // the next ends in "-1".
    const fs::path tmp = path.parent_path() /
                         fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
    if (auto w = write_file_atomic(path, bytes, tmp); !w) return std::unexpected(w.error().error.description);
    return {};
}

std::expected<fs::path, std::string> backup_file(const fs::path & path) {
    const std::string base = path.string() + ".bad-" + utc_stamp();
    fs::path target = base;
    // Tries the plain name first, then "-1", "-2" and so on until one is free.
    for (int i = 1; fs::exists(target); ++i) target = fmt::format("{}-{}", base, i);
    std::error_code ec;
    // With copy_options::none the copy fails if the target has appeared since the check above, so
    // an earlier backup is not overwritten.
    fs::copy_file(path, target, fs::copy_options::none, ec);
    if (ec) return std::unexpected(errno_text(ec.value()));
    return target;
}

std::expected<Replaced, ReplaceFailure> replace_keeping_unusable(const fs::path & path, std::string_view bytes,
                                                                 const std::function<bool(std::string_view)> & usable,
                                                                 const FileWriter & write) {
    Replaced done;
    const auto old = read_text_file(path);
    // An absent file needs no backup, and `usable` sees only text that was read in full.
    if (old.status == ReadStatus::Failed || (old.status == ReadStatus::Ok && !usable(old.text))) {
        auto backup = backup_file(path);
        if (!backup) return std::unexpected(ReplaceFailure{true, backup.error(), std::nullopt});
        done.backup = std::move(*backup);
    }
    // The copy already exists when the write fails, so its path goes into the failure for the
    // caller to report.
    if (auto w = write(path, bytes); !w) return std::unexpected(ReplaceFailure{false, w.error(), done.backup});
    return done;
}

}  // namespace quorvel::fsutil
