/*
 * Keeps the rules for templates on top of the repository: shortcuts are normalised and unique, ids
 * are generated, times are stored in seconds and an empty table gets its first rows. Each service
 * method does its work inside a single `with_connection` call, so a check and the write that
 * relies on it use the same connection. Migration and built-in installation both act only on an
 * empty table, so migration has to run first; otherwise the built-ins would make it skip the
 * legacy templates. Their inserts are grouped in a transaction, while create, update and delete
 * each write one row.
 */
#include "prompt_template/template_service.h"

#include <array>

#include <fmt/format.h>

#include "hotkey/hotkey_binding.h"
#include "logging/log.h"
#include "logging/peer_text.h"
#include "prompt_template/template_repository.h"

namespace quorvel::prompt_template {

namespace {

const logging::Logger log{"quorvel_lib::prompt_template::service"};

using database::Connection;

// The stored form: the canonical text when the shortcut normalises.
std::optional<std::string> normalised(const std::optional<std::string> & shortcut) {
    if (!shortcut) return std::nullopt;
    auto n = hotkey::normalize_hotkey_string(*shortcut);
    // Text that does not normalise is kept as it is, so this reports no error and such shortcuts
    // still compare equal to themselves.
    return n ? *n : *shortcut;
}

// Whether a template other than `except_id` already holds `shortcut` (both compared normalised).
std::expected<bool, std::string> shortcut_taken(Connection & db, const std::string & shortcut, std::string_view except_id) {
    // Compares in code and not in SQL, because a stored text may not be in normalised form. The
    // caller must pass `shortcut` already normalised, or an equal one could be missed.
    auto all = PromptTemplateRepository::find_all(db);
    if (!all) return std::unexpected(all.error());
    for (const auto & t : *all)
        if (t.id != except_id && t.shortcut && normalised(t.shortcut) == shortcut) return true;
    return false;
}

// Runs `body` in one transaction; rolled back when it fails.
std::expected<void, std::string> in_transaction(Connection & db, const std::function<std::expected<void, std::string>()> & body) {
    // `IMMEDIATE` takes the write lock at the start, so a busy database fails here, before the
    // body has done any work.
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return r;
    auto r = body();
    if (r) r = db.exec("COMMIT");
    // Also reached when the commit itself fails. The rollback's own result is dropped so that `r`
    // keeps the first error.
    if (!r) (void)db.exec("ROLLBACK");
    return r;
}

}  // namespace

// Exact match against five fixed ids; the migration uses the answer to set `is_builtin`.
bool is_legacy_builtin_id(std::string_view id) {
    constexpr std::array<std::string_view, 5> kIds = {"default", "prompt_1762443033628", "prompt_1762443033627",
                                                      "prompt_1762443052557", "prompt_1762443052558"};
    for (auto k : kIds)
        if (k == id) return true;
    return false;
}

// `now` is in seconds, as stored, and both times of every entry get it. `order` follows the
// sequence of the entries, giving 0 to 3 for the four of them.
std::vector<PromptTemplate> builtin_templates(std::int64_t now) {
    struct Entry {
        const char * id;
        const char * name;
        const char * content;
    };
    static constexpr Entry kEntries[] = {
        {"default", "纠错模式",
         "你负责校对语音识别得到的文字。请找出并改正同音字、近音字和识别错误造成的错别字；"
         "说话人中途改口时（例如“不对”“算了”“改成”“我是说”之后的内容），只保留他最终想表达的意思。"
         "不要改变原意，不要扩写或删减内容，句子结构和长度尽量保持原样，只在必要处补充标点。"
         "直接输出改好的文字，不要任何解释。"},
        {"builtin_polish", "书面润色",
         "请把下面这段口述内容整理成通顺、简洁的书面语：去掉口头禅、重复和语气词，理顺语序，"
         "保留全部事实、数字和专有名词，不添加原文没有的信息。只输出整理后的文字。"},
        {"builtin_translate", "中英互译",
         "你是一名翻译。输入是中文时译成自然地道的英文，输入是英文时译成自然流畅的中文；"
         "意思准确，语气贴近原文，不要逐字硬译。只输出译文，不要解释。"},
        {"builtin_points", "要点整理",
         "请把下面的口述内容整理成条理清楚的要点列表：每条一行，以“- ”开头，先写结论再写细节，"
         "合并重复的内容，保留关键的数字、时间和人名。只输出列表。"},
    };
    std::vector<PromptTemplate> out;
    std::int64_t order = 0;
    for (const auto & e : kEntries) {
        PromptTemplate t;
        t.id = e.id;
        t.name = e.name;
        t.content = e.content;
        t.timeout_ms = kDefaultTimeoutMs;
        t.is_builtin = true;
        t.sort_order = order++;
        t.created_at = now;
        t.updated_at = now;
        out.push_back(std::move(t));
    }
    return out;
}

// An empty `now_ms` falls back to the system clock. A given one must return milliseconds too,
// since the methods below divide by 1000 to get the stored seconds.
PromptTemplateService::PromptTemplateService(database::AppDatabase & db, NowMs now_ms)
    : db_(db), now_ms_(now_ms ? std::move(now_ms) : NowMs([] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      })) {}

