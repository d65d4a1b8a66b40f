/*
 * Sends a text with its system prompt to a chat-completions service and returns the trimmed
 * answer, and picks the client for a provider id. One coroutine carries out the whole exchange for
 * all clients; a ClientTraits value set at construction decides the temperature, the answer format
 * and what is logged. ProviderFactory tries the built-in ids first and then the catalogue, where
 * an entry that looks like Kimi gets its own traits. Errors come back as short fixed texts where
 * possible, while details go to the log through the peer_text helpers.
 */
#include "ai_providers/providers.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "ai_providers/chat_protocol.h"
#include "logging/log.h"
#include "logging/peer_text.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace quorvel::ai_providers {

namespace {

const logging::Logger providers_log{"quorvel_lib::ai_providers::providers"};

// Stands in when the request names no max_tokens, so a limit is sent with every request.
constexpr std::uint32_t kDefaultMaxTokens = 1024;

// Case-sensitive; callers lower the haystack first and pass lower-case needles.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// 1 or 0.7: how a temperature reads in a log line.
std::string display_float(float f) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    // Unlike float_text, this adds no ".0": 1.0f reads "1" here and "1.0" in the request body.
    return std::string(buf, end);
}

enum class AnswerRecord { Zhipu, DeepSeek };
enum class RawLog { None, Trace, Debug };

// What sets the six clients apart; everything else is the one procedure below.
struct ClientTraits {
    std::string tag;   // in log lines
    std::string name;  // provider_name()
    std::string base_url;
    AnswerRecord answer = AnswerRecord::Zhipu;
    // Also decides whether a failed parse logs the body, and whether raw_log is looked at.
    bool timed = false;       // reads the body as text first, logs timings
    bool params_log = false;  // the debug line with think and temperature
    RawLog raw_log = RawLog::None;
    bool completion_logs = true;
    // When false the key is left out of the body altogether; `true` is not sent by any client.
    bool send_think = false;  // "think": false
    // Chooses the temperature by model name, in which case the field below is ignored.
    bool kimi_temperature = false;
    float temperature = 1.0f;
};

struct Reply {
    std::string content;  // trimmed
    std::optional<Usage> usage;
};

// A peer's text for the log with the key this request sent masked as well (a provider may echo
// the request).
std::string peer_text(std::string_view text, const crypto_utils::Secret & key, std::size_t max_bytes = logging::kPeerTextBytes) {
    return logging::peer_text(text, {key.reveal()}, max_bytes);
}

class ChatCompletionsProvider : public AiProvider {
public:
    ChatCompletionsProvider(AiHttp & http, ClientTraits traits) : http_(http), t_(std::move(traits)) {}

    std::string provider_name() const override { return t_.name; }

