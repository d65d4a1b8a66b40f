/*
 * Checks, decodes, encodes, trims and quotes UTF-8 text. Validation is strict and stands alone,
 * while the functions that read scalar values go through decode_at, which reports a malformed part
 * as U+FFFD over at least one byte, so the loops built on it move forward on any input. The
 * forward and backward readers advance an index owned by the caller. No state is kept between
 * calls.
 */
#include "text/utf8.h"

#include <fmt/format.h>

namespace quorvel::text {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // The smallest value this length may encode: 0xC0 0x80 decodes to 0, below the 0x80 a
        // two-byte form needs, and is refused.
        char32_t min;
        char32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // overlong forms, surrogates and values past U+10FFFF are not UTF-8
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

namespace {

struct Decoded {
    char32_t cp;
    std::size_t len;
};

// The well-formed byte sequences of Unicode's table 3-7; anything else is a malformed part that
// ends at the first byte that cannot continue it.
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;        // no overlong forms
        else if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;        // no overlong forms
        else if (c == 0xF4) hi = 0x8F;   // nothing past U+10FFFF
    } else {
        // 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence, so the byte is replaced alone.
        return {kReplacementCharacter, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {kReplacementCharacter, k};
        const auto cc = static_cast<unsigned char>(s[i + k]);
        // The offending byte is left out of the length and read afresh: 0xE2 0x41 gives U+FFFD
        // over one byte, then 'A'.
        if (cc < lo || cc > hi) return {kReplacementCharacter, k};
        lo = 0x80, hi = 0xBF;
        cp = (cp << 6) | (cc & 0x3F);
    }
    return {cp, need + 1};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t & i) {
    const auto d = decode_at(s, i);
    i += d.len;
    return d.cp;
}

char32_t prev_code_point(std::string_view s, std::size_t & end) {
    // Steps back over at most three continuation bytes, then decodes forward; the result counts
    // only if it ends exactly at end. For 'a' followed by 0x80, decoding from 'a' covers one byte,
    // not two, so the stray 0x80 is taken alone.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(s[start])) --start;
    if (const auto d = decode_at(s, start); start + d.len == end) {
        end = start;
        return d.cp;
    }
    // The bytes before `end` do not form one sequence ending there: the last byte stands alone.
    --end;
    return decode_at(s, end).cp;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode_at(s, i).len;
    return n;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void append_utf8(std::string & out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 becomes 0xC3 0xA9: the upper bits go into the lead byte, the low six into the
        // continuation byte.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // Each value takes at least one byte, so the byte count is an upper bound.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        // i is a probe; begin moves only once white space is confirmed, so the first other
        // character is kept.
        if (!is_white_space(next_code_point(s, i))) break;
        begin = i;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end;
        // A backward step past begin ends the trim, so end - begin cannot wrap.
        if (!is_white_space(prev_code_point(s, start)) || start < begin) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not compare below 0x20 where char is signed; they
    // pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace quorvel::text
