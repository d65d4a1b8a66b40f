#pragma once
// Language-model clients: one POST of a chat-completions body to the provider's base URL followed by
// "/chat/completions", authorised with a bearer key, answered by a JSON document whose first choice
// is the rewrite. Four providers have built-in clients with fixed endpoints ("qwen", "zhipu",
// "doubao", "deepseek"); every other id is served from its catalogue entry, Moonshot/Kimi entries by
// a client of their own. Clients keep no state between calls and never throw: every failure is one
// of the error texts meant for display ("AI优化超时", "网络连接失败", "请求失败: …",
// "API Key无效，请检查配置", "API调用失败: {status}", "读取AI响应失败", "解析AI响应失败",
// "AI未返回有效结果", "AI未返回有效内容"). Neither the key nor the request body is ever logged.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ai_providers/ai_http.h"
#include "ai_providers/catalog_model.h"
#include "ai_providers/catalog_store.h"
#include "ai_providers/default_catalog.h"

namespace quorvel::ai_providers {

// One rewrite as a client sends it.
struct RewriteRequest {
    std::string text;
    std::string system_prompt;
    crypto_utils::Secret api_key;  // may be empty: "Bearer " is sent with nothing after it
    std::string model;             // the name the provider knows, a catalogue model's api_model_name
    std::optional<std::uint32_t> max_tokens;  // none sends 1024
    std::uint64_t timeout_ms = 0;             // bounds the whole exchange
};

class AiProvider {
public:
    virtual ~AiProvider() = default;
    // The rewrite of the request's text under its system prompt, or an error text.
    virtual asio::awaitable<std::expected<std::string, std::string>> optimize_text(RewriteRequest request) = 0;
    virtual std::string provider_name() const = 0;
};

// Whether `provider_id` is one of the four with a built-in client and a fixed endpoint.
bool is_builtin_provider(std::string_view provider_id);

// Whether a catalogue entry is a Moonshot/Kimi endpoint (ASCII case folded): its base URL names
// "moonshot", its display name "kimi" or "moonshot", or one of its models' API names "moonshot" or
// "kimi-k2".
bool is_kimi_provider(const Provider & provider);

// Kimi K2.5 models take 1.0, the others 0.7.
float kimi_temperature(std::string_view model);

// Where the four built-in clients send their requests (their paths are part of the base).
struct BuiltinEndpoints {
    std::string qwen = std::string(kQwenBaseUrl);
    std::string zhipu = std::string(kZhipuBaseUrl);
    std::string doubao = std::string(kDoubaoBaseUrl);
    std::string deepseek = std::string(kDeepSeekBaseUrl);
};

class ProviderFactory {
public:
    ProviderFactory(AiHttp & http, const ProviderCatalog & catalogue, BuiltinEndpoints endpoints = {})
        : http_(http), catalogue_(catalogue), endpoints_(std::move(endpoints)) {}

    // The client for `provider_id` (compared exactly). Reads the catalogue file (blocking) for ids
    // other than the four built-in ones. Error: "Provider '{provider_id}' 不存在".
    std::expected<std::unique_ptr<AiProvider>, std::string> create_provider(std::string_view provider_id) const;
    // The same over a catalogue the caller already read, so that one request sees one catalogue.
    std::expected<std::unique_ptr<AiProvider>, std::string> create_provider(std::string_view provider_id,
                                                                            const AiProviders & catalogue) const;

private:
    AiHttp & http_;
    const ProviderCatalog & catalogue_;
    BuiltinEndpoints endpoints_;
};

}  // namespace quorvel::ai_providers
