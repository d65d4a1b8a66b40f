#pragma once
// The process-wide Chinese numeral normaliser (the twelve core rules, default configuration).

#include <chnum/normalizer.h>

#include <string>
#include <string_view>

namespace quorvel::transcribe::chinese_number_converter {

// NORMALIZER: built on first use (callers arriving meanwhile wait), then shared read-only by every
// thread for the life of the process.
const chnum::ChineseNumberNormalizer & normalizer();

// Spoken Chinese numerals in `text` as digits (一百二十三 → 123, 下午三点二十 → 下午3:20).
// Never fails; text without numerals comes back unchanged.
inline std::string normalize(std::string_view text) { return normalizer().normalize(text); }

}  // namespace quorvel::transcribe::chinese_number_converter
