/*
 * Connects the account commands to the user service, the token store and the user cache, and turns
 * their results into command answers. Sending a code, signing in and fetching the current user are
 * coroutines that await the service; the cached user and the sign-out are answered at once from
 * local data. The stored token decides whether someone is signed in: without it the cache is not
 * used, and a sign-out removes the token before the cache.
 */
#include "user/user_command.h"

#include "logging/log.h"
#include "logging/peer_text.h"

namespace quorvel::user {

namespace {

const logging::Logger & user_command_log() {
    static const logging::Logger l{"quorvel_lib::user::user_command"};
    return l;
}

// UserInfo has its own to_json; other types must be convertible to nlohmann::json. An
// expected<void> has no value to convert, so logout_command builds its answer itself.
template <class T> ipc::Result to_result(std::expected<T, CommandError> r) {
    if (!r) return std::unexpected(ipc::Failure{std::move(r.error())});
    if constexpr (std::is_same_v<T, UserInfo>)
        return r->to_json();
    else
        return nlohmann::json(*r);
}

}  // namespace

std::expected<UserInfo, CommandError> get_cached_user(const http_utils::TokenStore & tokens, const UserStorage & cache) {
    // Without a token a leftover cache must not be shown as a signed-in user. The result of
    // clearing it is ignored because the answer is the same refusal either way.
    if (!tokens.has_token()) {
        (void)cache.clear_user_cache();
        return std::unexpected(error::of(error::rows::auth_unauthorized).with_details("未检测到本地登录态"));
    }
    auto cached = cache.load_user_cache();
    if (!cached) return std::unexpected(error::of(error::rows::auth_unauthorized).with_details("无本地缓存"));
    // The level is tested first so that the email is not prepared for a message that would be
    // dropped.
    if (logging::Logger::enabled(logging::Level::Debug))
        user_command_log().debug("[User] 读取本地缓存: email={}", logging::peer_text(cached->email));
    // is_logged_in here means only that a token is stored and a cache could be loaded; no server
    // has confirmed it.
    return UserInfo{.email = cached->email, .user_id = cached->user_id, .is_logged_in = true, .is_offline = false};
}

std::expected<void, CommandError> logout(const http_utils::TokenStore & tokens, const UserStorage & cache) {
    // Returns before touching the cache, so a failed sign-out leaves token and cache together.
    if (auto t = tokens.clear_token(); !t) return std::unexpected(CommandError::server_unavailable(t.error()));
    // If the cache stays behind, a get_cached_user call made while there is no token tries to
    // remove it again.
    if (auto c = cache.clear_user_cache(); !c) user_command_log().warn("[User] 退出登录时清除用户缓存失败: {}", c.error());
    user_command_log().info("[User] 用户已退出登录，本地登录数据已清除");
    return {};
}

// The handlers hold references to all three arguments, which must outlive the returned specs.
std::vector<ipc::CommandSpec> user_commands(UserService & service, const http_utils::TokenStore & tokens,
                                            const UserStorage & cache) {
    std::vector<ipc::CommandSpec> rows;
    // `args` is taken by value and so lives in the coroutine frame across the await. The captured
    // reference lives in the lambda object, which must therefore outlast a suspended call.
    rows.push_back(ipc::async_command("send_email_code_command", [&service](nlohmann::json args) -> ipc::AsyncResult {
        auto email = ipc::Args("send_email_code_command", args).required<std::string>("email");
        if (!email) co_return std::unexpected(ipc::Failure{email.error()});
        co_return to_result(co_await service.send_email_code(std::move(*email)));
    }));
    rows.push_back(ipc::async_command("email_login_command", [&service](nlohmann::json args) -> ipc::AsyncResult {
        ipc::Args a("email_login_command", args);
        // Checked in turn: when both arguments are missing, the failure reported is the one for
        // the email, and the service is not called.
        auto email = a.required<std::string>("email");
        if (!email) co_return std::unexpected(ipc::Failure{email.error()});
        auto code = a.required<std::string>("code");
        if (!code) co_return std::unexpected(ipc::Failure{code.error()});
        co_return to_result(co_await service.email_login(std::move(*email), std::move(*code)));
    }));
    rows.push_back(ipc::async_command("get_current_user_command", [&service](nlohmann::json) -> ipc::AsyncResult {
        co_return to_result(co_await service.get_current_user());
    }));
    rows.push_back(ipc::sync_command("get_cached_user_command", [&tokens, &cache](const nlohmann::json &) -> ipc::Result {
        return to_result(get_cached_user(tokens, cache));
    }));
    rows.push_back(ipc::sync_command("logout_command", [&tokens, &cache](const nlohmann::json &) -> ipc::Result {
        auto r = logout(tokens, cache);
        if (!r) return std::unexpected(ipc::Failure{std::move(r.error())});
        // JSON null stands for success without data.
        return nlohmann::json(nullptr);
    }));
    return rows;
}

}  // namespace quorvel::user
