/*
 * Keeps one user record in a JSON file whose path is resolved anew on each call. Saving stamps the
 * record, turns it into text and replaces the file atomically through a temporary one, so a
 * concurrent load finds either the old or the new content. Loading reads and parses that file, and
 * clearing removes it. Failures come back as messages for the caller to log or ignore.
 */
#include "user/user_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "logging/peer_text.h"

namespace quorvel::user {

namespace fs = std::filesystem;

namespace {

const logging::Logger & log() {
    static const logging::Logger l{"quorvel_lib::user::user_storage"};
    return l;
}

}  // namespace

std::expected<fs::path, std::string> UserStorage::get_user_cache_path() const { return resolve_(kUserCacheFileName); }

std::expected<UserCache, std::string> UserStorage::load_user_cache() const {
    auto path = get_user_cache_path();
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::unexpected(std::string("用户缓存不存在"));
    // The read is bounded by kStateFileMaxBytes, and a failure here is reported apart from a parse
    // failure.
    auto text = fsutil::read_utf8_file(*path, fsutil::kStateFileMaxBytes);
    if (!text) return std::unexpected("读取用户缓存失败: " + text.error().description);
    auto cache = parse_user_cache(*text);
    if (!cache) {
        log().warn("[User Storage] 解析用户缓存失败（可能是旧格式）: {}", logging::peer_text(cache.error()));
        return std::unexpected("解析用户缓存失败: " + cache.error());
    }
    return cache;
}

std::expected<void, std::string> UserStorage::save_user_cache(std::string user_id, std::string email) const {
    auto path = get_user_cache_path();
    if (!path) return std::unexpected(path.error());
    // Cut to whole seconds: a clock at 10.9 s after the epoch is stored as 10.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
    const UserCache cache{std::move(user_id), std::move(email), static_cast<std::int64_t>(secs)};
    auto bytes = user_cache_file_text(cache);
    if (!bytes) return std::unexpected("序列化用户缓存失败: " + bytes.error());
    // A temporary file of this write alone: a login and a profile fetch may write at the same time.
    static std::atomic<unsigned> counter{0};
    // Process id and counter make the name unique across processes and within one: process 4242
    // writes .user_cache.json.tmp-4242-0 first, then -1. It sits in the target's own directory
    // because a rename cannot cross file systems.
    const fs::path tmp = path->parent_path() /
                         fmt::format(".{}.tmp-{}-{}", path->filename().string(), ::getpid(), counter.fetch_add(1));
    // A failed write may leave its temporary file behind, and since no later write reuses the
    // name, it is removed here.
    if (auto w = fsutil::write_file_atomic(*path, *bytes, tmp); !w) {
        ::unlink(tmp.c_str());
        return std::unexpected("写入用户缓存失败: " + w.error().error.description);
    }
    log().info("[User Storage] 用户缓存已保存: email={}", logging::peer_text(cache.email));
    return {};
}

std::expected<void, std::string> UserStorage::clear_user_cache() const {
    auto path = get_user_cache_path();
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    // Nothing to remove counts as done, so clearing twice succeeds both times.
    if (::stat(path->c_str(), &st) != 0) return {};
    if (::unlink(path->c_str()) != 0) return std::unexpected("删除用户缓存失败: " + fsutil::errno_text(errno));
    log().info("[User Storage] 用户缓存已清除");
    return {};
}

}  // namespace quorvel::user
