/*
 * Turns replacement rules into a pair of matchers and swaps them in as the dictionary that readers
 * see. Rules come from a payload, from an import merged into the stored rules, or from the
 * repository alone. In each case a new immutable runtime is published only after every earlier
 * step has succeeded, so a failure leaves the current one in force. A writer run holds the writer
 * lock from start to end and takes the inner lock, which covers just the pointer, second.
 */
#include "replace_dict/dict_runtime.h"

#include "logging/log.h"
#include "replace_dict/dict_service.h"
#include "text/utf8.h"

namespace quorvel::replace_dict {
namespace {

const logging::Logger runtime_log{"quorvel_lib::replace_dict::dict_runtime"};
// Carries the same logger name as the service's own logger, so the cleaning message of
// `save_config` appears beside the service's messages.
const logging::Logger service_log{"quorvel_lib::replace_dict::dict_service"};

std::expected<std::shared_ptr<const ReplaceDictRuntime>, std::string> compile_shared(const ReplaceDictConfig & c) {
    auto rt = ReplaceDictRuntime::compile(c);
    if (!rt) return std::unexpected(rt.error());
    return std::make_shared<const ReplaceDictRuntime>(std::move(*rt));
}

}  // namespace

// Both matchers are built from the same config, so they cannot drift apart. The first failure ends
// the build, and no half-built runtime gets out.
std::expected<ReplaceDictRuntime, std::string> ReplaceDictRuntime::compile(const ReplaceDictConfig & config) {
    auto standard = ReplaceDictMatcher::standard(config);
    if (!standard) return std::unexpected(standard.error());
    auto traditional = ReplaceDictMatcher::traditional_compatible(config);
    if (!traditional) return std::unexpected(traditional.error());
    return ReplaceDictRuntime{std::move(*standard), std::move(*traditional), config.size()};
}

ReplaceDictConfig default_replace_dict() {
    ReplaceDictConfig c;
    (void)c.insert("回车", "\n");
    (void)c.insert("f二", "F2");
    (void)c.insert("洗衣机", "袭击");
    (void)c.insert("我的邮箱", "me@example.com");
    (void)c.insert("翻译提示词", "请遵守“信达雅”的原则，将以下内容翻译成中文，保留原有格式，保留原意，同时做到不重不漏：");
    return c;
}

// Starts with an empty runtime instead of a null pointer, because readers dereference the snapshot
// without a check.
ReplaceDictRuntimeStore::ReplaceDictRuntimeStore() : current_(std::make_shared<const ReplaceDictRuntime>()) {}

// The lock covers only the copy of the pointer. The copy shares ownership, so a reader can go on
// with its dictionary after a later publish has replaced it.
std::shared_ptr<const ReplaceDictRuntime> ReplaceDictRuntimeStore::snapshot() const {
    std::lock_guard lock(current_mu_);
    return current_;
}

// `runtime` must not be null. This takes only `current_mu_`: the writers below call it while
// holding `write_lock_`, which is not recursive, so locking that here would deadlock them.
void ReplaceDictRuntimeStore::publish(std::shared_ptr<const ReplaceDictRuntime> runtime) {
    std::shared_ptr<const ReplaceDictRuntime> previous;
    {
        std::lock_guard lock(current_mu_);
        previous = std::exchange(current_, std::move(runtime));
    }
    // `previous` is freed here, outside the lock, unless a reader still holds it.
}

std::expected<ReplaceDictConfig, std::string> ReplaceDictRuntimeStore::save_config(ReplaceDictRepository & repo,
                                                                                   const JsonRuleList & payload) {
    std::lock_guard writer(write_lock_);
    ReplaceDictConfig config;
    std::string errors;
    // Blank keys are skipped, while refused rules are collected so that the caller gets all their
    // messages at once, joined by "; ". One refused rule is enough to stop the whole save.
    for (const auto & [key, value] : payload) {
        const auto trimmed = text::trim(key);
        if (trimmed.empty()) continue;
        if (auto r = config.insert(std::string(trimmed), normalize_line_endings(value_text(value))); !r) {
            if (!errors.empty()) errors += "; ";
            errors += r.error();
        }
    }
    if (!errors.empty()) return std::unexpected(errors);
    service_log.info("[替换词典] 数据清洗完成，有效条目: {} 条", config.size());

    // Compiling comes before saving so that rules the matchers reject never replace the stored
    // dictionary. Publishing comes last, so a failed save leaves readers on the old rules.
    auto runtime = compile_shared(config);
    if (!runtime) return std::unexpected(runtime.error());
    if (auto saved = repo.save(config); !saved) return std::unexpected(saved.error());
    publish(std::move(*runtime));
    return config;
}

std::expected<ReplaceDictImportOutcome, ReplaceDictImportError> ReplaceDictRuntimeStore::import_config(
    ReplaceDictRepository & repo, const JsonRuleList & import_map) {
    using Kind = ReplaceDictImportError::Kind;
    std::lock_guard writer(write_lock_);
    auto stored = repo.load();
    // A failed load must end the import: going on from an empty config would overwrite the stored
    // rules with the imported ones alone.
    if (!stored) return std::unexpected(ReplaceDictImportError{Kind::Load, stored.error()});

    ReplaceDictImportOutcome out;
    out.config = stored->has_value() ? ReplaceDictService::build_effective_config(**stored) : ReplaceDictConfig{};
    for (const auto & [key, value] : import_map) {
        const auto trimmed = text::trim(key);
        if (trimmed.empty()) continue;
        // The check runs against the merged config as it grows, so a key repeated within the
        // import is skipped too. With "a" stored, importing " a ", "b" and "" gives one skipped,
        // one imported, and the blank key in neither count.
        if (out.config.contains(trimmed)) {
            ++out.skipped_duplicate_count;  // an import never overwrites an existing rule
            continue;
        }
        if (auto r = out.config.insert(std::string(trimmed), normalize_line_endings(value_text(value))); !r)
            return std::unexpected(ReplaceDictImportError{Kind::InvalidRule, r.error()});
        ++out.imported_count;
    }
    auto runtime = compile_shared(out.config);
    // A compile failure is reported under `Kind::Save` as well; only the text tells the two apart.
    if (!runtime) return std::unexpected(ReplaceDictImportError{Kind::Save, runtime.error()});
    if (auto saved = repo.save(out.config); !saved) return std::unexpected(ReplaceDictImportError{Kind::Save, saved.error()});
    publish(std::move(*runtime));
    return out;
}

std::expected<std::size_t, std::string> ReplaceDictRuntimeStore::refresh(ReplaceDictRepository & repo) {
    std::lock_guard writer(write_lock_);
    auto stored = repo.load();
    if (!stored) return std::unexpected(stored.error());
    if (stored->has_value()) {
        // The stored rules are cleaned in memory only; this branch does not write them back.
        auto runtime = compile_shared(ReplaceDictService::build_effective_config(**stored));
        if (!runtime) return std::unexpected(runtime.error());
        // Read before the publish below, because the move leaves `*runtime` null.
        const auto count = (*runtime)->rule_count;
        publish(std::move(*runtime));
        return count;
    }

    runtime_log.info("[替换词典] 尚未持久化配置，创建默认规则");
    const auto defaults = default_replace_dict();
    auto runtime = compile_shared(ReplaceDictService::build_effective_config(defaults));
    if (!runtime) return std::unexpected(runtime.error());
    if (auto saved = repo.save(defaults); !saved) return std::unexpected(saved.error());
    runtime_log.info("[替换词典] 已写入默认规则，共 {} 条", defaults.size());
    const auto count = (*runtime)->rule_count;
    publish(std::move(*runtime));
    return count;
}

}  // namespace quorvel::replace_dict
