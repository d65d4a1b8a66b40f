#pragma once
// Simplified/traditional Chinese conversion over OpenCC, one process-wide converter per direction,
// built on first use. Never fails: without a converter the text comes back unchanged.
#include <string>
#include <string_view>

namespace quorvel::chinese_conversion {

enum class Direction { SimplifiedToTraditional = 0, TraditionalToSimplified = 1 };

// `label` names the direction in the warning logged when the converter cannot be built
// ("简转繁" / "繁转简").
std::string convert_or_original(std::string_view text, Direction direction, std::string_view label);

}  // namespace quorvel::chinese_conversion
