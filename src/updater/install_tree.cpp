/*
 * Decides whether a folder may be replaced by an update, and replaces it by renaming. The check
 * loads the folder's listing into a set, then walks the tree and refuses at the first entry the
 * set lacks. The writer walks a new tree the same way to produce that listing, so both build their
 * keys through one helper and must keep doing so. A staged tree needs its listing before it is
 * swapped in, because the check before the next update reads it.
 */
#include "updater/install_tree.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "fsutil/file_io.h"

namespace quorvel::updater {

namespace fs = std::filesystem;

namespace {

// 4 << 20 is 4194304 bytes. A listing of exactly that size is still read; one byte more is
// refused.
constexpr std::uintmax_t kMaxListingBytes = std::uintmax_t{4} << 20;

// Folders other programs (or the user) keep files in. The listing check alone would refuse most of
// them; these are refused even when nothing else happens to be there yet.
bool is_shared_folder(const fs::path & dir, const fs::path & home) {
    static constexpr const char * kSystem[] = {
        "/",          "/bin",          "/sbin",          "/lib",         "/lib64",          "/usr",
        "/usr/bin",   "/usr/sbin",     "/usr/lib",       "/usr/lib64",   "/usr/libexec",    "/usr/games",
        "/usr/local", "/usr/local/bin", "/usr/local/sbin", "/usr/local/lib", "/usr/local/games", "/opt",
        "/etc",       "/tmp",          "/var/tmp",       "/snap/bin"};
    std::vector<fs::path> shared(std::begin(kSystem), std::end(kSystem));
    if (!home.empty()) {
        shared.push_back(home);
        for (const char * rel : {"bin", ".local", ".local/bin", ".local/lib", ".local/share", "Desktop", "Downloads"})
            shared.push_back(home / rel);
    }
    std::error_code ec;
    // equivalent() compares the folders the paths lead to, not their spelling, so a link to
    // /usr/bin counts as /usr/bin. With an error code it returns false for a folder that does not
    // exist instead of throwing, so absent entries are passed over.
    return std::any_of(shared.begin(), shared.end(), [&](const fs::path & s) { return fs::equivalent(dir, s, ec); });
}

// The listing's key of an entry below `dir`: its relative path, folders with a trailing "/"; none
// for anything but a folder or a regular file (links included).
std::optional<std::string> entry_key(const fs::path & dir, const fs::directory_entry & e) {
    std::error_code ec;
    // The link itself is examined, not its target; otherwise a link to a regular file would get a
    // key.
    const auto st = e.symlink_status(ec);
    if (ec) return std::nullopt;
    // For dir /opt/app, the file /opt/app/lib/x.so gives "lib/x.so" and its folder gives "lib/".
    // The slash keeps a file named lib from matching a listed folder lib.
    auto rel = e.path().lexically_relative(dir).generic_string();
    if (fs::is_directory(st)) return rel + "/";
    if (fs::is_regular_file(st)) return rel;
    return std::nullopt;
}

std::expected<std::set<std::string>, std::string> read_listing(const fs::path & dir) {
    const auto path = dir / kTreeListing;
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // A missing listing has a type other than regular, and a failed file_size returns the largest
    // value, so both end in this refusal.
    if (!fs::is_regular_file(st) || fs::file_size(path, ec) > kMaxListingBytes)
        return std::unexpected(fmt::format("{} 不是本程序自己的安装目录（缺少 {}）", dir.string(), kTreeListing));
    auto text = fsutil::read_file(path, kMaxListingBytes);
    if (!text) return std::unexpected(fmt::format("读取 {} 失败: {}", path.string(), text.error().description));
    std::set<std::string> listed;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // Without a further newline, substr takes all that is left, so an unterminated last line
        // counts too. "a\n\nb" yields a and b.
        const auto line = rest.substr(0, nl);
        if (!line.empty()) listed.emplace(line);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return listed;
}

}  // namespace

std::expected<void, std::string> check_own_install_dir(const fs::path & dir, const std::string & program,
                                                       const fs::path & home) {
    // A path with a trailing slash has no filename, so "/opt/app/" is refused here just as "/" is.
    if (dir.empty() || !dir.is_absolute() || !dir.has_filename() || program.empty())
        return std::unexpected(fmt::format("安装目录无效: {}", dir.string()));
    if (is_shared_folder(dir, home))
        return std::unexpected(fmt::format("程序位于共享目录 {} 中，自动更新会影响其中的其他文件，已拒绝更新；请把程序安装在它自己的目录中",
                                           dir.string()));
    auto listed = read_listing(dir);
    if (!listed) return std::unexpected(listed.error());
    std::error_code ec;
    // The program must be both listed and present as a regular file; a link in its place fails.
    if (!listed->contains(program) || !fs::is_regular_file(fs::symlink_status(dir / program, ec)))
        return std::unexpected(fmt::format("安装目录 {} 中没有本程序 {}", dir.string(), program));
    // The check runs one way: entries on disk must be listed, but a listed entry missing from disk
    // does not stop the update.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The listing does not name itself. Only the one at the top is skipped; a file of that
        // name in a subfolder is an ordinary entry.
        if (it->path().lexically_relative(dir) == fs::path(kTreeListing)) continue;
        const auto key = entry_key(dir, *it);
        if (!key || !listed->contains(*key))
            return std::unexpected(fmt::format("安装目录中有不是本程序安装的文件 {}，为免删除它，已拒绝更新", it->path().string()));
    }
    // A walk cut short may have left unlisted entries unseen, so it refuses as well.
    if (ec) return std::unexpected(fmt::format("检查安装目录 {} 失败: {}", dir.string(), ec.message()));
    return {};
}

