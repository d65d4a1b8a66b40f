#pragma once
// Rows of `prompt_templates`, read and written on a connection the caller has locked.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "prompt_template/template_model.h"

namespace quorvel::prompt_template {

class PromptTemplateRepository {
public:
    // Every template, by sort_order then created_at (then id, so that equal times keep one order).
    static std::expected<std::vector<PromptTemplate>, std::string> find_all(database::Connection & db);
    static std::expected<std::optional<PromptTemplate>, std::string> find_by_id(database::Connection & db, std::string_view id);
    static std::expected<void, std::string> insert(database::Connection & db, const PromptTemplate & t);
    // False when no row has the template's id.
    static std::expected<bool, std::string> update(database::Connection & db, const PromptTemplate & t);
    static std::expected<bool, std::string> delete_by_id(database::Connection & db, std::string_view id);
    static std::expected<std::int64_t, std::string> count(database::Connection & db);
};

}  // namespace quorvel::prompt_template
