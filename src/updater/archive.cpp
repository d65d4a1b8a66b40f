/*
 * Unpacks a gzip-compressed tar archive into a directory. gunzip first inflates the whole archive
 * in memory under a size cap; extract_tar_gz then walks the 512-byte headers, where a pax or GNU
 * name record supplies the name of the entry that follows it. Names go through safe_name before
 * they are joined to the directory, and only directories and regular files are written. The first
 * error ends the work and leaves earlier entries on disk, so a failed extraction needs cleaning up
 * by the caller.
 */
#include "updater/archive.h"

#include <zlib.h>

#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "fsutil/file_io.h"

namespace quorvel::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxUnpacked = std::size_t{4} << 30;  // a release is far smaller

// Reads a tar number: leading blanks and NULs are skipped, and one after a nonzero value ends it.
// "0000644" gives 420; a blank field gives 0. UINT64_MAX signals a character that is no octal
// digit, and a 12-character field cannot reach it as a value.
std::uint64_t octal(std::string_view field) {
    std::uint64_t v = 0;
    for (char c : field) {
        if (c == ' ' || c == '\0') {
            if (v) break;
            continue;
        }
        if (c < '0' || c > '7') return UINT64_MAX;
        v = v * 8 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// A field filled to its full width has no NUL; find then returns npos and the whole field is
// taken.
std::string cstr(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// A relative name of clean segments ("./a/b" -> "a/b"); none for anything that could leave `dir`.
std::optional<fs::path> safe_name(std::string name) {
    while (name.starts_with("./")) name.erase(0, 2);
    while (name.ends_with('/')) name.pop_back();
    // The archive's root entry "./" ends up here. The empty path stands for `dir` itself, which
    // the caller accepts for a directory but not for a file.
    if (name.empty() || name == ".") return fs::path();
    if (name.starts_with('/') || name.find('\\') != std::string::npos) return std::nullopt;
    fs::path out;
    for (const auto & seg : fs::path(name)) {
        if (seg == ".." || seg.empty()) return std::nullopt;
        if (seg == ".") continue;
        out /= seg;
    }
    return out;
}

// "<len> path=<value>\n" records of a pax header.
std::optional<std::string> pax_path(std::string_view body) {
    std::optional<std::string> path;
    while (!body.empty()) {
        const auto sp = body.find(' ');
        if (sp == std::string_view::npos) break;
        std::size_t len = 0;
        for (char c : body.substr(0, sp)) len = len * 10 + static_cast<std::size_t>(c - '0');
        if (len == 0 || len > body.size()) break;
        // The length counts its own digits, the space and the newline. In "17 path=dir/file\n" the
        // space is at 2, so 17 - 2 - 2 = 13 characters remain: "path=dir/file". A later path
        // record replaces an earlier one.
        auto rec = body.substr(sp + 1, len - sp - 2);  // without the trailing newline
        if (rec.starts_with("path=")) path = std::string(rec.substr(5));
        body.remove_prefix(len);
    }
    return path;
}

}  // namespace

std::expected<std::string, std::string> gunzip(std::string_view gz, std::size_t max_size) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
    // one.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("无法初始化解压"));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            return std::unexpected(fmt::format("更新包解压失败: {}", z.msg ? z.msg : "数据损坏"));
        }
        out.append(buf, sizeof buf - z.avail_out);
        // Tested after each chunk, so the output outgrows the limit by at most one 64 KiB buffer
        // before the work stops.
        if (out.size() > max_size) {
            inflateEnd(&z);
            return std::unexpected(std::string("更新包解压后过大"));
        }
        // Input used up with room left in the buffer means the stream was cut off. A full buffer
        // proves nothing, as more output may be pending, so the loop goes round again.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            inflateEnd(&z);
            return std::unexpected(std::string("更新包数据不完整"));
        }
    }
    inflateEnd(&z);
    return out;
}

std::expected<void, std::string> extract_tar_gz(std::string_view archive, const fs::path & dir) {
    auto tar = gunzip(archive, kMaxUnpacked);
    if (!tar) return std::unexpected(tar.error());
    std::string_view rest = *tar;
    // Carries a name from an 'x' or 'L' record to the next real entry, which takes it and clears
    // it. A 'g' record in between leaves it waiting.
    std::optional<std::string> long_name;
    bool ended = false;
    while (rest.size() >= 512) {
        const std::string_view h = rest.substr(0, 512);
        rest.remove_prefix(512);
        // One all-zero block is enough to end the archive. Running out of data without one is
        // reported as incomplete after the loop.
        if (h.find_first_not_of('\0') == std::string_view::npos) {
            ended = true;
            break;
        }
        const auto size = octal(h.substr(124, 12));
        if (size == UINT64_MAX || size > rest.size()) return std::unexpected(std::string("更新包格式无效"));
        // Bodies are padded to whole blocks: 700 bytes occupy 1024. The advance is capped at what
        // is left, so missing padding after the last body does not overrun the view.
        const std::size_t padded = (size + 511) / 512 * 512;
        const std::string_view body = rest.substr(0, size);
        rest.remove_prefix(std::min<std::size_t>(padded, rest.size()));
        const char type = h[156];
        if (type == 'x') {  // pax: per-entry names
            long_name = pax_path(body);
            continue;
        }
        if (type == 'L') {  // GNU long name
            long_name = cstr(body);
            continue;
        }
        if (type == 'g') continue;
        std::string name = std::exchange(long_name, std::nullopt).value_or("");
        if (name.empty()) {
            name = cstr(h.substr(0, 100));
            // The ustar format splits long paths over two fields: prefix "a/b" and name "c.txt"
            // make "a/b/c.txt".
            if (h.substr(257, 5) == "ustar") {
                const auto prefix = cstr(h.substr(345, 155));
                if (!prefix.empty()) name = prefix + "/" + name;
            }
        }
        auto rel = safe_name(name);
        if (!rel) return std::unexpected(fmt::format("更新包含有不安全的路径: {}", name));
        const fs::path target = dir / *rel;
        std::error_code ec;
        if (type == '5') {
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(fmt::format("创建目录失败: {}", ec.message()));
            continue;
        }
        // Type '0' and the older NUL both mean a regular file. Links and devices are refused, so
        // no entry can plant a link for a later one to write through.
        if (type != '0' && type != '\0') return std::unexpected(fmt::format("更新包含有不支持的条目: {}", name));
        if (rel->empty()) return std::unexpected(std::string("更新包格式无效"));
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("创建目录失败: {}", ec.message()));
        // symlink_status does not follow links, so even a dangling one counts as present. Files
        // already in `dir` trigger this as well, so extraction needs a directory without them.
        if (fs::exists(fs::symlink_status(target))) return std::unexpected(fmt::format("更新包含有重复条目: {}", name));
        if (auto w = fsutil::write_file(target, body); !w) return std::unexpected("写入更新文件失败: " + w.error().description);
        const auto mode = octal(h.substr(100, 8));
        // Only the execute bits of the stored mode matter: 0775 becomes 0755, while 0600 or an
        // unreadable mode becomes 0644.
        fs::permissions(target, (mode != UINT64_MAX && (mode & 0111)) ? fs::perms(0755) : fs::perms(0644), ec);
    }
    if (!ended) return std::unexpected(std::string("更新包数据不完整"));
    return {};
}

}  // namespace quorvel::updater
