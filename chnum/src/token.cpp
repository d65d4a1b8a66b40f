/*
 * Cuts UTF-8 text into one token per decoded character, with its byte range and kind. tokenize
 * moves through the bytes, taking the next scalar and its length from decode and the kind from
 * classify. The ranges lie end to end and cover the whole input, so a token's offsets can slice
 * the original text.
 */
#include <chnum/token.h>

namespace chnum {

TokenKind classify(char32_t ch) {
    switch (ch) {
    case U'〇': case U'零': case U'一': case U'二': case U'两': case U'三': case U'四':
    case U'五': case U'六': case U'七': case U'八': case U'九': case U'幺':
        return TokenKind::ChineseDigit;
    case U'十': case U'百': case U'千': case U'万': case U'亿':
        return TokenKind::ChineseUnit;
    case U'点': case U'.':
        return TokenKind::DecimalPoint;
    case U'！': case U'（': case U'）': case U'，': case U'：': case U'；': case U'？':
    case U'‘': case U'’': case U'“': case U'”': case U'、': case U'。':
        return TokenKind::Punctuation;
    default:
        break;
    }
    if ((ch >= U'A' && ch <= U'Z') || (ch >= U'a' && ch <= U'z')) return TokenKind::AsciiLetter;
    if (ch >= U'0' && ch <= U'9') return TokenKind::AsciiDigit;
    if ((ch >= 0x21 && ch <= 0x2F) || (ch >= 0x3A && ch <= 0x40) || (ch >= 0x5B && ch <= 0x60) ||
        (ch >= 0x7B && ch <= 0x7E))
        return TokenKind::Punctuation;
    return TokenKind::Other;
}

namespace {

// Decodes one well-formed UTF-8 scalar at text[i]; returns its length, or 0 when malformed
// (overlong forms, surrogates, values past U+10FFFF and truncated sequences included).
std::size_t decode(std::string_view text, std::size_t i, char32_t & out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte gives the length, its own payload bits and the smallest value that needs that
    // length. For 点 (E7 82 B9), E7 gives length 3 and 0x7, and the loop below builds 0x1C2, then
    // 0x70B9.
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
    // require.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    // A token covers at least one byte, so the byte count is an upper bound and the pushes never
    // reallocate.
    tokens.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t ch = 0;
        std::size_t len = decode(text, i, ch);
        // A malformed byte becomes a one-byte U+FFFD, so the loop still advances and decoding
        // restarts at the very next byte.
        if (len == 0) {
            ch = 0xFFFD;
            len = 1;
        }
        tokens.push_back(Token{i, i + len, ch, classify(ch)});
        i += len;
    }
    return tokens;
}

}  // namespace chnum
