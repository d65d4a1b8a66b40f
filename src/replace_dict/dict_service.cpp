/*
 * Cleans rules that were stored earlier, so that one bad entry does not cost the user the rest of
 * the dictionary. Where a save or an import refuses an invalid rule, this drops it and carries on.
 */
#include "replace_dict/dict_service.h"

#include "logging/log.h"
#include "text/utf8.h"

namespace quorvel::replace_dict {

namespace {
const logging::Logger dict_service_log{"quorvel_lib::replace_dict::dict_service"};
}

std::string normalize_line_endings(std::string_view text) {
    std::string out;
    // The output is never longer than the input, so one reservation is enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the LF of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc". The bound check
            // covers a CR at the very end.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

ReplaceDictConfig ReplaceDictService::build_effective_config(const ReplaceDictConfig & config) {
    ReplaceDictConfig out;
    std::size_t invalid = 0;
    std::size_t duplicates = 0;
    for (const auto & [key, value] : config.rules()) {
        const auto trimmed = text::trim(key);
        if (trimmed.empty()) {
            ++invalid;
            continue;
        }
        // Compared after trimming, so " a" and "a" count as the same key.
        if (out.contains(trimmed)) {
            ++duplicates;
            continue;
        }
        if (auto r = out.insert(std::string(trimmed), normalize_line_endings(value)); !r) {
            ++invalid;
            dict_service_log.warn("[替换词典] 加载时跳过非法规则: {}", r.error());
        }
    }
    if (invalid > 0 || duplicates > 0) dict_service_log.warn("[替换词典] 加载时跳过非法规则 {} 条、重复规则 {} 条", invalid, duplicates);
    return out;
}

}  // namespace quorvel::replace_dict
