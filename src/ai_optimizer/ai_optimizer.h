#pragma once
// AI rewriting of a dictation and the AI commands. A recording bound to a prompt template has its
// transcript rewritten by the template's provider and model; every failure of the rewrite falls back
// to the plain transcript. The output after it is the dictation's own (recording/delivery.h). The
// API-key test and the summary talk to a model directly, outside dictation.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai_providers/catalog_store.h"
#include "ai_providers/providers.h"
#include "settings/settings_store.h"
#include "ipc/command.h"
#include "prompt_template/template_service.h"
#include "recording/delivery.h"
#include "runtime/runtime.h"

namespace quorvel::ai_optimizer {

// The test request: "hi" under "请回复'ok'", 1024 tokens, 10 s.
inline constexpr std::string_view kTestText = "hi";
inline constexpr std::string_view kTestPrompt = "请回复'ok'";
inline constexpr std::uint64_t kTestTimeoutMs = 10000;

// Why a rewrite that is empty after trimming falls back to the transcript.
inline constexpr std::string_view kBlankRewrite = "AI未返回有效内容";
inline constexpr std::string_view kControlRewrite = "AI返回内容包含控制字符";
// What a client sends as max_tokens when the model names none.
inline constexpr std::uint32_t kDefaultMaxTokens = 1024;
// Characters a token may stand for, generously: no tokenizer gives a token this many, so an answer
// longer than max_tokens of them was not limited by the request at all.
inline constexpr std::size_t kMaxCharsPerToken = 16;

// Why a rewrite cannot be delivered in place of the dictation: it holds NUL or another control
// character (line breaks and tabs are text), or bytes that are not UTF-8 (kControlRewrite); it is
// nothing but blanks and invisible characters (kBlankRewrite); or it is far longer than
// `max_tokens` allowed. None when it may be delivered.
std::optional<std::string> rewrite_problem(std::string_view rewrite, std::optional<std::uint32_t> max_tokens);

// The summary's system prompt; the topic the page describes goes into the user message, as data.
std::string summary_prompt();

// Whether a base URL's host is this machine (localhost, a 127.x.y.z address, [::1]): a local model
// server needs no key. A loopback name elsewhere in the URL (a path, a user name) does not count.
bool is_loopback_base_url(std::string_view base_url);

struct AiOptimizerDeps {
    runtime::Runtime & runtime;
    prompt_template::PromptTemplateService & templates;
    const ai_providers::ProviderCatalog & catalogue;
    const ai_providers::ProviderFactory & factory;
    settings::SettingsStore & settings;
};

class AiOptimizer {
public:
    using Rewrite = std::expected<std::optional<std::string>, std::string>;  // none: the template has no AI
    explicit AiOptimizer(AiOptimizerDeps deps) : d_(std::move(deps)) {}

    // The template's rewrite of `text`: "模板 {id} 不存在", "供应商 {id} 不存在",
    // "供应商 {name} 未配置 API Key", "模板未配置模型", "模型 {id} 不存在", the client's error, or
    // "AI未返回有效内容" when the answer is blank.
    asio::awaitable<Rewrite> optimize_with_template(std::string template_id, std::string text);
    // The text to deliver: the template's rewrite of `text` (the transcript before the punctuation mode),
    // or `final_text` (after it) without a template or when the rewrite fails.
    asio::awaitable<std::string> process_transcription_result(std::optional<std::string> template_id, std::string text,
                                                              std::string final_text);

    // `api_key` as the page sends it: a new key, or the mask of the stored one, which is then used.
    asio::awaitable<std::expected<void, std::string>> test_api_key(std::string provider, crypto_utils::Secret api_key,
                                                                   std::string model);
    asio::awaitable<std::expected<std::string, std::string>> ai_summary(std::string text, std::string description,
                                                                        std::string provider_id, std::string model_id);

    // test_api_key and ai_summary (asynchronous), save_ai_settings_command (synchronous).
    std::vector<ipc::CommandSpec> command_specs();

private:
    AiOptimizerDeps d_;
};

// The transcription task's result step over the optimizer.
class TemplateResultProcessor final : public recording::ResultProcessor {
public:
    explicit TemplateResultProcessor(AiOptimizer & optimizer) : optimizer_(optimizer) {}
    asio::awaitable<std::string> process_transcription_result(std::optional<std::string> template_id, std::string text,
                                                              std::string final_text) override {
        return optimizer_.process_transcription_result(std::move(template_id), std::move(text), std::move(final_text));
    }

private:
    AiOptimizer & optimizer_;
};

}  // namespace quorvel::ai_optimizer
