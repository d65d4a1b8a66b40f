/*
 * Reads the account API's answers and the user cache file into plain records and writes the JSON
 * for the front end, the sign-in request and the cache. The read functions share one pattern: a
 * FieldReader notes missing or unsuitable members while the record is filled, and the record is
 * returned only if the reader is still ok, so callers do not see a half-filled one.
 */
#include "user/user_model.h"

#include <fmt/format.h>

#include "json/strict_json.h"

namespace quorvel::user {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json UserInfo::to_json() const {
    ordered_json j = ordered_json::object();
    j["email"] = email;
    j["userId"] = user_id;
    j["isLoggedIn"] = is_logged_in;
    j["isOffline"] = is_offline;
    return j;
}

ordered_json EmailLoginCmd::to_json() const {
    ordered_json j = ordered_json::object();
    j["email"] = email;
    j["code"] = code;
    return j;
}

// `value` must be the answer's "data" member: the "/data" prefix places its fields in the whole
// envelope, which is what the pointers in `duplicates` refer to.
std::expected<Jwt, std::string> read_jwt(const json & value, const std::vector<std::string> & duplicates) {
    FieldReader r(value, "Jwt", "/data", duplicates);
    Jwt out;
    r.require("token");
    r.require("tokenType");
    r.string("token", out.token);
    r.string("tokenType", out.token_type);
    if (!r.ok()) return std::unexpected(r.error());
    return out;
}

std::expected<UserInfoResponse, std::string> read_user_info_response(const json & value,
                                                                     const std::vector<std::string> & duplicates) {
    FieldReader r(value, "UserInfoResponse", "/data", duplicates);
    UserInfoResponse out;
    r.require("id");
    r.require("email");
    r.string("id", out.id);
    r.string("email", out.email);
    if (!r.ok()) return std::unexpected(r.error());
    return out;
}

// dump throws when the id or email is not valid UTF-8; the exception becomes an error text here,
// so callers need no try block. The keys must match those in parse_user_cache.
std::expected<std::string, std::string> user_cache_file_text(const UserCache & cache) {
    try {
        ordered_json j = ordered_json::object();
        j["userId"] = cache.user_id;
        j["email"] = cache.email;
        j["lastSyncTime"] = cache.last_sync_time;
        return j.dump(2);
    } catch (const json::exception & e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Here the text is the whole document, so the reader's prefix is empty and the duplicates come
// from this parse.
std::expected<UserCache, std::string> parse_user_cache(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    FieldReader r(parsed->value, "UserCache", "", parsed->duplicate_keys);
    UserCache out;
    r.require("userId");
    r.require("email");
    r.require("lastSyncTime");
    r.string("userId", out.user_id);
    r.string("email", out.email);
    // nlohmann keeps parsed non-negative integers as unsigned and negative ones as signed, hence
    // two accepting branches: -5 takes the first, 5 the second. 9223372036854775808, one above
    // INT64_MAX, is refused as an invalid value instead of turning negative in the cast; 1.5 or
    // "5" is refused as an invalid type.
    if (const auto * t = r.field("lastSyncTime")) {
        if (t->is_number_integer() && !t->is_number_unsigned())
            out.last_sync_time = t->get<std::int64_t>();
        else if (t->is_number_unsigned() && t->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            out.last_sync_time = static_cast<std::int64_t>(t->get<std::uint64_t>());
        else if (t->is_number_unsigned())
            r.fail(fmt::format("invalid value: {}, expected i64 (field `lastSyncTime`)", describe_json(*t)));
        else
            r.fail(fmt::format("invalid type: {}, expected i64 (field `lastSyncTime`)", describe_json(*t)));
    }
    if (!r.ok()) return std::unexpected(r.error());
    return out;
}

}  // namespace quorvel::user
