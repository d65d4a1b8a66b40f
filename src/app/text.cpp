/*
 * Trims UTF-8 text by decoding one code point at a time from each end until one is not white
 * space. The result is a view into the caller's bytes, so it is valid only as long as they are.
 */
#include "app/text.h"

#include <cstdint>

namespace quorvel::app {

namespace {

bool is_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i]; its length in `len` (1 for a stray byte).
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t & len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0; };
    if (b0 < 0x80) return len = 1, b0;
    if ((b0 >> 5) == 0x6 && i + 1 < s.size()) return len = 2, ((b0 & 0x1Fu) << 6) | cont(1);
    // For example E3 80 80 gives 0x3000, the ideographic space. Longer sequences fall through to
    // U+FFFD, which is enough here because is_space knows no code point above 0x3000.
    if ((b0 >> 4) == 0xE && i + 2 < s.size()) return len = 3, ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    len = 1;
    return 0xFFFD;
}

}  // namespace

std::string_view trim_whitespace(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t len = 1;
        if (!is_space(decode_at(s, b, len))) break;
        b += len;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last code point.
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 1;
        const auto c = decode_at(s, start, len);
        // The decoded length must reach exactly to `e`. In "a", space, stray 0x80 the step back
        // lands on the space, whose length 1 falls short, so trimming stops and the stray byte
        // stays.
        if (start + len != e || !is_space(c)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

}  // namespace quorvel::app