    // The request is taken by value so that it lives in the coroutine frame; the references to its
    // text and model below stay valid across the co_await.
    asio::awaitable<std::expected<std::string, std::string>> optimize_text(RewriteRequest r) override {
        using Out = std::expected<std::string, std::string>;
        const std::string & text = r.text;
        const std::string & model = r.model;
        const std::uint32_t limit = r.max_tokens.value_or(kDefaultMaxTokens);
        const float temperature = t_.kimi_temperature ? kimi_temperature(model) : t_.temperature;
        if (t_.kimi_temperature)
            providers_log.info("[{}] 准备调用AI优化，模型={}，文本长度={}，temperature={}，max_tokens={}", t_.tag, model, text.size(),
                     display_float(temperature), limit);
        else
            providers_log.info("[{}] 准备调用AI优化，模型={}，文本长度={}，max_tokens={}", t_.tag, model, text.size(), limit);

        ZhipuChatRequest request;
        request.model = model;
        // The system prompt can be moved because it is not read again. The text is copied, since
        // its length is logged after the answer arrives.
        request.messages = {{"system", std::move(r.system_prompt)}, {"user", text}};
        request.temperature = temperature;
        request.max_tokens = limit;
        request.stream = false;
        if (t_.send_think) request.think = false;
        if (t_.params_log)
            providers_log.debug("[{}] 请求参数: model={}, think={}, temperature=Some({})", t_.tag, model,
                      request.think ? "Some(false)" : "None", float_text(temperature));

        const std::string url = t_.base_url + "/chat/completions";
        const auto start = std::chrono::steady_clock::now();
        auto seconds = [start] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        if (t_.timed) providers_log.debug("[{}] 发送请求到: {}", t_.tag, logging::peer_text(url));

        auto client = http_.get_ai_client();
        // Without a client nothing is sent, and the error reaches the caller unchanged.
        if (!client) co_return Out(std::unexpected(client.error()));
        http_utils::HttpRequest req;
        req.method = http_utils::Method::Post;
        req.url = url;
        req.headers = {{"Authorization", "Bearer " + r.api_key.reveal()}};
        req.json_body = request.to_json();
        // Capping before the cast keeps the count positive: a timeout_ms of UINT64_MAX would
        // otherwise turn into -1 ms.
        req.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(r.timeout_ms, INT64_MAX / 2)));
        auto sent = co_await http_.send(std::move(*client), std::move(req));

        // This branch is for exchanges that gave no response at all; HTTP error statuses are
        // handled further down. Timeout and connection failures get fixed texts, and other kinds
        // pass the transport's own message to the caller.
        if (!sent) {
            const auto & f = sent.error();
            if (t_.timed) providers_log.error("[{}] 请求失败 (耗时 {:.2f}s): {}", t_.tag, seconds(), logging::peer_text(f.text));
            switch (f.kind) {
            case http_utils::FailureKind::Timeout: co_return Out(std::unexpected(std::string("AI优化超时")));
            case http_utils::FailureKind::Connect: co_return Out(std::unexpected(std::string("网络连接失败")));
            case http_utils::FailureKind::Other: break;
            }
            co_return Out(std::unexpected("请求失败: " + f.text));
        }
        const auto & response = *sent;
        const std::string status = http_utils::status_text(response.status);
        if (t_.timed) providers_log.debug("[{}] 收到响应 (耗时 {:.2f}s), 状态码: {}", t_.tag, seconds(), status);
        if (response.status < 200 || response.status > 299) {
            // An unreadable body is logged as empty, so the status still decides the error. Only
            // 401 gets the API key message; a 403, for example, takes the general text with its
            // status.
            const std::string body = response.body_error ? std::string() : response.body;
            providers_log.error("[{}] API返回错误: {} - {}", t_.tag, status, peer_text(body, r.api_key));
            if (response.status == 401) co_return Out(std::unexpected(std::string("API Key无效，请检查配置")));
            co_return Out(std::unexpected("API调用失败: " + status));
        }

        auto reply = read_reply(response, r.api_key);
        if (!reply) co_return Out(std::unexpected(reply.error()));
        if (t_.completion_logs) {
            // Both lengths are in bytes of UTF-8, so "你好" counts as 6.
            providers_log.info("[{}] AI优化完成，原文长度={}，优化后长度={}", t_.tag, text.size(), reply->content.size());
            if (reply->usage)
                providers_log.debug("[{}] Token使用: 输入={}, 输出={}, 总计={}", t_.tag, reply->usage->prompt_tokens,
                          reply->usage->completion_tokens, reply->usage->total_tokens);
        }
        co_return Out(std::move(reply->content));
    }

