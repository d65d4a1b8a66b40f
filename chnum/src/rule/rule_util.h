#pragma once
// Helpers shared by the core rules.

#include <chnum/parser.h>
#include <chnum/types.h>

#include "../chars.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace chnum::detail {

// A candidate over the tokens [first, end), which must be non-empty.
template <class Rule>
Candidate make_candidate(const RuleContext & ctx, std::size_t first, std::size_t end, std::string text) {
    return Candidate{std::move(text), Rule::kId, ctx.tokens[first].start, ctx.tokens[end - 1].end, Rule::kPriority};
}

// The bytes of the tokens [first, end) as written.
inline std::string_view written(const RuleContext & ctx, std::size_t first, std::size_t end) {
    return ctx.text.substr(ctx.tokens[first].start, ctx.tokens[end - 1].end - ctx.tokens[first].start);
}

inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// The value of a full-number reading (its text is a plain decimal below 10^12).
inline std::int64_t value_of(const ParsedNumber & n) {
    std::int64_t v = 0;
    std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    return v;
}

inline std::optional<ParsedNumber> full_number_at(const RuleContext & ctx, std::size_t p) {
    return ctx.parser.parse_full_number_at(ctx.tokens, p);
}

// The 点 that ends the integer part of a decimal reading starting at `p` (after its own 负).
inline std::size_t point_after(const RuleContext & ctx, std::size_t p) {
    while (p < ctx.tokens.size() && ctx.tokens[p].ch != U'点') ++p;
    return p;
}

// Whether the integer part of the decimal that starts at `start` is an abbreviated number
// (一百二点五 is not 102.5).
inline bool integer_part_is_abbreviated(const RuleContext & ctx, std::size_t start) {
    const std::size_t p = at(ctx.tokens, start) == U'负' ? start + 1 : start;
    return ctx.parser.parse_abbr_number_range(ctx.tokens, p, point_after(ctx, p)).has_value();
}

}  // namespace chnum::detail
