/*
 * Builds the starting catalogue in memory from literal tables, without reading any file. A small
 * helper expands each row into a full Provider with its Models, filling in a missing model id or
 * API name on the way. Because missing ids are drawn at random, two calls give catalogues that
 * differ in those ids, and they stay the same only once a result has been saved.
 */
#include "ai_providers/default_catalog.h"

#include "crypto_utils/random.h"

namespace quorvel::ai_providers {

namespace {

// A model row: an empty id means a fresh UUID; an empty API name means the display name.
struct M {
    // The text pointers must not be null, because the helper reads their first character to detect
    // an empty string.
    const char * id;
    const char * name;
    const char * api;
    std::uint32_t max_tokens;
    float temperature;  // negative: none
    std::uint32_t sort_order;
};

// Fields not set here keep the defaults of Provider. The base URL is given without a trailing
// slash, since the client appends "/chat/completions" to it.
Provider provider(const char * id, const char * name, std::string_view base_url, std::int64_t created_at,
                  std::initializer_list<M> models) {
    Provider p;
    p.id = id;
    p.display_name = name;
    p.base_url = std::string(base_url);
    p.created_at = created_at;
    for (const auto & m : models) {
        Model out;
        // An empty literal starts with the terminating zero, so `*m.id` is false for "" and a new
        // UUID is drawn.
        out.id = *m.id ? std::string(m.id) : crypto_utils::random_uuid_v4();
        out.display_name = m.name;
        // "qwen3:4b" with an empty API name is sent as "qwen3:4b", while "Claude 3.5 Haiku" is
        // shown to the user but sent as "claude-3-5-haiku-20241022".
        out.api_model_name = *m.api ? m.api : m.name;
        out.max_tokens = m.max_tokens;
        // The test is >= 0, so a temperature of 0 would count as a real setting; only a negative
        // value leaves the default unset.
        if (m.temperature >= 0) out.default_temperature = m.temperature;
        out.sort_order = m.sort_order;
        p.models.push_back(std::move(out));
    }
    return p;
}

// Any negative number would do; this one is exactly representable and lies outside the range the
// helper stores.
constexpr float kNone = -1.0f;

}  // namespace

// The ids "qwen", "deepseek", "zhipu" and "doubao" are also the ones ProviderFactory matches for
// its built-in clients. Renaming one here would send that provider through the catalogue lookup to
// a generic client instead. The Kimi entry has a UUID as its id and is recognised by the
// "moonshot" in its base URL.
AiProviders default_ai_providers() {
    AiProviders c;
    c.version = 1;
    // The sort_order gaps (1 and 2 for the first provider, 0 and 2 for the fourth, ...) are part of it.
    c.providers = {
        provider("qwen", "通义千问", kQwenBaseUrl, 0,
                 {{"", "deepseek-v4-flash", "", 4096, 0.7f, 1}, {"", "qwen3.6-35b-a3b", "", 4096, 0.7f, 2}}),
        provider("deepseek", "DeepSeek(推荐)", kDeepSeekBaseUrl, 0,
                 {{"", "deepseek-chat", "", 4096, 1.0f, 0}, {"", "deepseek-reasoner", "", 8192, 0.6f, 1}}),
        provider("zhipu", "智谱AI", kZhipuBaseUrl, 0,
                 {{"", "glm-4-flash", "", 4096, 0.7f, 0},
                  {"", "glm-4.5-flash", "", 4096, 0.7f, 1},
                  {"", "glm-4.5-airx", "", 4096, 0.7f, 2}}),
        provider("doubao", "豆包", kDoubaoBaseUrl, 0,
                 {{"", "Doubao-Seed-1.6-flash", "doubao-seed-1-6-flash-250828", 4096, 0.7f, 0},
                  {"", "deepseek-v3-1-terminus", "", 4096, 0.7f, 2}}),
        provider("05b99658-1555-4f5f-a3e5-31a419b184ac", "硅基流动", "https://api.siliconflow.cn/v1", 1768104694,
                 {{"6ebd2c31-a6bf-424c-9010-d5d0ef7155a6", "Qwen2.5-7B-Instruct", "Pro/Qwen/Qwen2.5-7B-Instruct", 4096, kNone, 1}}),
        provider("d1b81157-142d-4d55-987b-699b54322e22", "ollama", "http://localhost:11434/v1", 1768108167,
                 {{"d6da57a7-99b5-4a23-bf35-67cec5e6e123", "qwen3:4b", "", 4096, kNone, 0}}),
        provider("d33d51f3-1fea-45e8-bba8-24ce8c74b457", "lmstudio", "http://localhost:1234/v1", 1768114004,
                 {{"683ba4ba-80f3-4d37-bb62-5993c74cf582", "qwen3-4b-2507", "qwen/qwen3-4b-2507", 4096, kNone, 1}}),
        provider("0cd41859-9cd8-41d3-949c-eed744e41b13", "Kimi", "https://api.moonshot.cn/v1", 1769329559,
                 {{"d63eac28-8d05-4a8c-9592-ff4de7d0286d", "moonshot-v1-8k", "", 4096, kNone, 0}}),
        provider("05b8e54d-6718-4e9f-bb00-556cabc350c2", "Gemini", "https://generativelanguage.googleapis.com/v1beta/openai",
                 1769329967,
                 {{"a370045f-d110-42b7-a5cc-df48c6a183a1", "gemini-2.0-flash", "", 4096, kNone, 0},
                  {"", "gemini-3.1-flash-lite-preview", "", 4096, kNone, 1}}),
        provider("18a00137-81e1-4c0c-8526-0504133f5bda", "龙猫", "https://api.longcat.chat/openai", 1769330028,
                 {{"b28d15f1-ebde-430a-8a9d-998a5f5d6c88", "LongCat-Flash-Chat", "", 4096, kNone, 0}}),
        provider("fb73fdde-7058-4184-8b43-b09408a7596e", "OpenAI", "https://api.openai.com", 1769330056,
                 {{"7effa6b0-5288-4b86-9719-c2df5d00eaee", "gpt-4o", "", 4096, kNone, 0}}),
        provider("713b42bb-e1a1-446a-8aa5-5d0bd6d06e18", "小米", "https://api.xiaomimimo.com/v1", 1769330776,
                 {{"a8c3b920-78e0-475d-a5d7-ee4c9c1337cc", "mimo-v2-flash", "", 4096, kNone, 0}}),
        provider("mercury", "Mercury", "https://api.inceptionlabs.ai/v1", 0,
                 {{"", "mercury-2", "", 4096, kNone, 0}, {"", "mercury-edit", "", 4096, kNone, 1}}),
        provider("cerebras", "Cerebras", "https://api.cerebras.ai/v1", 0,
                 {{"", "gpt-oss-120b", "", 4096, kNone, 0},
                  {"", "llama3.1-8b", "", 4096, kNone, 1},
                  {"", "zai-glm-4.7", "", 4096, kNone, 2},
                  {"", "qwen-3-235b-a22b-instruct-2507", "", 4096, kNone, 3}}),
        provider("fb3e7a54-ef34-45ad-80b2-e7db81bc8571", "Anthropic", "https://api.anthropic.com", 1769330828,
                 {{"b0791374-e784-4822-ba77-cf4c7397ca2c", "Claude 3.5 Haiku", "claude-3-5-haiku-20241022", 4096, kNone, 0}}),
    };
    return c;
}

}  // namespace quorvel::ai_providers
