#pragma once
// An asynchronous HTTP client over libcurl's multi interface for the account API and the language
// models. One thread of the client drives every transfer, so any number of requests are in flight
// at once without a thread each, and each request's time-out counts from the call that started it:
// a slow peer delays nobody else. Connections (idle ones kept for a while), DNS answers and TLS
// sessions are reused between requests; TLS is verified.
//
// Redirects are followed, but a request with a body is never sent on to another scheme, host or
// port: what the user typed, dictated or was mailed stays with the server it was meant for (nor is
// a request that asks to stay on its origin, body or not). An
// answer with more than one Location is refused whatever its status: which one would be followed
// is the library's choice, not the one we checked.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel::http_utils {

enum class Method { Get, Post };

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    // Sent as the body with "Content-Type: application/json" when present.
    std::optional<std::string> json_body;
    // This request's limit for the whole exchange, in place of the client's (at least 1 ms).
    std::optional<std::chrono::milliseconds> timeout = {};
    // Redirects are followed only within the request's own scheme, host and port, whatever the
    // method: for a peer whose answers we keep (an account profile, a token), an answer from
    // elsewhere is not its answer.
    bool stay_on_origin = false;
};

struct HttpResponse {
    int status = 0;
    Headers headers;  // of the final response, in arrival order, values without surrounding blanks
    std::string body;
    // Set when the head arrived but the body could not be read whole: the transfer's error text.
    std::optional<std::string> body_error;
    // Where this response came from, after any redirects.
    std::string url;

    // The first value of `name`, compared without regard to letter case.
    const std::string * header(std::string_view name) const;
};

enum class FailureKind { Timeout, Connect, Other };

// A request that got no response head.
struct SendFailure {
    FailureKind kind = FailureKind::Other;
    std::string text;  // the transfer's own error text (never a header value)
};

struct ClientSettings {
    // Covers connecting, sending and receiving the whole body.
    std::chrono::milliseconds timeout{30'000};
    // How long an idle pooled connection may be reused.
    std::chrono::seconds idle_keep{300};
    // A larger answer is cut off and reported as a body error; the account API sends a few bytes.
    std::size_t max_body_bytes = 16u << 20;
};

using SendResult = std::expected<HttpResponse, SendFailure>;

class HttpClient {
public:
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(ClientSettings settings = {});
    // Ends the requests in flight as close() does and stops the client's thread.
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient & operator=(const HttpClient &) = delete;

    // Starts the request at once; its time-out counts from here. `done` runs exactly once with the
    // response read whole (any status is a response) or the failure: on the caller's thread when
    // the request cannot be built, else on the client's thread (keep it short, hand the result on).
    // Safe from any thread.
    void start(HttpRequest request, std::move_only_function<void(SendResult)> done) const;
    // start(), awaited: the calling coroutine suspends and holds no thread until the answer.
    asio::awaitable<SendResult> async_send(HttpRequest request) const;

    // Ends every request in flight, and every later one, as an Other failure ("client is closing").
    void close() const;

    const ClientSettings & settings() const { return settings_; }

private:
    class Engine;
    HttpClient(ClientSettings settings, std::shared_ptr<Engine> engine);

    ClientSettings settings_;
    std::shared_ptr<Engine> engine_;
};

// "503 Service Unavailable"; "599 <unknown status code>" for a number without a standard phrase.
std::string status_text(int status);

// Whether a header value may be sent: no control byte other than a tab.
bool is_sendable_header_value(std::string_view value);
// Only visible ASCII (0x20 to 0x7E) and tabs.
bool is_visible_ascii(std::string_view value);

// "https://host:443" of a URL (the default port filled in, lower case); empty when it is not one.
std::string url_origin(const std::string & url);
// The host of an absolute URL as curl reads it ("[::1]" for an IPv6 address); empty when it is not one.
std::string url_host(const std::string & url);
// localhost, 127.0.0.0/8 written as a dotted quad, or [::1]; letter case does not matter.
bool is_loopback_host(std::string_view host);

}  // namespace quorvel::http_utils