private:
    // The answer's body goes to the log only as a short, escaped prefix with the key masked (a
    // provider may echo the request), and only when its level is on.
    std::expected<Reply, std::string> read_reply(const http_utils::HttpResponse & response, const crypto_utils::Secret & api_key) const {
        if (!t_.timed) {
            // Reading and parsing are one step for these clients.
            if (response.body_error) {
                providers_log.error("[{}] 解析响应失败: {}", t_.tag, logging::peer_text(*response.body_error));
                return std::unexpected(std::string("解析AI响应失败"));
            }
            // `false` keeps the body out of the log if parsing fails.
            return parse_reply(response.body, false, api_key);
        }
        if (response.body_error) {
            providers_log.error("[{}] 读取响应体失败: {}", t_.tag, logging::peer_text(*response.body_error));
            return std::unexpected(std::string("读取AI响应失败"));
        }
        const std::string & body = response.body;
        // With RawLog::None this yields Debug, which has no effect because the next test rules
        // None out. Asking for the level first spares masking and formatting a body that would not
        // be written.
        const auto level = t_.raw_log == RawLog::Trace ? logging::Level::Trace : logging::Level::Debug;
        if (t_.raw_log != RawLog::None && logging::Logger::enabled(level))
            providers_log.write(level, fmt::format("[{}] 原始响应: {}", t_.tag, peer_text(body, api_key)));
        return parse_reply(body, true, api_key);
    }

    // Only the first choice is used, and an empty list is an error. The two formats differ on
    // blank content: DeepSeek's path reports an error, the other returns an empty string as
    // success.
    std::expected<Reply, std::string> parse_reply(const std::string & body, bool with_body_in_log,
                                                  const crypto_utils::Secret & api_key) const {
        // The caller gets a fixed text while the parser's message goes to the log alone, masked
        // because it may hold parts of the body.
        auto fail_parse = [&](const std::string & e) -> std::expected<Reply, std::string> {
            // The parser's message can quote the body too.
            if (with_body_in_log)
                providers_log.error("[{}] 解析响应失败: {}, 原始响应: {}", t_.tag, peer_text(e, api_key), peer_text(body, api_key));
            else
                providers_log.error("[{}] 解析响应失败: {}", t_.tag, peer_text(e, api_key));
            return std::unexpected(std::string("解析AI响应失败"));
        };
        if (t_.answer == AnswerRecord::DeepSeek) {
            auto parsed = DeepSeekChatResponse::parse(body);
            if (!parsed) return fail_parse(parsed.error());
            if (parsed->choices.empty()) return std::unexpected(std::string("AI未返回有效结果"));
            const auto & message = parsed->choices.front().message;
            if (message.reasoning_content) {
                const auto & thinking = *message.reasoning_content;
                // Characters are counted only in valid UTF-8; otherwise the byte count is logged
                // instead.
                const auto chars = text::is_valid_utf8(thinking) ? text::char_count(thinking) : thinking.size();
                providers_log.info("[DeepSeek] 检测到 thinking 内容，长度: {} 字符 (这可能导致较慢的响应)", chars);
                if (logging::Logger::enabled(logging::Level::Trace)) {
                    std::string head;
                    if (text::is_valid_utf8(thinking)) {
                        std::size_t i = 0;
                        // next_code_point moves `i` on, so the cut falls between code points: 200
                        // Chinese characters of three bytes each give a head of 600 bytes. Invalid
                        // text leaves the head empty.
                        for (int n = 0; n < 200 && i < thinking.size(); ++n) text::append_utf8(head, text::next_code_point(thinking, i));
                    }
                    // The head's own size replaces the default byte limit, as the text has already
                    // been cut by characters.
                    providers_log.trace("[DeepSeek] thinking 内容前200字: {}...", peer_text(head, api_key, head.size()));
                }
            }
            // Missing content and content of white space alone both end up empty here and are
            // refused together.
            const auto content = message.content ? std::string(text::trim(*message.content)) : std::string();
            if (content.empty()) return std::unexpected(std::string("AI未返回有效内容"));
            return Reply{content, parsed->usage};
        }
        auto parsed = ZhipuChatResponse::parse(body);
        if (!parsed) return fail_parse(parsed.error());
        if (parsed->choices.empty()) return std::unexpected(std::string("AI未返回有效结果"));
        return Reply{std::string(text::trim(parsed->choices.front().message.content)), parsed->usage};
    }

    // Held by reference, so the AiHttp must outlive every provider built on it.
    AiHttp & http_;
    ClientTraits t_;
};

// Designated initialisers must follow the order in which ClientTraits declares its fields. What is
// not named keeps its default, here an untimed exchange at temperature 1.0.
ClientTraits qwen_traits(std::string base) {
    return {.tag = "通义千问", .name = "qwen", .base_url = std::move(base), .send_think = true};
}
ClientTraits zhipu_traits(std::string base) {
    return {.tag = "智谱AI", .name = "zhipu", .base_url = std::move(base), .send_think = true};
}
ClientTraits doubao_traits(std::string base) {
    return {.tag = "豆包AI", .name = "doubao", .base_url = std::move(base), .timed = true, .params_log = true,
            .raw_log = RawLog::Trace, .send_think = true};
}
ClientTraits deepseek_traits(std::string base) {
    return {.tag = "DeepSeek", .name = "deepseek", .base_url = std::move(base), .answer = AnswerRecord::DeepSeek,
            .timed = true, .params_log = true, .raw_log = RawLog::Trace, .send_think = true};
}
// The strings are copied out of the catalogue entry, so the client stays usable after the
// catalogue is gone. The name reported is the display name, not the id.
ClientTraits kimi_traits(const Provider & p) {
    return {.tag = p.display_name, .name = p.display_name, .base_url = p.base_url, .timed = true,
            .completion_logs = false, .kimi_temperature = true};
}
// Leaves `think` out of the body, unlike the built-in clients, and uses a fixed 0.7 whatever the
// model.
ClientTraits generic_traits(const Provider & p) {
    return {.tag = p.display_name, .name = p.display_name, .base_url = p.base_url, .timed = true, .params_log = true,
            .raw_log = RawLog::Debug, .temperature = 0.7f};
}

}  // namespace

