#pragma once
// Prompt templates: the rewriting prompts kept in the application database, each with an optional
// global shortcut, provider and model. JSON keys are snake_case, in declaration order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::prompt_template {

// The rewrite's time limit when a request gives none, and of every built-in template.
inline constexpr std::uint64_t kDefaultTimeoutMs = 5000;

struct PromptTemplate {
    std::string id;
    std::string name;
    std::string content;  // the system prompt of the rewrite
    std::optional<std::string> shortcut;  // stored normalised
    std::optional<std::string> provider_id;
    std::optional<std::string> model_id;
    std::uint64_t timeout_ms = kDefaultTimeoutMs;
    bool is_builtin = false;
    std::int64_t sort_order = 0;
    std::int64_t created_at = 0;  // Unix seconds
    std::int64_t updated_at = 0;

    // {id, name, content, shortcut?, provider_id?, model_id?, timeout_ms, is_builtin, sort_order,
    // created_at, updated_at}: the three optional keys left out when absent.
    nlohmann::ordered_json to_json() const;
    bool operator==(const PromptTemplate &) const = default;
};

struct CreateTemplateRequest {
    std::string name;
    std::string content;
    std::optional<std::string> shortcut;
    std::optional<std::string> provider_id;
    std::optional<std::string> model_id;
    std::uint64_t timeout_ms = kDefaultTimeoutMs;
};

struct UpdateTemplateRequest {
    std::string id;
    std::string name;
    std::string content;
    std::optional<std::string> shortcut;
    std::optional<std::string> provider_id;
    std::optional<std::string> model_id;
    std::uint64_t timeout_ms = kDefaultTimeoutMs;
};

// Read from a command argument: `name` and `content` (and `id`) required texts; `shortcut`,
// `provider_id`, `model_id` texts, absent or null for none; `timeout_ms` a non-negative integer
// that SQLite can hold, 5000 when absent. Other keys ignored. The error names the first problem.
std::expected<CreateTemplateRequest, std::string> create_request_from_json(const nlohmann::json & value);
std::expected<UpdateTemplateRequest, std::string> update_request_from_json(const nlohmann::json & value);

}  // namespace quorvel::prompt_template
