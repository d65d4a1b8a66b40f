#pragma once
// ai_settings.json: the front end's AI rewriting choice, plus the legacy prompt list that start-up
// moves into the template database.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::settings {

std::string default_current_model();      // "glm-4-flash"
std::string default_current_prompt_id();  // "default"

struct AiGlobalSettings {
    bool enabled = false;
    std::string current_provider = "zhipu";
    std::string current_model = default_current_model();
    std::string current_prompt_id = default_current_prompt_id();
    std::uint64_t timeout_ms = 60000;

    static AiGlobalSettings defaults() { return {}; }
    bool operator==(const AiGlobalSettings &) const = default;
};

// A legacy prompt entry of the file (the database's templates carry more fields).
struct PromptTemplate {
    std::string id;
    std::string name;
    std::string content;
    bool operator==(const PromptTemplate &) const = default;
};

struct AiSettings {
    AiGlobalSettings global;
    std::vector<PromptTemplate> prompts;

    // The default choice with the five built-in legacy entries.
    static AiSettings defaults();
    bool operator==(const AiSettings &) const = default;
};

// Keys in file order; pretty-printing it gives the file, dump() the compact IPC form.
nlohmann::ordered_json to_ordered_json(const AiSettings & s);
// Reads the record from a parsed value (the file, or the `settings` command argument): absent keys
// take their defaults, unknown keys are skipped, `duplicates` (JSON pointers) fail their record.
std::expected<AiSettings, std::string> ai_settings_from_json(const nlohmann::json & value,
                                                             const std::vector<std::string> & duplicates = {});
std::expected<AiSettings, std::string> parse_ai_settings(std::string_view text);
std::expected<std::string, std::string> serialize_ai_settings(const AiSettings & s);

}  // namespace quorvel::settings