std::expected<std::vector<PromptTemplate>, std::string> PromptTemplateService::list_all() {
    return db_.with_connection([](Connection & db) { return PromptTemplateRepository::find_all(db); });
}

std::expected<std::optional<PromptTemplate>, std::string> PromptTemplateService::get_by_id(std::string_view id) {
    return db_.with_connection([id](Connection & db) { return PromptTemplateRepository::find_by_id(db, id); });
}

std::expected<PromptTemplate, std::string> PromptTemplateService::create(CreateTemplateRequest request) {
    return db_.with_connection([&](Connection & db) -> std::expected<PromptTemplate, std::string> {
        PromptTemplate t;
        t.shortcut = normalised(request.shortcut);
        if (t.shortcut) {
            auto taken = shortcut_taken(db, *t.shortcut, {});
            if (!taken) return std::unexpected(taken.error());
            if (*taken) return std::unexpected(fmt::format("快捷键 {} 已被占用", *t.shortcut));
        }
        // Two templates made in the same millisecond would share an id: take the next free one.
        const auto now = now_ms_();
        // Only the id moves on; the times keep the real clock value. With now = 1700000000123 and
        // `prompt_1700000000123` present, the id becomes `prompt_1700000000124` if that is free,
        // and both times are 1700000000.
        auto ms = now;
        for (;; ++ms) {
            auto existing = PromptTemplateRepository::find_by_id(db, fmt::format("prompt_{}", ms));
            if (!existing) return std::unexpected(existing.error());
            if (!*existing) break;
        }
        t.id = fmt::format("prompt_{}", ms);
        t.name = std::move(request.name);
        t.content = std::move(request.content);
        t.provider_id = std::move(request.provider_id);
        t.model_id = std::move(request.model_id);
        t.timeout_ms = request.timeout_ms;
        t.is_builtin = false;
        // Templates created here all get 0 and are ordered among themselves by creation time. Next
        // to older built-ins numbered 0 to 3, a new one lands after the first and before the
        // second.
        t.sort_order = 0;
        t.created_at = t.updated_at = now / 1000;
        if (auto r = PromptTemplateRepository::insert(db, t); !r) return std::unexpected(r.error());
        log.info("[模板服务] 创建模板: id={}, name={}", logging::peer_text(t.id), logging::peer_text(t.name));
        return t;
    });
}