std::expected<void, std::string> write_tree_listing(const fs::path & dir) {
    std::vector<std::string> keys;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().lexically_relative(dir) == fs::path(kTreeListing)) continue;
        auto key = entry_key(dir, *it);
        if (!key) return std::unexpected(fmt::format("安装文件类型无效: {}", it->path().string()));
        keys.push_back(std::move(*key));
    }
    if (ec) return std::unexpected(fmt::format("读取目录 {} 失败: {}", dir.string(), ec.message()));
    // Directory order is unspecified; sorting gives equal trees equal text. A program app and
    // lib/x.so become the lines app, lib/ and lib/x.so.
    std::sort(keys.begin(), keys.end());
    std::string text;
    for (const auto & k : keys) text += k + "\n";
    if (auto w = fsutil::write_file(dir / kTreeListing, text); !w)
        return std::unexpected(fmt::format("写入 {} 失败: {}", kTreeListing, w.error().description));
    return {};
}

std::error_code rename_path(const fs::path & from, const fs::path & to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

std::expected<void, std::string> swap_in_tree(const fs::path & staging, const fs::path & dir, const fs::path & old,
                                              const RenameFn & rename) {
    std::error_code ec;
    // Until this rename succeeds `dir` is untouched, so a failure costs only the staged tree.
    if (const auto aside = rename(dir, old)) {
        fs::remove_all(staging, ec);
        return std::unexpected(fmt::format("替换安装目录失败: {}", aside.message()));
    }
    if (const auto in = rename(staging, dir)) {
        fs::remove_all(staging, ec);
        if (const auto back = rename(old, dir))
            // Nothing more is removed: the previous tree waits where it is for the user.
            return std::unexpected(fmt::format("替换安装目录失败: {}；恢复原安装目录也失败: {}，原来的程序保存在 {}", in.message(),
                                               back.message(), old.string()));
        return std::unexpected(fmt::format("替换安装目录失败: {}，已恢复原来的安装", in.message()));
    }
    // The new tree is already in place, so a failure to delete the old one is ignored and the swap
    // still succeeds.
    fs::remove_all(old, ec);  // the running program keeps its open files
    return {};
}

}  // namespace quorvel::updater
