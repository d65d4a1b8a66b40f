/*
 * Maps `prompt_templates` rows to template objects and back, with one prepared statement per call.
 * Reading and inserting share one column list, so both depend on its order; the update names its
 * columns itself. Nothing here opens a transaction or checks a rule such as shortcut uniqueness:
 * that is the caller's part, on the same connection. Errors from preparing or running a statement
 * are passed up unchanged.
 */
#include "prompt_template/template_repository.h"

namespace quorvel::prompt_template {

namespace {

// The order is a contract: `read_row` reads by position from 0 and `insert` binds from 1. So
// `timeout_ms` is column 6 when read and parameter 7 when inserted, and a new column has to be
// added in all three places.
constexpr std::string_view kColumns =
    "id, name, content, shortcut, provider_id, model_id, timeout_ms, is_builtin, sort_order, created_at, updated_at";

PromptTemplate read_row(const database::Statement & s) {
    PromptTemplate t;
    t.id = s.text(0);
    t.name = s.text(1);
    t.content = s.text(2);
    t.shortcut = s.optional_text(3);
    t.provider_id = s.optional_text(4);
    t.model_id = s.optional_text(5);
    // A negative stored value becomes 0; cast directly, -1 would turn into 18446744073709551615
    // ms.
    t.timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.int64(6)));
    t.is_builtin = s.int64(7) != 0;
    t.sort_order = s.int64(8);
    t.created_at = s.int64(9);
    t.updated_at = s.int64(10);
    return t;
}

}  // namespace

std::expected<std::vector<PromptTemplate>, std::string> PromptTemplateRepository::find_all(database::Connection & db) {
    // `created_at` is in seconds, so templates made close together can tie; `rowid` then fixes
    // their order.
    auto s = db.prepare(std::string("SELECT ") + std::string(kColumns) +
                        " FROM prompt_templates ORDER BY sort_order ASC, created_at ASC, rowid ASC");
    if (!s) return std::unexpected(s.error());
    std::vector<PromptTemplate> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out.push_back(read_row(*s));
    }
}

std::expected<std::optional<PromptTemplate>, std::string> PromptTemplateRepository::find_by_id(database::Connection & db,
                                                                                            std::string_view id) {
    auto s = db.prepare(std::string("SELECT ") + std::string(kColumns) + " FROM prompt_templates WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<PromptTemplate>{};
    return read_row(*s);
}

std::expected<void, std::string> PromptTemplateRepository::insert(database::Connection & db, const PromptTemplate & t) {
    auto s = db.prepare(std::string("INSERT INTO prompt_templates (") + std::string(kColumns) +
                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, t.id)
        .bind(2, t.name)
        .bind(3, t.content)
        .bind(4, t.shortcut)
        .bind(5, t.provider_id)
        .bind(6, t.model_id)
        .bind(7, static_cast<std::int64_t>(t.timeout_ms))
        .bind(8, std::int64_t{t.is_builtin ? 1 : 0})
        .bind(9, t.sort_order)
        .bind(10, t.created_at)
        .bind(11, t.updated_at);
    return s->run();
}

std::expected<bool, std::string> PromptTemplateRepository::update(database::Connection & db, const PromptTemplate & t) {
    // `is_builtin`, `sort_order` and `created_at` are not in the list, so an update leaves them as
    // stored, whatever `t` holds.
    auto s = db.prepare(
        "UPDATE prompt_templates SET name = ?2, content = ?3, shortcut = ?4, provider_id = ?5, model_id = ?6,"
        " timeout_ms = ?7, updated_at = ?8 WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, t.id)
        .bind(2, t.name)
        .bind(3, t.content)
        .bind(4, t.shortcut)
        .bind(5, t.provider_id)
        .bind(6, t.model_id)
        .bind(7, static_cast<std::int64_t>(t.timeout_ms))
        .bind(8, t.updated_at);
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    // SQLite counts a matched row even when its values stay the same, so 0 means that no row has
    // the id.
    return db.changes() > 0;
}

std::expected<bool, std::string> PromptTemplateRepository::delete_by_id(database::Connection & db, std::string_view id) {
    auto s = db.prepare("DELETE FROM prompt_templates WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    return db.changes() > 0;
}

std::expected<std::int64_t, std::string> PromptTemplateRepository::count(database::Connection & db) {
    auto s = db.prepare("SELECT COUNT(*) FROM prompt_templates");
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    // `COUNT(*)` gives one row even for an empty table, so the row flag needs no test.
    return s->int64(0);
}

}  // namespace quorvel::prompt_template
