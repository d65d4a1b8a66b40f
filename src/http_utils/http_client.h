#pragma once
// A small blocking HTTP client over libcurl for the account API: one shared connection cache (idle
// connections kept for a while and reused), a total time-out per request, TLS verified. Call it
// from the blocking pool, never from an io thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
};

struct HttpResponse {
    int status = 0;
    Headers headers;  // of the final response, in arrival order, values without surrounding blanks
    std::string body;
    // Set when the head arrived but the body could not be read whole: the transfer's error text.
    std::optional<std::string> body_error;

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

class HttpClient {
public:
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(ClientSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient & operator=(const HttpClient &) = delete;

    // Blocks until the response is read whole or the request fails. Any status is a response.
    // Safe from several threads at once. Setting `*abort` ends a transfer in progress (within about a
    // second) as an Other failure.
    std::expected<HttpResponse, SendFailure> send(const HttpRequest & request,
                                                  const std::atomic<bool> * abort = nullptr) const;

    const ClientSettings & settings() const { return settings_; }

private:
    struct Shared;
    HttpClient(ClientSettings settings, std::unique_ptr<Shared> shared);

    ClientSettings settings_;
    std::unique_ptr<Shared> shared_;
};

// "503 Service Unavailable"; "599 <unknown status code>" for a number without a standard phrase.
std::string status_text(int status);

// Whether a header value may be sent: no control byte other than a tab.
bool is_sendable_header_value(std::string_view value);
// Only visible ASCII (0x20 to 0x7E) and tabs.
bool is_visible_ascii(std::string_view value);

}  // namespace quorvel::http_utils
