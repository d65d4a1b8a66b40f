/*
 * Sends requests to the account API and keeps the stored sign-in token in step with the answers.
 * `request_with_auth_mode` loads the token, builds the header, sends through one lazily created
 * client, and then passes an authenticated answer to `after_auth_response`, which may store a
 * renewed token or clear a rejected one. Token storage is reached through `run_blocking` there, so
 * the coroutine does not wait on it directly. The client and the last warned base URL are shared
 * state, each under its own mutex.
 */
#include "http_utils/app_api_http.h"

#include <curl/curl.h>

#include <cctype>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "text/ascii.h"

namespace quorvel::http_utils {

namespace {

const logging::Logger & app_api_http_log() {
    static const logging::Logger l{"quorvel_lib::http_utils::app_api_http"};
    return l;
}

struct UrlParts {
    std::string scheme, host;
};

// Returns nothing when the URL does not parse or lacks a scheme or host. libcurl allocates both
// strings and the caller frees them; they start as null because the second read is skipped when
// the first fails, and `curl_free` accepts null. `out` copies them before they are freed.
std::optional<UrlParts> url_parts(const std::string & url) {
    CURLU * u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char * scheme = nullptr;
        char * host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            out = UrlParts{scheme, host};
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

// Timeouts and failed connections have texts of their own and are not logged here. For anything
// else the detail goes to the log only, and the caller gets a general message.
std::string failure_text(const SendFailure & f, AuthMode mode) {
    switch (f.kind) {
    case FailureKind::Timeout: return std::string(kTimedOut);
    case FailureKind::Connect: return std::string(kNoConnection);
    case FailureKind::Other: break;
    }
    if (mode == AuthMode::Required)
        app_api_http_log().error("[HTTP Client] 网络请求失败: {}", logging::peer_text(f.text));
    else
        app_api_http_log().error("[HTTP Client] 无认证网络请求失败: {}", logging::peer_text(f.text));
    return std::string(kRequestFailed);
}

}  // namespace

AppApiClient::AppApiClient(ApiClientDeps deps)
    : runtime_(deps.runtime), tokens_(deps.tokens), base_url_(std::move(deps.base_url)), settings_(deps.settings),
      make_client_(std::move(deps.make_client)) {}

AppApiClient::~AppApiClient() {
    std::lock_guard l(client_mu_);
    if (client_) client_->close();
}

std::expected<std::shared_ptr<HttpClient>, std::string> AppApiClient::get_app_api_client() {
    {
        std::lock_guard l(client_mu_);
        // Later callers leave here with the shared client, without building anything.
        if (client_) return client_;
    }
    // Built outside the lock; of two first callers only one client is kept.
    auto built = make_client_(settings_);
    if (!built) return std::unexpected("创建HTTP客户端失败: " + built.error());
    std::lock_guard l(client_mu_);
    if (!client_) client_ = std::move(*built);
    // Covers a factory that reports success but hands back a null pointer, so callers never
    // receive a null client.
    if (!client_) return std::unexpected(std::string("HTTP客户端初始化后读取失败"));
    return client_;
}

std::expected<std::optional<std::string>, std::string> AppApiClient::resolve_authorization_header(
    AuthMode mode, const std::optional<TokenStorage> & token) {
    // An empty optional means that no header is needed, which differs from the error below for a
    // missing sign-in. With type "Bearer" and token "abc" the header value is "Bearer abc".
    if (mode == AuthMode::None) return std::optional<std::string>{};
    if (!token) return std::unexpected(std::string(kNotSignedIn));
    return std::optional<std::string>(token->token_type + " " + token->token);
}

// Joins the two texts as they are, so the slash between them must come from one side.
std::string AppApiClient::endpoint_url(std::string_view endpoint) {
    const std::string base = base_url_();
    const auto parts = url_parts(base);
    if (parts && parts->scheme != "https" && !is_loopback_host(parts->host)) {
        std::lock_guard l(warned_mu_);
        // Only the last warned base is remembered, so repeated requests warn once, while bases A,
        // A, B, A in turn warn three times.
        if (warned_base_ != base) {
            warned_base_ = base;
            // scheme and host only: a base URL may carry credentials of its own
            app_api_http_log().warn("[HTTP Client] 账户API地址既非HTTPS也非本机回环地址，登录凭据将以明文传输: scheme={}, host={}",
                       logging::peer_text(parts->scheme), logging::peer_text(parts->host));
        }
    }
    return base + std::string(endpoint);
}

asio::awaitable<std::expected<HttpResponse, std::string>> AppApiClient::request_with_auth_mode(
    Method method, std::string url, std::optional<std::string> json_body, AuthMode mode) {
    using Out = std::expected<HttpResponse, std::string>;
    // Only the configured API answers for the account: a profile, a sign-in or a renewed token
    // that a redirect brought from another host is not the user's.
    HttpRequest request{method, std::move(url), {}, std::move(json_body), std::nullopt, true};
    std::optional<TokenStorage> stored;
    if (mode == AuthMode::Required) {
        auto load = [this] { return tokens_.load_token(); };
        auto token = co_await runtime_.run_blocking(std::move(load));
        if (!token) co_return Out(std::unexpected(token.error()));
        auto header = resolve_authorization_header(AuthMode::Required, *token);
        if (!header) co_return Out(std::unexpected(header.error()));
        request.headers = {{"Authorization", header->value_or("")}};
        stored = std::move(*token);
    }
    // Fetched after the token check, so a user who is not signed in gets that error without a
    // client being built.
    auto client = get_app_api_client();
    if (!client) co_return Out(std::unexpected(client.error()));

    auto r = co_await (*client)->async_send(std::move(request));
    if (!r) co_return Out(std::unexpected(failure_text(r.error(), mode)));
    // Without authentication the answer goes back whatever its status, and the stored token is
    // neither renewed nor cleared.
    if (!stored) co_return Out(std::move(*r));
    // The lambda refers to `r` and `stored` in this coroutine's frame. That holds because the call
    // is awaited right here; it must not be turned into a detached task.
    auto after = [this, &response = *r, &token = *stored] { return after_auth_response(response, token); };
    if (!co_await runtime_.run_blocking(std::move(after))) co_return Out(std::unexpected(std::string(kSignInExpired)));
    co_return Out(std::move(*r));
}

// False means the sign-in has expired. Only 401 does that: a 200 or a 500 returns true and reaches
// the caller as a response. The renewal runs first, so a 401 that also carries a new token still
// ends with the token cleared.
bool AppApiClient::after_auth_response(const HttpResponse & response, const TokenStorage & stored) const {
    take_renewed_token(response, stored);
    if (response.status != 401) return true;
    app_api_http_log().warn("[HTTP Client] Token已过期，清除本地token");
    (void)tokens_.clear_token();
    return false;
}

void AppApiClient::take_renewed_token(const HttpResponse & response, const TokenStorage & stored) const {
    const std::string * renewed = response.header("X-New-Token");
    // The value later goes into a request header, so one with control or other non-visible
    // characters is dropped.
    if (!renewed || !is_visible_ascii(*renewed)) return;
    // Only the configured API may sign the user in to an account: an answer that a redirect
    // brought from elsewhere renews nothing.
    const std::string api = url_origin(base_url_());
    // The empty check is needed because two URLs without a usable origin would otherwise compare
    // equal.
    if (api.empty() || url_origin(response.url) != api) {
        app_api_http_log().warn("[HTTP Client] 忽略来自其他地址的新Token: {}", logging::peer_text(url_origin(response.url)));
        return;
    }
    app_api_http_log().info("[HTTP Client] 检测到新Token，自动更新");
    // The server renews the token only; the scheme word stays the stored one.
    if (auto saved = tokens_.save_token(*renewed, stored.token_type); !saved)
        app_api_http_log().warn("[HTTP Client] 保存新Token失败: {}", saved.error());
}

// For failures reported as a code in the answer's body rather than as HTTP status 401. Other codes
// leave the token alone.
void AppApiClient::check_auth_error(std::int32_t code) const {
    if (!is_invalid_sign_in_code(code)) return;
    app_api_http_log().warn("[HTTP] 检测到服务端返回认证失效 (code={})，自动清除本地Token", code);
    (void)tokens_.clear_token();
}

}  // namespace quorvel::http_utils