// The six clients by name; they differ only in their traits.
class QwenProvider final : public ChatCompletionsProvider {
public:
    QwenProvider(AiHttp & http, std::string base) : ChatCompletionsProvider(http, qwen_traits(std::move(base))) {}
};
class ZhipuProvider final : public ChatCompletionsProvider {
public:
    ZhipuProvider(AiHttp & http, std::string base) : ChatCompletionsProvider(http, zhipu_traits(std::move(base))) {}
};
class DoubaoProvider final : public ChatCompletionsProvider {
public:
    DoubaoProvider(AiHttp & http, std::string base) : ChatCompletionsProvider(http, doubao_traits(std::move(base))) {}
};
class DeepSeekProvider final : public ChatCompletionsProvider {
public:
    DeepSeekProvider(AiHttp & http, std::string base) : ChatCompletionsProvider(http, deepseek_traits(std::move(base))) {}
};
class KimiProvider final : public ChatCompletionsProvider {
public:
    KimiProvider(AiHttp & http, const Provider & p) : ChatCompletionsProvider(http, kimi_traits(p)) {}
};
class GenericProvider final : public ChatCompletionsProvider {
public:
    GenericProvider(AiHttp & http, const Provider & p) : ChatCompletionsProvider(http, generic_traits(p)) {}
};

// Any one sign is enough, in the base URL, the display name or a model's API name. One model
// called "kimi-k2-x" therefore routes the provider's other models to the Kimi client too. For
// models the needle is "kimi-k2", narrower than the "kimi" accepted in the display name.
bool is_kimi_provider(const Provider & provider) {
    if (contains(text::ascii_lower(provider.base_url), "moonshot")) return true;
    const auto name = text::ascii_lower(provider.display_name);
    if (contains(name, "kimi") || contains(name, "moonshot")) return true;
    for (const auto & m : provider.models) {
        const auto api = text::ascii_lower(m.api_model_name);
        if (contains(api, "moonshot") || contains(api, "kimi-k2")) return true;
    }
    return false;
}

// "Kimi-K2.5" gives 1.0, as do the spellings with "-" or "_"; "moonshot-v1-8k" gives 0.7.
float kimi_temperature(std::string_view model) {
    const auto m = text::ascii_lower(model);
    return contains(m, "k2.5") || contains(m, "k2-5") || contains(m, "k2_5") ? 1.0f : 0.7f;
}

// Must list the same ids as the branches in create_provider. An id added only here would be looked
// up in an empty catalogue and reported as not existing.
bool is_builtin_provider(std::string_view id) { return id == "qwen" || id == "zhipu" || id == "doubao" || id == "deepseek"; }

std::expected<std::unique_ptr<AiProvider>, std::string> ProviderFactory::create_provider(std::string_view provider_id) const {
    // Built-in ids need nothing from the catalogue, so an empty one is passed and the file is not
    // read.
    if (is_builtin_provider(provider_id)) return create_provider(provider_id, AiProviders{});
    return create_provider(provider_id, catalogue_.load_ai_providers());
}

// The built-in ids are matched before the catalogue, so an entry with id "qwen" does not change
// the URL used; that comes from endpoints_.
std::expected<std::unique_ptr<AiProvider>, std::string> ProviderFactory::create_provider(std::string_view provider_id,
                                                                                         const AiProviders & catalogue) const {
    if (provider_id == "qwen") return std::make_unique<QwenProvider>(http_, endpoints_.qwen);
    if (provider_id == "zhipu") return std::make_unique<ZhipuProvider>(http_, endpoints_.zhipu);
    if (provider_id == "doubao") return std::make_unique<DoubaoProvider>(http_, endpoints_.doubao);
    if (provider_id == "deepseek") return std::make_unique<DeepSeekProvider>(http_, endpoints_.deepseek);

    const Provider * entry = nullptr;
    for (const auto & p : catalogue.providers)
        if (p.id == provider_id) {
            // Points into the caller's catalogue, so it is good only during this call. With
            // duplicate ids the first entry wins.
            entry = &p;
            break;
        }
    if (!entry) return std::unexpected(fmt::format("Provider '{}' 不存在", provider_id));
    providers_log.info("[AI Provider] 使用自定义 Provider: {}", logging::peer_text(entry->display_name));
    if (is_kimi_provider(*entry)) {
        providers_log.info("[AI Provider] 将 Provider '{}' 路由到 KimiProvider", logging::peer_text(entry->display_name));
        return std::make_unique<KimiProvider>(http_, *entry);
    }
    return std::make_unique<GenericProvider>(http_, *entry);
}

}  // namespace quorvel::ai_providers
