/*
 * Builds the API client, token store, user cache and user service around a local test server, in
 * the way they depend on each other. Tests start coroutines through run, which waits for the
 * result, and then look at the files, the log or the server. The address and the clock are read
 * through callbacks, so assigning to base or now affects later calls.
 */
#pragma once
// The account services against the loopback stand-in, with the data directory in a scratch folder
// and the log captured.
#include <sys/stat.h>

#include <memory>

#include "../app/test_support.h"
#include "account_server.h"
#include "paths/data_dir.h"
#include "http_utils/app_api_http.h"
#include "http_utils/token_store.h"
#include "runtime/runtime.h"
#include "user/user_service.h"
#include "user/user_storage.h"

namespace account_test {

using namespace quorvel;
using namespace quorvel::app::testing;

// Members are built in the order they are declared, and later ones use earlier ones: dir before
// logs and data, the resolver before tokens and cache. The callbacks hold this, so an Account must
// stay where it was built.
struct Account {
    explicit Account(http_utils::ClientSettings settings = {}) {
        api = std::make_unique<http_utils::AppApiClient>(
            http_utils::ApiClientDeps{.runtime = rt, .tokens = tokens, .base_url = [this] { return base; }, .settings = settings});
        users = std::make_unique<user::UserService>(*api, tokens, cache);
    }
    // Runs before any member is destroyed, so the runtime is stopped while the services its work
    // may use still exist.
    ~Account() { rt.shutdown(); }

    template <class T> T run(asio::awaitable<T> a) { return rt.spawn(std::move(a)).get(); }
    std::expected<http_utils::HttpResponse, std::string> get_info(http_utils::AuthMode mode) {
        return run(api->request_with_auth_mode(http_utils::Method::Get, base + "/users/info", std::nullopt, mode));
    }

    fs::path token_file() const { return dir / "data" / "user_token.json"; }
    fs::path cache_file() const { return dir / "data" / "user_cache.json"; }
    void sign_in(const std::string & token = "s3cr3t-1", const std::string & type = "Bearer") {
        // A failed assertion leaves only this function, not the test that called it.
        ASSERT_TRUE(tokens.save_token(token, type));
    }
    std::optional<http_utils::TokenStorage> stored() const {
        // The reason for a failed load is dropped; the caller sees just an empty value.
        auto t = tokens.load_token();
        return t ? std::optional(*t) : std::nullopt;
    }
    std::string log() const { return logs.text(); }

    fs::path dir = test_dir();
    LogCapture logs{dir};
    AccountServer server;
    std::string base = server.base_url();
    paths::DataDir data{dir / "data"};
    paths::PathResolver resolver = [this](std::string_view f) { return data.resolve(f); };
    std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7};
    http_utils::TokenStore tokens{resolver};
    user::UserStorage cache{resolver, [this] { return now; }};
    runtime::Runtime rt{runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<http_utils::AppApiClient> api;
    std::unique_ptr<user::UserService> users;
};

// A token file as the app writes one: the user's alone (others' files are refused).
inline void spit_token(const fs::path & p, const std::string & text) {
    spit(p, text);
    // Replaces whatever mode the new file got from the process's umask with exactly 0600.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

inline unsigned file_mode(const fs::path & p) {
    // Zeroed first, so a file that cannot be examined yields mode 0.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits: 0100600 for a regular file becomes 0600.
    return st.st_mode & 07777;
}

}  // namespace account_test
