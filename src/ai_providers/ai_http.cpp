/*
 * Builds one HTTP client on first demand, hands the same one to later callers and sends requests
 * through it. The mutex guards only the stored pointer, so neither building nor sending holds it.
 */
#include "ai_providers/ai_http.h"

namespace quorvel::ai_providers {

using http_utils::HttpClient;

AiHttp::AiHttp(AiClientFactory make_client)
    : make_client_(make_client ? std::move(make_client)
                               : AiClientFactory([](const http_utils::ClientSettings & s) { return HttpClient::create(s); })) {}

// Callers may still hold shared pointers to the client, so releasing ours would not be enough to
// stop it.
AiHttp::~AiHttp() {
    std::lock_guard lock(mu_);
    if (client_) client_->close();
}

std::expected<std::shared_ptr<HttpClient>, std::string> AiHttp::get_ai_client() {
    {
        std::lock_guard lock(mu_);
        if (client_) return client_;
    }
    // Built outside the lock; of two first callers the first stored wins.
    http_utils::ClientSettings settings;
    settings.timeout = kAiClientTimeout;
    auto built = make_client_(settings);
    if (!built) return std::unexpected("创建AI HTTP客户端失败: " + built.error());
    std::lock_guard lock(mu_);
    // A second client built at the same time is dropped here. A failed build stores nothing, so
    // the next call tries again.
    if (!client_) client_ = std::move(*built);
    if (!client_) return std::unexpected(std::string("AI HTTP客户端初始化后读取失败"));
    return client_;
}

asio::awaitable<std::expected<http_utils::HttpResponse, http_utils::SendFailure>> AiHttp::send(
    std::shared_ptr<HttpClient> client, http_utils::HttpRequest request) {
    co_return co_await client->async_send(std::move(request));
}

}  // namespace quorvel::ai_providers
