#pragma once
// The compiled dictionary that transcription reads, and the store that is its only writer.
// Writers (save, import, refresh) serialise on one lock and run clean → compile → save → publish;
// readers take a snapshot and never wait for a writer.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "replace_dict/dict_matcher.h"
#include "replace_dict/dict_model.h"
#include "replace_dict/dict_repository.h"

namespace quorvel::replace_dict {

struct ReplaceDictRuntime {
    ReplaceDictMatcher standard_matcher;
    ReplaceDictMatcher traditional_matcher;
    std::size_t rule_count = 0;

    static std::expected<ReplaceDictRuntime, std::string> compile(const ReplaceDictConfig & config);
};

struct ReplaceDictImportOutcome {
    ReplaceDictConfig config;
    std::size_t imported_count = 0;
    std::size_t skipped_duplicate_count = 0;
};

struct ReplaceDictImportError {
    enum class Kind { Load, InvalidRule, Save };
    Kind kind;
    std::string text;
};

// The five rules written when no dictionary has been stored yet.
ReplaceDictConfig default_replace_dict();

class ReplaceDictRuntimeStore {
public:
    ReplaceDictRuntimeStore();

    std::shared_ptr<const ReplaceDictRuntime> snapshot() const;
    void publish(std::shared_ptr<const ReplaceDictRuntime> runtime);

    std::expected<ReplaceDictConfig, std::string> save_config(ReplaceDictRepository & repo, const JsonRuleList & payload);
    std::expected<ReplaceDictImportOutcome, ReplaceDictImportError> import_config(ReplaceDictRepository & repo,
                                                                                 const JsonRuleList & import_map);
    // The rule count now in force.
    std::expected<std::size_t, std::string> refresh(ReplaceDictRepository & repo);

private:
    std::mutex write_lock_;  // guards no data: serialises whole writer runs, file access included
    mutable std::mutex current_mu_;
    std::shared_ptr<const ReplaceDictRuntime> current_;
};

}  // namespace quorvel::replace_dict
