#pragma once
// A local copy of the signed-in user's identity (user_cache.json), so the front end can still show
// who is signed in while the account API cannot be reached.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "paths/path_resolver.h"
#include "user/user_model.h"

namespace quorvel::user {

inline constexpr std::string_view kUserCacheFileName = "user_cache.json";

class UserStorage {
public:
    explicit UserStorage(paths::PathResolver resolve,
                         std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); })
        : resolve_(std::move(resolve)), now_(std::move(now)) {}

    std::expected<std::filesystem::path, std::string> get_user_cache_path() const;
    // "用户缓存不存在" when there is no file; a file that cannot be decoded is left as it is.
    std::expected<UserCache, std::string> load_user_cache() const;
    // Stamps the current time; replaces the file whole in one rename.
    std::expected<void, std::string> save_user_cache(std::string user_id, std::string email) const;
    // Succeeds without a log line when there is no file.
    std::expected<void, std::string> clear_user_cache() const;

private:
    paths::PathResolver resolve_;
    std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace quorvel::user
