#pragma once
// Character sets shared by the parser, the guard and the rules. Each rule names its own set in
// terms of these; they differ on purpose (幺 and 两 are digits in some readings only).

#include <chnum/token.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace chnum::detail {

// 〇 零 → 0, 一 → 1, 二 → 2, 三 … 九; -1 for anything else (两 and 幺 are left to the caller).
constexpr int plain_digit(char32_t c) {
    switch (c) {
    case U'〇': case U'零': return 0;
    case U'一': return 1;
    case U'二': return 2;
    case U'三': return 3;
    case U'四': return 4;
    case U'五': return 5;
    case U'六': return 6;
    case U'七': return 7;
    case U'八': return 8;
    case U'九': return 9;
    default: return -1;
    }
}

// Digits read one by one: plain digits plus 幺 (1) and 两 (2).
constexpr int sequence_digit(char32_t c) {
    if (c == U'幺') return 1;
    if (c == U'两') return 2;
    return plain_digit(c);
}

constexpr std::int64_t unit_value(char32_t c) {
    switch (c) {
    case U'十': return 10;
    case U'百': return 100;
    case U'千': return 1000;
    case U'万': return 10000;
    case U'亿': return 100000000;
    default: return 0;
    }
}

// 〇 零 一 二 两 三 四 五 六 七 八 九 十 百 千 万 亿.
constexpr bool is_numeral(char32_t c) { return plain_digit(c) >= 0 || c == U'两' || unit_value(c) != 0; }

// 〇 零 一 二 两 三 四 五 六 七 八 九 幺.
constexpr bool is_chinese_digit(char32_t c) { return plain_digit(c) >= 0 || c == U'两' || c == U'幺'; }

constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
constexpr bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// The character at index i, or 0 past the end: "the token after X is Y" is then false at the end of
// the text and "is not Y" true, as every rule wants.
inline char32_t at(std::span<const Token> tokens, std::size_t i) { return i < tokens.size() ? tokens[i].ch : 0; }

}  // namespace chnum::detail
