/*
 * Finds the stretches of text that hold one spoken number, date or clock time, and drops
 * candidates that would rewrite part of one. A single left-to-right scan builds the ranges, and
 * the filter relies on their being sorted and disjoint. normalize runs both steps between the
 * rules and the resolver.
 */
#include <chnum/guard.h>

#include "chars.h"

#include <algorithm>

namespace chnum {

using detail::is_fragment_numeral;
using detail::is_weekday;

std::vector<ByteRange> find_numeric_fragments(std::span<const Token> tokens) {
    std::vector<ByteRange> fragments;
    const std::size_t n = tokens.size();
    std::size_t p = 0;
    while (p < n) {
        if (!is_fragment_numeral(tokens[p].ch) || is_weekday(tokens, p)) {
            ++p;
            continue;
        }
        // Both flags last for one fragment and decide whether a later marker belongs to it: in
        // 三点二十分 the 点 sets time_seen, so 分 is taken, while in 三分钟 nothing has set it and the
        // fragment ends after 三.
        bool time_seen = false;
        bool date_seen = false;
        std::size_t q = p;
        for (; q < n; ++q) {
            const char32_t c = tokens[q].ch;
            const char32_t next = detail::at(tokens, q + 1);
            bool take = false;
            if (is_fragment_numeral(c) || c == U'之' || c == U'半') {
                take = true;
            } else if (c == U'时' || c == U'点') {
                take = true;
                time_seen = true;
            } else if (c == U'分') {
                take = next == U'之' || time_seen;
            } else if (c == U'秒') {
                take = time_seen;
            } else if (c == U'年') {
                // 年 needs a numeral after it, so 二零二四年 with nothing following ends before 年.
                take = is_fragment_numeral(next);
                date_seen = date_seen || take;
            } else if (c == U'月') {
                take = date_seen || is_fragment_numeral(next);
                date_seen = true;
            } else if (c == U'号' || c == U'日') {
                take = date_seen;
            }
            if (!take) break;
        }
        // q > p: the first character is a numeral and always taken.
        fragments.push_back({tokens[p].start, tokens[q - 1].end});
        p = q;
    }
    return fragments;
}

void remove_fragment_cutters(std::vector<Candidate> & candidates, std::span<const ByteRange> fragments) {
    if (fragments.empty()) return;
    std::erase_if(candidates, [&](const Candidate & c) {
        // Fragments are sorted and disjoint, so their ends are sorted too: the first one that could
        // overlap is the first ending after the candidate's start.
        auto it = std::upper_bound(fragments.begin(), fragments.end(), c.start,
                                   [](std::size_t s, const ByteRange & f) { return s < f.end; });
        for (; it != fragments.end() && it->start < c.end; ++it) {
            // In 三点二十分 the fragment is bytes 0 to 15, so a candidate for 二十 at 6 to 12 is removed
            // because 0 < 6.
            if (it->start < c.start || it->end > c.end) return true;
        }
        return false;
    });
}

}  // namespace chnum
