#pragma once
// The records of the account API's answers, of the user cache file and of the user record the
// front end receives.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::user {

// "data" of a sign-in answer: {"token","tokenType"}.
struct Jwt {
    std::string token;
    std::string token_type;
};

// "data" of the profile answer: {"id","email"}.
struct UserInfoResponse {
    std::string id;
    std::string email;
};

// What the front end receives: {"email","userId","isLoggedIn","isOffline"}.
struct UserInfo {
    std::string email;
    std::string user_id;
    bool is_logged_in = true;
    bool is_offline = false;

    nlohmann::ordered_json to_json() const;
    bool operator==(const UserInfo &) const = default;
};

// The content of user_cache.json.
struct UserCache {
    std::string user_id;
    std::string email;
    std::int64_t last_sync_time = 0;  // whole seconds since the Unix epoch

    bool operator==(const UserCache &) const = default;
};

// The sign-in request body {"email","code"}.
struct EmailLoginCmd {
    std::string email;
    std::string code;
    nlohmann::ordered_json to_json() const;
};

// Readers of a present "data" value (the duplicates are the envelope's repeated-key pointers).
std::expected<Jwt, std::string> read_jwt(const nlohmann::json & value, const std::vector<std::string> & duplicates);
std::expected<UserInfoResponse, std::string> read_user_info_response(const nlohmann::json & value,
                                                                     const std::vector<std::string> & duplicates);

// {"userId","email","lastSyncTime"} pretty-printed with two blanks, no final line break.
std::expected<std::string, std::string> user_cache_file_text(const UserCache & cache);
std::expected<UserCache, std::string> parse_user_cache(std::string_view text);

}  // namespace quorvel::user
