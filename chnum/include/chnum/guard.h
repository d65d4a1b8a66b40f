#pragma once
// Numeric fragments: maximal spoken-number runs (with their date and clock markers) that a
// replacement must cover whole or not at all, so that no rule rewrites half a number.

#include <chnum/token.h>
#include <chnum/types.h>

#include <cstddef>
#include <span>
#include <vector>

namespace chnum {

struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const ByteRange &, const ByteRange &) = default;
};

// Byte ranges in text order, never overlapping. 二零二四年三月五日, 三点二十分, 百分之五十 and
// 一百二十三 are one fragment each; 三分钟 gives 三 only; a weekday such as 周一 gives none.
std::vector<ByteRange> find_numeric_fragments(std::span<const Token> tokens);

// Removes, in place and keeping order, every candidate that overlaps a fragment without covering it
// whole. `fragments` must be as find_numeric_fragments returns them.
void remove_fragment_cutters(std::vector<Candidate> & candidates, std::span<const ByteRange> fragments);

}  // namespace chnum
