#pragma once
// Readings of Chinese numerals from a token list. Positions and spans are token (character)
// indices, half-open; every operation is a pure function of the tokens and gives no result for
// input it cannot read.

#include <chnum/token.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace chnum {

struct ParsedNumber {
    std::string text;       // the value in decimal, or the digits read
    std::size_t start = 0;  // first token read
    std::size_t end = 0;    // one past the last token read
};

// Accumulates a number written with units (一百零五, 三亿五千万). Units must fall within a
// section (十百千 strictly decreasing) and big units must decrease (亿 before 万), so values stay
// below 10^12 and fit a 64-bit integer.
struct FullNumberState {
    int pending = -1;  // digit not yet multiplied; -1 when none
    std::int64_t total = 0;
    std::int64_t section = 0;
    std::int64_t last_small_unit = 10000;
    std::int64_t last_big_unit = INT64_MAX;
    std::size_t count = 0;  // characters pushed, accepted or not
    bool has_unit = false;

    // Whether `ch` continues the number; always counts the character.
    bool push(char32_t ch);
    std::int64_t value() const { return total + section + (pending > 0 ? pending : 0); }
};

struct FullNumberOptions {
    bool allow_single_char = true;     // a lone digit or 十 forms a number
    bool allow_negative_sign = false;  // a leading 负 reads as a minus sign
};

struct DecimalOptions {
    bool allow_leading_point = false;  // 点五 reads as 0.5
    bool absorb_fen = false;           // 九点五分 reads as "9.5分"
};

class ChineseNumberParser {
  public:
    using Tokens = std::span<const Token>;

    // The longest prefix from `start` (at most 32 characters) that forms a number; with the default
    // options a lone digit reads as itself and a run of digits stops after its first digit.
    std::optional<ParsedNumber> parse_full_number_at_with_options(Tokens tokens, std::size_t start,
                                                                  FullNumberOptions options) const;
    std::optional<ParsedNumber> parse_full_number_at(Tokens tokens, std::size_t start) const {
        return parse_full_number_at_with_options(tokens, start, {});
    }

    // The abbreviated number filling exactly [first, end): a final digit standing for the unit
    // below the one before it (一百二 = 120, 三万五 = 35000).
    std::optional<std::int64_t> parse_abbr_number_range(Tokens tokens, std::size_t first,
                                                        std::size_t end) const;
    // The longest abbreviated number starting at `start`.
    std::optional<ParsedNumber> parse_abbr_number_at(Tokens tokens, std::size_t start) const;

    // A run of digits read one by one (二零二四 → "2024", leading zeros kept).
    std::optional<ParsedNumber> parse_digit_sequence_at(Tokens tokens, std::size_t start,
                                                        std::size_t min_len, bool allow_liang) const;

    // A decimal with 点 (三点一四 → "3.14", 负零点五 → "-0.5").
    std::optional<ParsedNumber> parse_decimal_at(Tokens tokens, std::size_t start,
                                                 DecimalOptions options) const;
};

}  // namespace chnum
