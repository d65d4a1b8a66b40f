#pragma once
// The template store: list, look up, create, update and delete prompt templates in the application
// database, take over the legacy prompt list of ai_settings.json once, and install the built-in
// templates into an empty table. Every operation locks the process-wide connection for its whole
// read-check-write, so two changes never interleave.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/ai_settings.h"
#include "database/app_database.h"
#include "prompt_template/template_model.h"

namespace quorvel::prompt_template {

// The ids that mark a legacy entry as built-in when it is taken over.
bool is_legacy_builtin_id(std::string_view id);

// This build's own built-in templates.
std::vector<PromptTemplate> builtin_templates(std::int64_t now_seconds);

class PromptTemplateService {
public:
    using NowMs = std::function<std::int64_t()>;  // Unix milliseconds
    explicit PromptTemplateService(database::AppDatabase & db, NowMs now_ms = {});

    bool database_open() const { return db_.is_open(); }

    std::expected<std::vector<PromptTemplate>, std::string> list_all();
    // None when no row has the id.
    std::expected<std::optional<PromptTemplate>, std::string> get_by_id(std::string_view id);
    // "快捷键 {shortcut} 已被占用" when another template has the same shortcut after normalisation.
    std::expected<PromptTemplate, std::string> create(CreateTemplateRequest request);
    // "模板 {id} 不存在"; "快捷键 {shortcut} 已被占用".
    std::expected<PromptTemplate, std::string> update(UpdateTemplateRequest request);
    // "模板 {id} 不存在".
    std::expected<void, std::string> delete_(std::string_view id);

    // Inserts the legacy entries, in order, only into an empty table (all or none).
    std::expected<void, std::string> migrate_from_json(const std::vector<settings::PromptTemplate> & legacy);
    // Inserts builtin_templates() into an empty table.
    std::expected<void, std::string> init_builtin_templates();

private:
    database::AppDatabase & db_;
    NowMs now_ms_;
};

}  // namespace quorvel::prompt_template
