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

// Characters of a numeric fragment (the guard's set): numerals, 幺, 几 and 负.
constexpr bool is_fragment_numeral(char32_t c) { return is_numeral(c) || c == U'幺' || c == U'几' || c == U'负'; }

constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
constexpr bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// The character at index i, or 0 past the end: "the token after X is Y" is then false at the end of
// the text and "is not Y" true, as every rule wants.
inline char32_t at(std::span<const Token> tokens, std::size_t i) { return i < tokens.size() ? tokens[i].ch : 0; }

// 一 … 六 right after 周, 礼拜 or 星期 names a weekday, and no numeric fragment starts there.
inline bool is_weekday(std::span<const Token> tokens, std::size_t p) {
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

}  // namespace chnum::detail