std::expected<PromptTemplate, std::string> PromptTemplateService::update(UpdateTemplateRequest request) {
    return db_.with_connection([&](Connection & db) -> std::expected<PromptTemplate, std::string> {
        auto found = PromptTemplateRepository::find_by_id(db, request.id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(fmt::format("模板 {} 不存在", request.id));
        // Starting from the stored row keeps its id, `is_builtin`, `sort_order` and `created_at`
        // in the returned template.
        PromptTemplate t = std::move(**found);
        auto shortcut = normalised(request.shortcut);
        if (shortcut) {
            auto taken = shortcut_taken(db, *shortcut, t.id);
            if (!taken) return std::unexpected(taken.error());
            if (*taken) return std::unexpected(fmt::format("快捷键 {} 已被占用", *shortcut));
        }
        // The fields are replaced, not merged: a shortcut, provider or model missing from the
        // request clears the stored value, and a missing time limit arrives as the default.
        t.name = std::move(request.name);
        t.content = std::move(request.content);
        t.shortcut = std::move(shortcut);
        t.provider_id = std::move(request.provider_id);
        t.model_id = std::move(request.model_id);
        t.timeout_ms = request.timeout_ms;
        t.updated_at = now_ms_() / 1000;
        auto changed = PromptTemplateRepository::update(db, t);
        if (!changed) return std::unexpected(changed.error());
        if (!*changed) return std::unexpected(fmt::format("模板 {} 不存在", t.id));
        log.info("[模板服务] 更新模板: id={}, name={}", logging::peer_text(t.id), logging::peer_text(t.name));
        return t;
    });
}

std::expected<void, std::string> PromptTemplateService::delete_(std::string_view id) {
    return db_.with_connection([id](Connection & db) -> std::expected<void, std::string> {
        // Built-in templates are deleted like the others. When the last row goes, the next
        // `init_builtin_templates` finds an empty table and installs the built-ins again.
        auto removed = PromptTemplateRepository::delete_by_id(db, id);
        if (!removed) return std::unexpected(removed.error());
        if (!*removed) return std::unexpected(fmt::format("模板 {} 不存在", id));
        log.info("[模板服务] 删除模板: id={}", logging::peer_text(id));
        return {};
    });
}

std::expected<void, std::string> PromptTemplateService::migrate_from_json(const std::vector<settings::PromptTemplate> & legacy) {
    return db_.with_connection([&](Connection & db) -> std::expected<void, std::string> {
        auto count = PromptTemplateRepository::count(db);
        if (!count) return std::unexpected(count.error());
        // Any row at all stops the import, so repeating the call after a successful one adds
        // nothing.
        if (*count > 0) {
            log.info("[模板服务] 已有模板数据，跳过迁移");
            return {};
        }
        const auto now = now_ms_() / 1000;
        // All or nothing: a partial import would leave rows behind, and the next call would then
        // skip the rest.
        return in_transaction(db, [&]() -> std::expected<void, std::string> {
            std::int64_t order = 0;
            for (const auto & p : legacy) {
                // Shortcut, provider and model stay unset for migrated templates.
                PromptTemplate t;
                t.id = p.id;
                t.name = p.name;
                t.content = p.content;
                t.timeout_ms = kDefaultTimeoutMs;
                t.is_builtin = is_legacy_builtin_id(p.id);
                t.sort_order = order++;
                t.created_at = t.updated_at = now;
                if (auto r = PromptTemplateRepository::insert(db, t); !r) return r;
                log.info("[模板服务] 迁移模板: {} (builtin={})", logging::peer_text(t.name), t.is_builtin);
            }
            return {};
        });
    });
}

std::expected<void, std::string> PromptTemplateService::init_builtin_templates() {
    return db_.with_connection([&](Connection & db) -> std::expected<void, std::string> {
        auto count = PromptTemplateRepository::count(db);
        if (!count) return std::unexpected(count.error());
        if (*count > 0) return {};
        const auto templates = builtin_templates(now_ms_() / 1000);
        auto r = in_transaction(db, [&]() -> std::expected<void, std::string> {
            for (const auto & t : templates)
                if (auto w = PromptTemplateRepository::insert(db, t); !w) return w;
            return {};
        });
        // `r` covers the commit too, so the log line appears only when the rows are stored.
        if (r) log.info("[模板服务] 已安装 {} 个内置模板", templates.size());
        return r;
    });
}

}  // namespace quorvel::prompt_template
