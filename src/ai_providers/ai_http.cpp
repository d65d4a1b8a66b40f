#include "ai_providers/ai_http.h"

#include <asio/post.hpp>

#include "runtime/oneshot.h"

namespace quorvel::ai_providers {

using http_utils::HttpClient;

AiHttp::AiHttp(AiClientFactory make_client)
    : make_client_(make_client ? std::move(make_client)
                               : AiClientFactory([](const http_utils::ClientSettings & s) { return HttpClient::create(s); })) {}

AiHttp::~AiHttp() {
    closing_ = true;
    threads_.stop();
    threads_.join();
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
    if (!client_) client_ = std::move(*built);
    if (!client_) return std::unexpected(std::string("AI HTTP客户端初始化后读取失败"));
    return client_;
}

asio::awaitable<std::expected<http_utils::HttpResponse, http_utils::SendFailure>> AiHttp::send(
    std::shared_ptr<HttpClient> client, http_utils::HttpRequest request) {
    using Answer = std::expected<http_utils::HttpResponse, http_utils::SendFailure>;
    auto [tx, rx] = runtime::oneshot<Answer>();
    auto job = [this, client = std::move(client), request = std::move(request),
                tx = std::make_shared<decltype(tx)>(std::move(tx))] { std::move(*tx).send(client->send(request, &closing_)); };
    asio::post(threads_, std::move(job));
    auto answer = co_await rx.async_recv();
    // Dropped before it ran: the process is closing.
    if (!answer) co_return std::unexpected(http_utils::SendFailure{http_utils::FailureKind::Other, "client is closing"});
    co_return std::move(*answer);
}

}  // namespace quorvel::ai_providers
