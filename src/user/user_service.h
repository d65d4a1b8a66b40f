#pragma once
// The account services behind the user commands: e-mail code sign-in, the profile fetch and the
// current user with its offline fallback. Each awaits the account API client and does its file
// work on the blocking pool, so it never holds an io thread.
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "error/command_error.h"
#include "http_utils/app_api_http.h"
#include "http_utils/token_store.h"
#include "user/user_model.h"
#include "user/user_storage.h"

namespace quorvel::user {

using error::CommandError;

class UserService {
public:
    UserService(http_utils::AppApiClient & api, const http_utils::TokenStore & tokens, const UserStorage & cache)
        : api_(api), tokens_(tokens), cache_(cache) {}

    // GET /users/info with the stored token. 1105 when there is no valid sign-in (no token, 401,
    // or the codes 1105/120003, which also remove the token), 5001 when the server is out of reach
    // or answers an error status, 5002 for an undecodable answer, 5005 without data, and the
    // server's own code as "error.api.business_error" otherwise.
    asio::awaitable<std::expected<UserInfo, CommandError>> get_current_user_from_server();

    // POST /users/send-email-code: the server's boolean (true when it sends none).
    asio::awaitable<std::expected<bool, CommandError>> send_email_code(std::string email);

    // POST /users/email-login, then stores the token, fetches the profile and writes the cache.
    asio::awaitable<std::expected<UserInfo, CommandError>> email_login(std::string email, std::string code);

    // The profile from the server, refreshing the cache; the cached user marked offline when the
    // server cannot tell; token and cache removed when the sign-in is no longer valid.
    asio::awaitable<std::expected<UserInfo, CommandError>> get_current_user();

private:
    http_utils::AppApiClient & api_;
    const http_utils::TokenStore & tokens_;
    const UserStorage & cache_;
};

}  // namespace quorvel::user
