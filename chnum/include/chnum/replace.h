#pragma once

#include <chnum/types.h>

#include <span>
#include <string>
#include <string_view>

namespace chnum {

// Rebuilds the text with every accepted candidate's replacement in place of its span. `accepted`
// must be non-overlapping and sorted by start (as resolve_overlaps returns it); empty spans are
// insertions.
std::string apply_replacements(std::string_view text, std::span<const Candidate> accepted);

}  // namespace chnum
