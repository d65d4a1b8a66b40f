/*
 * Creates directory trees, checks files by type and size, and words paths and system errors for
 * messages. Failures from the system calls go through errno_text, so they read alike.
 */
#include "fsutil/dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "fsutil/file_io.h"
#include "text/utf8.h"

namespace quorvel::fsutil {

std::expected<void, std::string> create_dir_all(const std::filesystem::path & dir, unsigned mode) {
    // mkdir first, parents only when it reports them missing: an existing non-directory in the way
    // is then reported as such ("Not a directory").
    auto is_dir = [&] {
        struct stat st {};
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    // errno is saved first because the stat in is_dir may overwrite it. An existing directory
    // counts as success.
    if (const int e = errno; e != ENOENT) {
        if (is_dir()) return {};
        return std::unexpected(errno_text(e));
    }
    // Ends the recursion at a bare relative name or at the root, which is its own parent.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::unexpected(errno_text(ENOENT));
    if (auto r = create_dir_all(dir.parent_path()); !r) return r;
    // With only a present, a/b/c fails once, the recursion makes a/b, and this call makes c.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    const int e = errno;
    // Someone else may have created it since the first attempt.
    if (is_dir()) return {};
    return std::unexpected(errno_text(e));
}

bool is_complete_file(const std::filesystem::path & p, std::uint64_t size) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

std::string error_code_text(const std::error_code & ec) {
    // Only these categories hold errno values; other numbers would get an unrelated text.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return errno_text(ec.value());
    return ec.message();
}

std::string debug_path(const std::filesystem::path & p) { return text::quoted(p.string()); }

}  // namespace quorvel::fsutil
