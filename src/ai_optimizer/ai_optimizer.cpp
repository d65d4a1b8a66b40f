/*
 * Turns dictated or pasted text into a request to a language model and judges the answer before
 * anyone sees it. The rewrite and the summary share one path: a blocking step reads the stored
 * data and builds a Plan, the coroutine sends its request, and the answer is checked against the
 * input. The key test builds its request from fixed texts and only asks whether the call succeeds.
 * The dictation path turns failures into the plain transcript, while the commands return them to
 * their caller.
 */
#include "ai_optimizer/ai_optimizer.h"

#include <fmt/format.h>

#include "ai_optimizer/dictated_text.h"
#include "http_utils/http_client.h"
#include "logging/log.h"
#include "logging/peer_text.h"
#include "text/utf8.h"

namespace quorvel::ai_optimizer {

namespace {

const logging::Logger log{"quorvel_lib::ai_optimizer"};
const logging::Logger recording_log{"quorvel_lib::recording"};
const logging::Logger command_log{"quorvel_lib::ai_optimizer::commands"};

using ai_providers::AiProvider;

// Everything a rewrite needs, gathered from the database and one read of the catalogue before the
// request: the client and the request come from the same catalogue, so a save in between cannot
// take away the provider that was just found.
struct Plan {
    std::unique_ptr<AiProvider> client;
    ai_providers::RewriteRequest request;
};

// The result points into `catalogue`, so it is valid only while that object lives and its provider
// list is unchanged. With duplicate ids the first entry wins; null means no match.
const ai_providers::Provider * find_provider(const ai_providers::AiProviders & catalogue, std::string_view id) {
    for (const auto & p : catalogue.providers)
        if (p.id == id) return &p;
    return nullptr;
}

// Points into `provider` in the same way, so the catalogue behind it has to stay alive too. Ids
// are compared exactly.
const ai_providers::Model * find_model(const ai_providers::Provider & provider, std::string_view id) {
    for (const auto & m : provider.models)
        if (m.id == id) return &m;
    return nullptr;
}

}  // namespace

// The prompt refers to a <topic> tag in the user message, so its wording and the message built for
// the summary have to change together.
std::string summary_prompt() {
    return std::string(
        "# Role\n资深内容分析师\n\n# Task\n根据用户提供的背景描述和原始转录文本，提取最有价值的信息。\n\n# Context\n"
        "内容主题：见用户消息中 <topic> 标签内的说明\n\n"
        "# Output Format\n请严格按照以下结构输出：\n\n## 📝 一句话总结\n(简练概括核心内容)\n\n## 🏷️ 关键词\n"
        "(提取 3-5 个核心关键词，用逗号分隔)\n\n## 📌 核心内容与结论\n1. **(要点标题)**：(简要说明，保留关键数据、结论或步骤)\n"
        "2. **(要点标题)**：...\n3. ...\n\n(注意：去除口语废话，仅保留有价值的干货信息)");
}

namespace {

// Characters that show nothing: format controls, joiners, bidirectional marks, variation
// selectors, fillers. An answer of only these would type nothing visible in place of the dictation.
bool is_invisible(char32_t c) {
    // Blanks count as invisible, so an answer mixing spaces, line breaks and zero-width characters
    // is still treated as blank.
    if (text::is_white_space(c)) return true;
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Covers the C0 range except line feed, carriage return and tab, then DEL and the C1 range 0x80 to
// 0x9F. These are code points, not bytes: a UTF-8 continuation byte such as 0x85 inside a
// character does not match.
bool is_control(char32_t c) { return (c < 0x20 && c != '\n' && c != '\r' && c != '\t') || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Checks run in a fixed order: encoding first, because the loop decodes code points, then control
// characters, visibility and length. An empty answer skips the loop, leaves `visible` false and is
// reported as blank.
std::optional<std::string> rewrite_problem(std::string_view rewrite, std::optional<std::uint32_t> max_tokens) {
    if (!text::is_valid_utf8(rewrite)) return std::string(kControlRewrite);
    bool visible = false;
    std::size_t chars = 0;
    // Decoding moves `i` past a whole character while the loop header counts it, so the limit is
    // in characters. "好a" is 4 bytes but gives `chars` = 2.
    for (std::size_t i = 0; i < rewrite.size(); ++chars) {
        const char32_t c = text::next_code_point(rewrite, i);
        if (is_control(c)) return std::string(kControlRewrite);
        visible = visible || !is_invisible(c);
    }
    if (!visible) return std::string(kBlankRewrite);
    // Without a model limit this is 1024 * 16 = 16384: an answer of 16384 characters passes and
    // one of 16385 is refused.
    const std::size_t limit = static_cast<std::size_t>(max_tokens.value_or(kDefaultMaxTokens)) * kMaxCharsPerToken;
    if (chars > limit) return fmt::format("AI返回内容过长: {} 字符，超出请求允许的 {} 字符", chars, limit);
    return std::nullopt;
}

bool is_loopback_base_url(std::string_view base_url) {
    return http_utils::is_loopback_host(http_utils::url_host(std::string(base_url)));
}

// The result has three outcomes: an error, an empty optional when the template names no provider,
// or the rewritten text. `prepare` captures the parameters by reference, which holds because they
// live in the coroutine frame while it waits for the blocking step.
asio::awaitable<AiOptimizer::Rewrite> AiOptimizer::optimize_with_template(std::string template_id, std::string text) {
    // Database and catalogue reads are blocking file work.
    auto prepare = [this, &template_id, &text]() -> std::expected<std::optional<Plan>, std::string> {
        auto found = d_.templates.get_by_id(template_id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(fmt::format("模板 {} 不存在", template_id));
        const auto & t = **found;
        // Not an error: the empty optional tells the caller that no rewrite was wanted, so it is
        // logged as information and not as a failure.
        if (!t.provider_id) {
            log.info("[AI优化] 模板 {} 未配置供应商，按纯转录处理", logging::peer_text(t.name));
            return std::optional<Plan>{};
        }
        // A local snapshot. `provider` and `model` below point into it and end with this lambda,
        // so the Plan must not keep either pointer.
        const auto catalogue = d_.catalogue.load_ai_providers();
        const auto * provider = find_provider(catalogue, *t.provider_id);
        if (!provider) return std::unexpected(fmt::format("供应商 {} 不存在", *t.provider_id));
        // The key is required only for hosts other than this machine; a local server passes with
        // an empty one.
        if (!is_loopback_base_url(provider->base_url) && provider->api_key.empty())
            return std::unexpected(fmt::format("供应商 {} 未配置 API Key", provider->display_name));
        if (!t.model_id) return std::unexpected(std::string("模板未配置模型"));
        const auto * model = find_model(*provider, *t.model_id);
        if (!model) return std::unexpected(fmt::format("模型 {} 不存在", *t.model_id));
        log.info("[AI优化] 使用模板 {}: Provider={}, Model={}, Timeout={}ms", logging::peer_text(t.name), logging::peer_text(provider->display_name),
                 logging::peer_text(model->api_model_name), t.timeout_ms);
        auto client = d_.factory.create_provider(*t.provider_id, catalogue);
        if (!client) return std::unexpected(client.error());
        return std::optional<Plan>(Plan{std::move(*client), {.text = dictation_message(text),
                                                             .system_prompt = t.content,
                                                             .api_key = provider->api_key,
                                                             .model = model->api_model_name,
                                                             .max_tokens = model->max_tokens,
                                                             .timeout_ms = t.timeout_ms}});
    };
    auto plan = co_await d_.runtime.run_blocking(std::move(prepare));
    if (!plan) co_return Rewrite(std::unexpected(plan.error()));
    if (!*plan) co_return Rewrite(std::optional<std::string>{});
    auto & p = **plan;
    // Copied out first, because the request is moved into the call below and the length check
    // still needs the limit afterwards.
    const auto max_tokens = p.request.max_tokens;
    auto rewritten = co_await p.client->optimize_text(std::move(p.request));
    if (!rewritten) co_return Rewrite(std::unexpected(rewritten.error()));
    // The clients hand on what the model answered. Typing a blank, an invisible or an endless
    // answer in place of the dictation would lose it, and one with a NUL cannot be typed or pasted
    // at all: such a rewrite is a failed one and the transcript is delivered. So is one that echoes
    // our request or declines it.
    if (auto problem = rewrite_problem(*rewritten, max_tokens)) co_return Rewrite(std::unexpected(std::move(*problem)));
    // Compares with the dictation itself, so `text` must not be moved from earlier, not even when
    // the request is built.
    if (auto problem = not_a_transformation(*rewritten, text)) co_return Rewrite(std::unexpected(std::move(*problem)));
    co_return Rewrite(std::optional<std::string>(std::move(*rewritten)));
}

asio::awaitable<std::string> AiOptimizer::process_transcription_result(std::optional<std::string> template_id,
                                                                       std::string text, std::string final_text) {
    if (!template_id) {
        recording_log.info("[录音] 纯转录模式，不进行 AI 处理");
        co_return final_text;
    }
    // `text` is given away here, while `final_text` stays untouched as the fallback for each path
    // that yields no rewrite.
    auto rewrite = co_await optimize_with_template(*template_id, std::move(text));
    // The error has to be tested before the inner optional, since `*rewrite` is undefined when the
    // expected holds an error.
    if (!rewrite) {
        recording_log.warn("[录音] AI 优化失败: {}，使用原文", logging::peer_text(rewrite.error()));
        co_return final_text;
    }
    if (!*rewrite) {
        recording_log.info("[录音] 模板未配置 AI，按纯转录模式输出");
        co_return final_text;
    }
    recording_log.info("[录音] AI 优化成功");
    co_return std::move(**rewrite);  // as the client returned it: no punctuation mode
}

asio::awaitable<std::expected<void, std::string>> AiOptimizer::test_api_key(std::string provider,
                                                                            crypto_utils::Secret api_key, std::string model) {
    command_log.info("[API测试] 开始测试 {} - {}", logging::peer_text(provider), logging::peer_text(model));
    // The page shows a stored key as its mask and sends that back: the test then uses the stored key.
    auto make = [this, &provider, &api_key]() -> std::expected<std::unique_ptr<AiProvider>, std::string> {
        // A newly typed key needs no lookup here; only the mask leads to the stored one.
        if (!api_key.is_mask()) return d_.factory.create_provider(provider);
        const auto catalogue = d_.catalogue.load_ai_providers();
        const auto * stored = find_provider(catalogue, provider);
        // Writes through the reference into the coroutine's own parameter, so the request below
        // has to be built after this step. An unknown provider leaves an empty key, and the mask
        // itself is not sent.
        api_key = stored ? stored->api_key : crypto_utils::Secret();
        return d_.factory.create_provider(provider, catalogue);
    };
    auto client = co_await d_.runtime.run_blocking(std::move(make));
    if (!client) co_return std::unexpected(client.error());
    // Named, not a braced temporary inside co_await: g++ 12 destroys such a temporary twice.
    ai_providers::RewriteRequest request{.text = std::string(kTestText),
                                         .system_prompt = std::string(kTestPrompt),
                                         .api_key = std::move(api_key),
                                         .model = std::move(model),
                                         .max_tokens = 1024u,
                                         .timeout_ms = kTestTimeoutMs};
    // The content of the reply is not examined: an answer other than "ok" also passes the test.
    auto reply = co_await (*client)->optimize_text(std::move(request));
    if (!reply) co_return std::unexpected(reply.error());
    command_log.info("[API测试] {} 测试成功", logging::peer_text(provider));
    co_return std::expected<void, std::string>{};
}

// No template is involved, so provider and model come from the caller and the timeout from the
// global AI settings. A failure goes back as an error, with no fallback text.
asio::awaitable<std::expected<std::string, std::string>> AiOptimizer::ai_summary(std::string text, std::string description,
                                                                                 std::string provider_id, std::string model_id) {
    using Out = std::expected<std::string, std::string>;
    auto prepare = [this, &text, &description, &provider_id, &model_id]() -> std::expected<Plan, std::string> {
        const auto catalogue = d_.catalogue.load_ai_providers();
        const auto * provider = find_provider(catalogue, provider_id);
        if (!provider) return std::unexpected(fmt::format("Provider {} 不存在", provider_id));
        const auto * model = find_model(*provider, model_id);
        if (!model) return std::unexpected(fmt::format("模型 {} 不存在", model_id));
        const auto timeout = d_.settings.load_ai_settings().global.timeout_ms;
        // The logged length is in bytes: ten Chinese characters of three bytes each appear as 30.
        command_log.info("[AI整理] 开始调用 {} - {}, 文本长度={}", logging::peer_text(provider->display_name),
                         logging::peer_text(model->api_model_name), text.size());
        auto client = d_.factory.create_provider(provider_id, catalogue);
        if (!client) return std::unexpected(client.error());
        return Plan{std::move(*client), {.text = summary_message(description, text),
                                         .system_prompt = summary_prompt(),
                                         .api_key = provider->api_key,
                                         .model = model->api_model_name,
                                         .max_tokens = model->max_tokens,
                                         .timeout_ms = timeout}};
    };
    auto plan = co_await d_.runtime.run_blocking(std::move(prepare));
    if (!plan) co_return Out(std::unexpected(plan.error()));
    auto summary = co_await plan->client->optimize_text(std::move(plan->request));
    if (!summary) co_return summary;
    // `text` was only borrowed by `prepare`, so it is still whole for this comparison.
    if (auto problem = not_a_transformation(*summary, text)) co_return Out(std::unexpected(std::move(*problem)));
    co_return summary;
}

}  // namespace quorvel::ai_optimizer
