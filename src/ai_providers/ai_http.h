#pragma once
// The one HTTP client of all language-model requests. It is built on first use with a 300 s limit
// for a whole request (each request sets its own, which wins) and kept for the life of the process,
// so connections and TLS sessions to a provider are reused. Requests are asynchronous: any number
// are in flight at once, each bounded by its own time-out from the call, so a dictation's rewrite
// never waits behind summaries, and a slow provider holds no thread.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "http_utils/http_client.h"

namespace quorvel::ai_providers {

inline constexpr std::chrono::seconds kAiClientTimeout{300};

using AiClientFactory =
    std::function<std::expected<std::shared_ptr<http_utils::HttpClient>, std::string>(const http_utils::ClientSettings &)>;

class AiHttp {
public:
    explicit AiHttp(AiClientFactory make_client = {});
    // Ends requests in progress.
    ~AiHttp();
    AiHttp(const AiHttp &) = delete;
    AiHttp & operator=(const AiHttp &) = delete;

    // The shared client. Errors: "创建AI HTTP客户端失败: …", "AI HTTP客户端初始化后读取失败".
    std::expected<std::shared_ptr<http_utils::HttpClient>, std::string> get_ai_client();

    // Starts the request and suspends the caller until the answer.
    asio::awaitable<std::expected<http_utils::HttpResponse, http_utils::SendFailure>> send(
        std::shared_ptr<http_utils::HttpClient> client, http_utils::HttpRequest request);

private:
    AiClientFactory make_client_;
    std::mutex mu_;
    std::shared_ptr<http_utils::HttpClient> client_;
};

}  // namespace quorvel::ai_providers
