/*
 * Turns numeral characters into decimal text. FullNumberState does the arithmetic for numbers with
 * units, and the full reading, the abbreviated reading and a longer integer part before 点 are
 * built on it; digit sequences and fractions map each character to a digit instead. The spans
 * returned are token indices, which have to be turned into byte offsets for a Candidate.
 */
#include <chnum/parser.h>

#include "chars.h"

#include <algorithm>

namespace chnum {

using detail::at;
using detail::is_numeral;
using detail::plain_digit;
using detail::unit_value;

namespace {

constexpr std::size_t kMaxChars = 32;  // no reading looks further than this past its start

// A digit of a number with units: plain digits and 两 (幺 is only read digit by digit).
int full_digit(char32_t c) { return c == U'两' ? 2 : plain_digit(c); }

// A fraction or octet digit: plain digits and 幺; 两 is not.
int fraction_digit(char32_t c) { return c == U'幺' ? 1 : plain_digit(c); }

}  // namespace

// A digit waits in pending, 十百千 multiply it into section, and 万 or 亿 multiply the section into
// total. For 三亿五千万, 亿 puts 300000000 in total, 千 makes section 5000, and 万 adds 5000 × 10000,
// giving 350000000. A rejected character changes only count, so value() still describes what was
// accepted before it.
bool FullNumberState::push(char32_t ch) {
    ++count;
    if (const int d = full_digit(ch); d >= 0) {
        // A pending 0 may be overwritten, which lets 零 act as a filler: in 一百零五 the 5 replaces it
        // and the value is 105.
        if (pending > 0) return false;  // a digit right after a non-zero digit
        pending = d;
        return true;
    }
    const std::int64_t u = unit_value(ch);
    if (u == 0) return false;
    if (u < 10000) {
        if (u >= last_small_unit) return false;
        std::int64_t multiplier = 0;
        if (pending > 0) multiplier = pending;
        else if (u == 10) multiplier = 1;  // 十 alone or after 零 means one ten
        else return false;
        section += multiplier * u;
        pending = -1;
        last_small_unit = u;
        has_unit = true;
        return true;
    }
    const std::int64_t head = section + (pending > 0 ? pending : 0);
    // A big unit needs something to multiply, so 万 alone is refused; in 三万亿 the 亿 is refused
    // because last_big_unit is already 10000.
    if (u >= last_big_unit || head == 0) return false;
    total += head * u;
    section = 0;
    pending = -1;
    // A new section starts, so 千 is allowed again: 三千万五千 is 30005000.
    last_small_unit = 10000;
    last_big_unit = u;
    has_unit = true;
    return true;
}

std::optional<ParsedNumber> ChineseNumberParser::parse_full_number_at_with_options(
    Tokens tokens, std::size_t start, FullNumberOptions options) const {
    if (start >= tokens.size()) return std::nullopt;
    std::size_t p = start;
    bool negative = false;
    if (tokens[p].ch == U'负') {
        if (!options.allow_negative_sign) return std::nullopt;
        negative = true;
        ++p;
    }
    FullNumberState state;
    std::int64_t value = 0;
    std::size_t end = 0;
    const std::size_t limit = std::min(tokens.size(), p + kMaxChars);
    for (std::size_t k = p; k < limit; ++k) {
        if (!state.push(tokens[k].ch)) break;
        // The last recorded prefix is the result, so characters accepted later but not recorded
        // are left out: 零五 yields 0 and ends after 零. With single characters disallowed, 十 gives
        // nothing and 十二 gives 12.
        const bool record = options.allow_single_char ? (state.count == 1 || state.has_unit)
                                                      : (state.has_unit && state.count >= 2);
        if (record) {
            value = state.value();
            end = k + 1;
        }
    }
    if (end == 0) return std::nullopt;
    std::string text = negative ? "-" : "";
    text += std::to_string(value);
    return ParsedNumber{std::move(text), start, end};
}

std::optional<std::int64_t> ChineseNumberParser::parse_abbr_number_range(Tokens tokens, std::size_t first,
                                                                         std::size_t end) const {
    if (!(first < end && end <= tokens.size())) return std::nullopt;
    const std::size_t len = end - first;
    if (len < 3 || len > kMaxChars) return std::nullopt;
    for (std::size_t k = first; k < end; ++k) {
        const char32_t c = tokens[k].ch;
        // After 零 the last digit is literal: 一百零五 is 105, not an abbreviation.
        if (c == U'〇' || c == U'零' || c == U'负') return std::nullopt;
    }
    const int d = full_digit(tokens[end - 1].ch);
    if (d < 1) return std::nullopt;
    FullNumberState state;
    for (std::size_t k = first; k + 1 < end; ++k)
        if (!state.push(tokens[k].ch)) return std::nullopt;
    if (state.count < 2 || !state.has_unit) return std::nullopt;
    // The trailing digit stands for the unit below the one before it.
    std::int64_t multiplier = 0;
    // 一百二 is 100 + 2 × 10 = 120 and 三万五 is 30000 + 5 × 1000 = 35000. After 十 the digit already
    // means ones, as in 二十五, which the full reading handles.
    switch (tokens[end - 2].ch) {
    case U'万': multiplier = 1000; break;
    case U'千': multiplier = 100; break;
    case U'百': multiplier = 10; break;
    default: return std::nullopt;
    }
    return state.value() + d * multiplier;
}

std::optional<ParsedNumber> ChineseNumberParser::parse_abbr_number_at(Tokens tokens, std::size_t start) const {
    std::size_t count = 0;
    while (count < kMaxChars && start + count < tokens.size() && is_numeral(tokens[start + count].ch)) ++count;
    // Shortens the run from its end until a prefix fits. From 一百二十 this returns 120 for 一百二 alone;
    // a candidate over just those characters cuts the fragment 一百二十, so remove_fragment_cutters
    // drops it.
    for (std::size_t end = start + count; end >= start + 3; --end) {
        if (auto v = parse_abbr_number_range(tokens, start, end)) return ParsedNumber{std::to_string(*v), start, end};
    }
    return std::nullopt;
}

std::optional<ParsedNumber> ChineseNumberParser::parse_digit_sequence_at(Tokens tokens, std::size_t start,
                                                                         std::size_t min_len,
                                                                         bool allow_liang) const {
    std::string digits;
    std::size_t k = start;
    for (; k < tokens.size(); ++k) {
        const char32_t c = tokens[k].ch;
        const int d = detail::sequence_digit(c);
        if (d < 0) break;
        // A disallowed 两 rejects the whole run instead of ending it, so 二零两四 does not yield 20.
        if (c == U'两' && !allow_liang) return std::nullopt;
        digits.push_back(static_cast<char>('0' + d));
    }
    if (digits.empty() || digits.size() < min_len) return std::nullopt;
    return ParsedNumber{std::move(digits), start, k};
}

std::optional<ParsedNumber> ChineseNumberParser::parse_decimal_at(Tokens tokens, std::size_t start,
                                                                  DecimalOptions options) const {
    const std::size_t n = tokens.size();
    if (start >= n) return std::nullopt;
    const bool negative = tokens[start].ch == U'负';
    const std::size_t p = negative ? start + 1 : start;
    if (p >= n) return std::nullopt;

    std::int64_t integer = 0;
    std::size_t point = p;
    if (tokens[p].ch == U'点') {
        if (!options.allow_leading_point) return std::nullopt;
    } else {
        // Numeral characters up to the point: at most 32 of them, the point within 33.
        std::size_t k = p;
        while (k < n && tokens[k].ch != U'点') {
            if (k - p >= kMaxChars || !is_numeral(tokens[k].ch)) return std::nullopt;
            ++k;
        }
        if (k >= n) return std::nullopt;
        point = k;
        // A lone digit would fail the has_unit test below, so 三点一四 takes its 3 here.
        if (point - p == 1) {
            const char32_t c = tokens[p].ch;
            if (const int d = full_digit(c); d >= 0) integer = d;
            else if (c == U'十') integer = 10;
            else return std::nullopt;  // 百 千 万 亿 alone
        } else {
            FullNumberState state;
            for (std::size_t j = p; j < point; ++j)
                if (!state.push(tokens[j].ch)) return std::nullopt;
            if (!state.has_unit) return std::nullopt;  // 二零点五 is no decimal
            integer = state.value();
        }
    }

    // The sign is kept as text because an integer part of 0 cannot carry it, as in 负零点五.
    std::string text = negative ? "-" : "";
    text += std::to_string(integer);
    text.push_back('.');
    std::size_t end = point + 1;
    for (; end < n; ++end) {
        // Units end the fraction, so 三点五万 gives 3.5 with end at 万, and the unit is left to the
        // caller.
        const int d = fraction_digit(tokens[end].ch);
        if (d < 0) break;
        text.push_back(static_cast<char>('0' + d));
    }
    const std::size_t fraction_len = end - (point + 1);
    if (fraction_len == 0) return std::nullopt;
    if (fraction_len == 1 && at(tokens, end) == U'滴') return std::nullopt;  // 一点一滴 is an idiom
    // The guard counts 分 after 点 as part of the fragment, so a candidate covering only 九点五 in 九点五分
    // would be dropped; taking 分 in makes it cover the whole.
    if (options.absorb_fen && at(tokens, end) == U'分') {
        text += "分";
        ++end;
    }
    return ParsedNumber{std::move(text), start, end};
}

}  // namespace chnum
