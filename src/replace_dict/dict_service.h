#pragma once
#include <string>
#include <string_view>

#include "replace_dict/dict_model.h"

namespace quorvel::replace_dict {

// CR LF and lone CR become LF.
std::string normalize_line_endings(std::string_view text);

struct ReplaceDictService {
    // Trims keys, drops empty, duplicate (first wins) and over-long rules with a Warn; never fails.
    static ReplaceDictConfig build_effective_config(const ReplaceDictConfig & config);
};

}  // namespace quorvel::replace_dict
