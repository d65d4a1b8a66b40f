/*
 * Saves, loads and removes the token file, asking the resolver for its path on each call and
 * keeping no copy of the token in memory. Saving serialises the record, writes it to a temporary
 * file and renames that over the old one. Loading goes the other way: existence, private read,
 * UTF-8 check, JSON parse, each step with its own error text.
 */
#include "http_utils/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "text/utf8.h"

namespace quorvel::http_utils {

namespace fs = std::filesystem;

namespace {

const logging::Logger & log() {
    static const logging::Logger l{"quorvel_lib::http_utils::app_api_http"};
    return l;
}

// Puts the text in double quotes with a backslash before inner quotes and backslashes: a"b becomes
// "a\"b".
std::string quoted(const std::string & s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes `bytes` through a temporary file of this write alone that is created owner-only before any
// byte goes in, then renames it over `path`.
std::expected<void, std::string> write_private_atomically(const fs::path & path, std::string_view bytes) {
    // The process id separates processes and the counter separates saves within one, giving names
    // such as `.user_token.json.tmp-4711-0`.
    static std::atomic<unsigned> counter{0};
    // In the target's own directory, because a rename cannot cross file systems.
    const fs::path tmp = path.parent_path() /
                         fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
    // O_EXCL fails if the name exists in any form, a symbolic link included, so the mode given
    // here is that of a new file. The descriptor is closed straight away: only the empty file with
    // its mode is needed, and the write below is given its name.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fsutil::errno_text(errno));
    ::close(fd);
    // A failed write takes its temporary file away again, so failures do not pile up files beside
    // the token.
    if (auto w = fsutil::write_file_atomic(path, bytes, tmp); !w) {
        ::unlink(tmp.c_str());
        return std::unexpected(w.error().error.description);
    }
    return {};
}

}  // namespace

std::expected<fs::path, std::string> TokenStore::get_token_path() const { return resolve_(kTokenFileName); }

std::expected<TokenStorage, std::string> TokenStore::load_token() const {
    auto path = get_token_path();
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::unexpected(std::string("未登录"));
    // A token file another user owns or can read may not be the user's sign-in, or no longer theirs alone.
    auto text = fsutil::read_private_file(*path);
    // Stored as a read error so that the branch below logs and reports both cases alike; the code
    // is 0 because no errno stands behind it.
    if (text && !text::is_valid_utf8(*text)) text = std::unexpected(fsutil::IoError{0, "stream did not contain valid UTF-8"});
    if (!text) {
        log().error("[HTTP Client] 读取Token文件失败: {}", text.error().description);
        return std::unexpected("读取Token文件失败: " + text.error().description);
    }
    auto token = parse_token_storage(*text);
    if (!token) return std::unexpected("解析Token失败: " + token.error());
    return token;
}

std::expected<void, std::string> TokenStore::save_token(std::string token, std::string token_type) const {
    const TokenStorage record{std::move(token), std::move(token_type)};
    auto path = get_token_path();
    if (!path) return std::unexpected(path.error());
    // Serialised before the file system is touched, so a token that cannot become JSON leaves the
    // previous file as it was.
    auto bytes = token_file_text(record);
    if (!bytes) return std::unexpected("序列化Token失败: " + bytes.error());
    if (auto w = write_private_atomically(*path, *bytes); !w) return std::unexpected("写入Token文件失败: " + w.error());
    log().info("[HTTP Client] Token已保存到: {}", quoted(path->string()));
    return {};
}

std::expected<void, std::string> TokenStore::clear_token() const {
    auto path = get_token_path();
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return {};
    // unlink, not remove: a directory in the file's place is an error, never emptied away.
    if (::unlink(path->c_str()) != 0) return std::unexpected("删除Token文件失败: " + fsutil::errno_text(errno));
    log().info("[HTTP Client] Token已清除");
    return {};
}

// Looks at presence alone: with a file of broken JSON this gives true while `load_token` fails.
bool TokenStore::has_token() const {
    auto path = get_token_path();
    if (!path) return false;
    struct stat st {};
    return ::stat(path->c_str(), &st) == 0;
}

}  // namespace quorvel::http_utils
