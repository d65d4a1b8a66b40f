#pragma once
// Per-character tokens of a UTF-8 text: the unit every rule and the parser index by.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace chnum {

enum class TokenKind : std::uint8_t {
    ChineseDigit = 0,  // 〇 零 一 二 两 三 四 五 六 七 八 九 幺
    ChineseUnit = 1,   // 十 百 千 万 亿
    DecimalPoint = 2,  // 点 and "."
    AsciiLetter = 3,
    AsciiDigit = 4,
    Punctuation = 5,   // ASCII marks, full-width ！（），：；？, curly quotes, 、 。
    Other = 6,         // everything else, spaces and line breaks included
};

struct Token {
    std::size_t start = 0;  // byte offset of the character
    std::size_t end = 0;    // byte offset just after it
    char32_t ch = 0;
    TokenKind kind = TokenKind::Other;
};

TokenKind classify(char32_t ch);

// One token per Unicode scalar, in text order. A byte that does not start a well-formed UTF-8
// sequence becomes a one-byte token with ch U+FFFD (kind Other), so malformed input passes through
// untouched and spans never split a valid character.
std::vector<Token> tokenize(std::string_view text);

}  // namespace chnum
