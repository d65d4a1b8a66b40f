/*
 * Sends account requests over HTTP and turns each outcome into a value or a CommandError. The
 * three request methods pass the same gates in the same order: transport failure, HTTP status,
 * body read error, decoding, then the envelope's own code, where 0 means success. A login stores
 * its token before the profile fetch, because that fetch is sent with the stored token, and writes
 * the user cache last. The current-user lookup reuses the fetch and falls back to the cache unless
 * the sign-in itself is invalid.
 */
#include "user/user_service.h"

#include <optional>

#include "logging/log.h"
#include "logging/peer_text.h"

namespace quorvel::user {

namespace {

using http_utils::AuthMode;
using http_utils::Method;
using nlohmann::ordered_json;

const logging::Logger & user_service_log() {
    static const logging::Logger l{"quorvel_lib::user::user_service"};
    return l;
}

// Both ends count: 200 and 299 pass, while 304 fails, so a redirect answer is handled as an error
// status.
bool is_success(int status) { return status >= 200 && status <= 299; }

// The body of an error status, for its log line only: a short escaped prefix, secrets masked.
std::string body_text(const http_utils::HttpResponse & r, std::initializer_list<std::string_view> known = {}) {
    // A body that could not be read gives an empty text, so the log line still carries the status.
    // `known` hands over values the caller knows to be secret, such as the login code.
    return r.body_error ? std::string() : logging::peer_text(r.body, known);
}

std::string status_details(int status) { return "HTTP " + http_utils::status_text(status); }

CommandError business_error(std::int32_t code, std::string message) {
    return error::with_message(code, "error.api.business_error", std::move(message));
}

CommandError unauthorized(std::string details) { return error::of(error::rows::auth_unauthorized).with_details(std::move(details)); }

// dump() throws on a string that is not valid UTF-8, which a caller's e-mail or code may be. The
// catch turns that into an error value, so the request methods can return it like their other
// failures and nothing is sent.
std::expected<std::string, std::string> serialise(const ordered_json & body) {
    try {
        return body.dump();
    } catch (const nlohmann::json::exception & e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A 502 becomes server_unavailable and a 429 the rate limit error; a status without a row, such as
// 404, ends as email_send_failed. The caller adds the number as details, so the grouping does not
// lose it.
CommandError send_code_status_error(int status) {
    using namespace error::rows;
    switch (status) {
    case 500:
    case 502:
    case 503: return error::of(server_unavailable);
    case 429: return error::of(email_rate_limit);
    case 400: return error::of(email_invalid_format);
    default: return error::of(email_send_failed);
    }
}

// Here 400 and 401 are kept apart, and 429 has no row of its own: it falls to auth_login_failed,
// unlike in the send-code mapping.
CommandError login_status_error(int status) {
    using namespace error::rows;
    switch (status) {
    case 400: return error::of(auth_code_invalid);
    case 401: return error::of(auth_code_wrong);
    case 404: return error::of(auth_user_not_found);
    case 500:
    case 502:
    case 503: return error::of(server_unavailable);
    default: return error::of(auth_login_failed);
    }
}

}  // namespace

asio::awaitable<std::expected<UserInfo, CommandError>> UserService::get_current_user_from_server() {
    user_service_log().debug("[User] 从服务端获取用户信息");
    auto url = api_.endpoint_url("/users/info");
    auto resp = co_await api_.request_with_auth_mode(Method::Get, std::move(url), std::nullopt, AuthMode::Required);
    if (!resp) {
        const std::string & text = resp.error();
        // Without a response only the error text is left to tell a missing sign-in from an
        // unreachable server. The two phrases are matched as substrings, so they are tied to the
        // API client's wording: a message reworded there would come out as server_unavailable, and
        // get_current_user would then offer the cached user instead of clearing the sign-in.
        if (text.find("登录已过期") != std::string::npos || text.find("未登录") != std::string::npos)
            co_return std::unexpected(unauthorized(text));
        co_return std::unexpected(CommandError::server_unavailable(text));
    }
    if (!is_success(resp->status)) {
        user_service_log().error("[User] 获取用户信息失败 (HTTP {}): {}", http_utils::status_text(resp->status), body_text(*resp));
        co_return std::unexpected(CommandError::server_unavailable(status_details(resp->status)));
    }
    // Checked after the status, so a 503 whose body could not be read is still reported as a
    // status error and not as a parse error.
    if (resp->body_error) co_return std::unexpected(CommandError::server_parse_error(*resp->body_error));
    auto env = http_utils::decode_api_response<UserInfoResponse>(resp->body, read_user_info_response);
    if (!env) co_return std::unexpected(CommandError::server_parse_error(env.error()));

    const std::int32_t code = env->code;
    // The stored token is removed for these codes, and that is awaited before the error goes back,
    // so the caller never sees the error while the removal is still pending.
    if (http_utils::is_invalid_sign_in_code(code)) {
        auto check = [this, code] { api_.check_auth_error(code); };
        co_await api_.runtime().run_blocking(std::move(check));
    }
    if (code != 0) {
        user_service_log().error("[User] 获取用户信息失败，错误码: {}, 消息: {}", code, logging::peer_text(env->message));
        // Both invalid sign-in codes leave as one error: a 120003 from the server becomes 1105
        // with the server's message as details. Another nonzero code keeps its own number.
        if (http_utils::is_invalid_sign_in_code(code)) co_return std::unexpected(unauthorized(env->message));
        co_return std::unexpected(business_error(code, env->message));
    }
    if (!env->data) co_return std::unexpected(error::of(error::rows::server_no_user_info));
    user_service_log().info("[User] 获取用户信息成功: email={}", logging::peer_text(env->data->email));
    co_return UserInfo{.email = env->data->email, .user_id = env->data->id, .is_logged_in = true, .is_offline = false};
}

asio::awaitable<std::expected<bool, CommandError>> UserService::send_email_code(std::string email) {
    user_service_log().info("[User] 发送邮箱验证码: email={}", logging::peer_text(email));
    auto url = api_.endpoint_url("/users/send-email-code");
    user_service_log().info("[User] 准备调用API");
    ordered_json request = ordered_json::object();
    request["email"] = email;
    auto body = serialise(request);
    if (!body) co_return std::unexpected(CommandError::server_serialize_error(body.error()));

    auto resp = co_await api_.request_without_auth(Method::Post, std::move(url), std::move(*body));
    if (!resp) co_return std::unexpected(CommandError::server_unavailable(resp.error()));
    if (!is_success(resp->status)) {
        user_service_log().error("[User] 发送验证码失败 (HTTP {}): {}", http_utils::status_text(resp->status), body_text(*resp));
        co_return std::unexpected(send_code_status_error(resp->status).with_details(status_details(resp->status)));
    }
    if (resp->body_error) co_return std::unexpected(CommandError::server_parse_error(*resp->body_error));
    auto env = http_utils::decode_api_response<bool>(resp->body, http_utils::read_bool_data);
    if (!env) co_return std::unexpected(CommandError::server_parse_error(env.error()));
    if (env->code != 0) {
        user_service_log().error("[User] 发送验证码失败，错误码: {}, 消息: {}", env->code, logging::peer_text(env->message));
        co_return std::unexpected(business_error(env->code, env->message));
    }
    user_service_log().info("[User] 验证码发送成功");
    // A false from the server is passed on as a successful result holding false, so callers have
    // to look at the value as well as at the error.
    co_return env->data.value_or(true);
}

asio::awaitable<std::expected<UserInfo, CommandError>> UserService::email_login(std::string email, std::string code) {
    user_service_log().info("[User] 邮箱登录: email={}", logging::peer_text(email));
    auto url = api_.endpoint_url("/users/email-login");
    user_service_log().info("[User] 准备调用登录API");
    auto body = serialise(EmailLoginCmd{email, code}.to_json());
    if (!body) co_return std::unexpected(CommandError::server_serialize_error(body.error()));

    auto resp = co_await api_.request_without_auth(Method::Post, std::move(url), std::move(*body));
    if (!resp) co_return std::unexpected(CommandError::server_unavailable(resp.error()));
    if (!is_success(resp->status)) {
        // The login code is passed along so that an answer echoing it back does not put it in the
        // log; the business error line below does the same.
        user_service_log().error("[User] 登录失败 (HTTP {}): {}", http_utils::status_text(resp->status), body_text(*resp, {code}));
        co_return std::unexpected(login_status_error(resp->status).with_details(status_details(resp->status)));
    }
    if (resp->body_error) co_return std::unexpected(CommandError::server_parse_error(*resp->body_error));
    auto env = http_utils::decode_api_response<Jwt>(resp->body, read_jwt);
    if (!env) co_return std::unexpected(CommandError::server_parse_error(env.error()));
    if (env->code != 0) {
        user_service_log().error("[User] 登录失败，错误码: {}, 消息: {}", env->code, logging::peer_text(env->message, {code}));
        co_return std::unexpected(business_error(env->code, env->message));
    }
    if (!env->data) co_return std::unexpected(error::of(error::rows::server_no_jwt));

    // Moves the token out of the envelope, which is not read again after this point.
    auto save = [this, jwt = std::move(*env->data)] { return tokens_.save_token(jwt.token, jwt.token_type); };
    // A token that cannot be stored ends the login here: the profile fetch below depends on
    // finding it in the store.
    if (auto saved = co_await api_.runtime().run_blocking(std::move(save)); !saved)
        co_return std::unexpected(CommandError::server_unavailable(saved.error()));
    user_service_log().info("[User] Token已保存，准备获取用户详细信息");

    // A failed fetch leaves the token stored and the cache as it was.
    auto user = co_await get_current_user_from_server();
    if (!user) co_return std::unexpected(std::move(user.error()));

    // The captures copy the id and e-mail, because `user` is still needed for the log line and the
    // result.
    auto write_cache = [this, id = user->user_id, mail = user->email] { return cache_.save_user_cache(id, mail); };
    // The cache only serves the offline fallback, so a failed write is logged and the login still
    // succeeds.
    if (auto cached = co_await api_.runtime().run_blocking(std::move(write_cache)); !cached)
        user_service_log().warn("[User] 保存用户缓存失败: {}", cached.error());
    user_service_log().info("[User] 登录成功: user_id={}, email={}", logging::peer_text(user->user_id),
                            logging::peer_text(user->email));
    co_return std::move(*user);
}

asio::awaitable<std::expected<UserInfo, CommandError>> UserService::get_current_user() {
    user_service_log().info("[User] 获取当前用户信息（缓存优先）");
    // Drops the reason for a failed load: a missing file and an undecodable one both just mean
    // that there is no fallback.
    auto load = [this]() -> std::optional<UserCache> {
        auto c = cache_.load_user_cache();
        return c ? std::optional<UserCache>(std::move(*c)) : std::nullopt;
    };
    // A snapshot from before the request, used only when the fetch fails; a successful fetch
    // returns the server's profile whatever was cached.
    const std::optional<UserCache> cached = co_await api_.runtime().run_blocking(std::move(load));

    auto fetched = co_await get_current_user_from_server();
    if (fetched) {
        auto write_cache = [this, id = fetched->user_id, mail = fetched->email] { return cache_.save_user_cache(id, mail); };
        if (auto w = co_await api_.runtime().run_blocking(std::move(write_cache)); !w)
            user_service_log().warn("[User] 更新用户缓存失败: {}", w.error());
        co_return std::move(*fetched);
    }
    // Refers into `fetched`, which lives in the coroutine frame and is not moved from on this
    // path, so it stays valid across the await below.
    const CommandError & err = fetched.error();
    // A 120003 answer arrives here already turned into 1105, and a missing sign-in carries 1105
    // too, so both clear the local state. The cached user is not offered in this case, since it
    // would show someone as signed in whose sign-in has ended.
    if (http_utils::is_invalid_sign_in_code(err.code)) {
        user_service_log().warn("[User] 认证失效，清除本地Token和用户缓存");
        auto clear = [this] {
            // The two removals are independent: a token that cannot be cleared is logged and the
            // cache is still removed.
            if (auto t = tokens_.clear_token(); !t) user_service_log().warn("[User] 清除Token失败: {}", t.error());
            (void)cache_.clear_user_cache();
        };
        co_await api_.runtime().run_blocking(std::move(clear));
        co_return std::unexpected(err);
    }
    // The remaining errors all come here, not just network ones: a 503, an undecodable answer or a
    // business error with a cached user gives a success with is_offline set. Without a cached user
    // the original error goes back unchanged.
    if (cached) {
        user_service_log().info("[User] 网络请求失败，使用本地缓存: email={}", logging::peer_text(cached->email));
        co_return UserInfo{.email = cached->email, .user_id = cached->user_id, .is_logged_in = true, .is_offline = true};
    }
    user_service_log().warn("[User] 网络请求失败且无本地缓存");
    co_return std::unexpected(err);
}

}  // namespace quorvel::user
