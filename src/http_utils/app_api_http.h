#pragma once
// The client of the maker's account API: one shared HTTP client for the process, requests with or
// without the stored bearer token, renewal of that token from "X-New-Token", and the short Chinese
// texts that transport failures become. Requests are asynchronous: any number are in flight at
// once, each bounded by its own time-out from the call, and none holds a thread while it waits.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http_utils/http_client.h"
#include "http_utils/http_model.h"
#include "http_utils/token_store.h"
#include "runtime/runtime.h"

namespace quorvel::http_utils {

enum class AuthMode {
    Required,  // the stored token is sent, its renewal taken over, and 401 ends the sign-in
    None,      // no token is read or sent
};

// Business codes of the envelope that mean the sign-in is no longer valid.
inline constexpr std::int32_t kCodeUnauthorized = 1105;
inline constexpr std::int32_t kCodeTokenInvalid = 120003;
inline bool is_invalid_sign_in_code(std::int32_t code) { return code == kCodeUnauthorized || code == kCodeTokenInvalid; }

inline constexpr std::string_view kNotSignedIn = "未登录";
inline constexpr std::string_view kSignInExpired = "登录已过期，请重新登录";
inline constexpr std::string_view kTimedOut = "请求超时，请检查网络连接后重试";
inline constexpr std::string_view kNoConnection = "无法连接到服务器，请检查网络连接或稍后重试";
inline constexpr std::string_view kRequestFailed = "网络请求失败，请稍后重试";

using ClientFactory = std::function<std::expected<std::shared_ptr<HttpClient>, std::string>(const ClientSettings &)>;

struct ApiClientDeps {
    runtime::Runtime & runtime;
    const TokenStore & tokens;
    // The API's base URL, read anew for every request ("…/api/v1"); endpoints are appended as is.
    std::function<std::string()> base_url;
    ClientSettings settings = {};
    ClientFactory make_client = [](const ClientSettings & s) { return HttpClient::create(s); };
};

class AppApiClient {
public:
    explicit AppApiClient(ApiClientDeps deps);
    // Ends requests in progress.
    ~AppApiClient();

    // The shared client, built on first use. A failed build is not remembered.
    std::expected<std::shared_ptr<HttpClient>, std::string> get_app_api_client();

    // Required with a token: "<token_type> <token>"; Required without one: "未登录"; None: no value.
    static std::expected<std::optional<std::string>, std::string> resolve_authorization_header(
        AuthMode mode, const std::optional<TokenStorage> & token);

    // The base URL followed by `endpoint`. A base that is neither https nor a loopback address is
    // warned about (once per value): the token would cross the network in the clear.
    std::string endpoint_url(std::string_view endpoint);

    // Any status is returned as a response, except 401 under Required ("登录已过期，请重新登录",
    // and the token is removed). Errors are the texts above or the token store's.
    asio::awaitable<std::expected<HttpResponse, std::string>> request_with_auth_mode(Method method, std::string url,
                                                                                     std::optional<std::string> json_body,
                                                                                     AuthMode mode);
    asio::awaitable<std::expected<HttpResponse, std::string>> request_without_auth(Method method, std::string url,
                                                                                   std::optional<std::string> json_body) {
        return request_with_auth_mode(method, std::move(url), std::move(json_body), AuthMode::None);
    }

    // Removes the stored token when `code` is 1105 or 120003. Blocking file work.
    void check_auth_error(std::int32_t code) const;

    runtime::Runtime & runtime() { return runtime_; }
    const TokenStore & tokens() const { return tokens_; }

private:
    // Renewal and 401 handling of a Required answer (blocking file work); false when it was a 401.
    bool after_auth_response(const HttpResponse & response, const TokenStorage & stored) const;
    void take_renewed_token(const HttpResponse & response, const TokenStorage & stored) const;

    runtime::Runtime & runtime_;
    const TokenStore & tokens_;
    std::function<std::string()> base_url_;
    ClientSettings settings_;
    ClientFactory make_client_;

    std::mutex client_mu_;
    std::shared_ptr<HttpClient> client_;
    std::mutex warned_mu_;
    std::string warned_base_;
};

}  // namespace quorvel::http_utils
