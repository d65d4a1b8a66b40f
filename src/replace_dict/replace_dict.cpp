/*
 * Connects the dictionary store to the file path, the background spawner and the text pass. A
 * refresh resolves the path, builds a repository for that one run and leaves loading, compiling
 * and publishing to the store. Replacement goes the other way: it reads a snapshot and never
 * touches the file.
 */
#include "replace_dict/replace_dict.h"

#include <exception>
#include <memory>

#include "logging/log.h"

namespace quorvel::replace_dict {

namespace {
const logging::Logger replace_dict_log{"quorvel_lib::replace_dict"};
}  // namespace

std::expected<std::size_t, std::string> refresh_runtime(ReplaceDictRuntimeStore & store, const PathResolver & resolve) {
    auto path = resolve(kDictFileName);
    if (!path) return std::unexpected(path.error());
    JsonReplaceDictRepository repo(*path);
    return store.refresh(repo);
}

void schedule_runtime_refresh(ReplaceDictRuntimeStore & store, PathResolver resolve, const Spawner & spawn,
                              std::string reason) {
    // `store` is captured by reference and must outlive the job, which may start after this
    // function has returned. The resolver and the reason are moved in, so the job owns them.
    spawn([&store, resolve = std::move(resolve), reason = std::move(reason)] {
        try {
            auto r = refresh_runtime(store, resolve);
            if (r)
                replace_dict_log.info("[替换词典] 运行态缓存已刷新(reason={})，共 {} 条规则", reason, *r);
            else
                replace_dict_log.warn("[替换词典] 后台刷新失败(reason={}): {}", reason, r.error());
        } catch (const std::exception & e) {
            replace_dict_log.warn("[替换词典] 后台刷新任务失败(reason={}): {}", reason, e.what());
        }
    });
}

ReplaceDictMatcher::Applied apply_text_replacements(const ReplaceDictMatcher & matcher, std::string_view text) {
    auto replaced = matcher.apply(text);
    return finalize_text_replacements(text, std::move(replaced.text), replaced.count);
}

ReplaceDictMatcher::Applied apply_text_replacements(const ReplaceDictRuntimeStore & store, std::string_view text) {
    // Holding the snapshot in a local keeps the matcher alive for the whole pass, even if a writer
    // publishes a new runtime meanwhile.
    const auto snap = store.snapshot();
    return apply_text_replacements(snap->standard_matcher, text);
}

}  // namespace quorvel::replace_dict
