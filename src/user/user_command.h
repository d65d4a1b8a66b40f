#pragma once
// The account commands of the front end: send_email_code_command, email_login_command,
// get_current_user_command (asynchronous), get_cached_user_command and logout_command.
#include <expected>
#include <vector>

#include "error/command_error.h"
#include "http_utils/token_store.h"
#include "ipc/command.h"
#include "user/user_service.h"
#include "user/user_storage.h"

namespace quorvel::user {

// The cached user without asking the server; the cache is removed when there is no token.
std::expected<UserInfo, CommandError> get_cached_user(const http_utils::TokenStore & tokens, const UserStorage & cache);
// Removes the token, then the cache; a cache that cannot be removed does not fail the sign-out.
std::expected<void, CommandError> logout(const http_utils::TokenStore & tokens, const UserStorage & cache);

std::vector<ipc::CommandSpec> user_commands(UserService & service, const http_utils::TokenStore & tokens,
                                            const UserStorage & cache);

}  // namespace quorvel::user
