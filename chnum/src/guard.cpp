#include <chnum/guard.h>

#include "chars.h"

#include <algorithm>

namespace chnum {

namespace {

bool is_fragment_numeral(char32_t c) {
    return detail::is_numeral(c) || c == U'幺' || c == U'几' || c == U'负';
}

// 一 … 六 right after 周, 礼拜 or 星期 names a weekday, not a number.
bool is_weekday(std::span<const Token> tokens, std::size_t p) {
    const char32_t c = tokens[p].ch;
    if (c != U'一' && c != U'二' && c != U'三' && c != U'四' && c != U'五' && c != U'六') return false;
    if (p >= 1 && tokens[p - 1].ch == U'周') return true;
    if (p >= 2) {
        const char32_t a = tokens[p - 2].ch;
        const char32_t b = tokens[p - 1].ch;
        return (a == U'礼' && b == U'拜') || (a == U'星' && b == U'期');
    }
    return false;
}

}  // namespace

std::vector<ByteRange> find_numeric_fragments(std::span<const Token> tokens) {
    std::vector<ByteRange> fragments;
    const std::size_t n = tokens.size();
    std::size_t p = 0;
    while (p < n) {
        if (!is_fragment_numeral(tokens[p].ch) || is_weekday(tokens, p)) {
            ++p;
            continue;
        }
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
            if (it->start < c.start || it->end > c.end) return true;
        }
        return false;
    });
}

}  // namespace chnum
