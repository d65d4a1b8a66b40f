// Lenient decoding: every malformed part reads as one U+FFFD, forwards and backwards alike, and the
// helpers built on it never throw or run past the text.
#include <gtest/gtest.h>

#include "text/utf8.h"

using namespace quorvel::text;

namespace {

constexpr char32_t R = kReplacementCharacter;

std::u32string backwards(std::string_view s) {
    std::u32string out;
    // The loop has no step of its own: prev_code_point moves `end` back past the character it
    // returns, and inserting at the front restores reading order.
    for (std::size_t end = s.size(); end > 0;) out.insert(out.begin(), prev_code_point(s, end));
    return out;
}

TEST(Utf8, MalformedPartsDecodeAsReplacementCharacters) {
    struct Case {
        const char * name;
        std::string bytes;
        std::u32string chars;
    };
    // A cut-off sequence that is valid so far is one part, so E4 BD gives one R; in E0 80 AF the
    // 80 may not follow E0, so each of the three bytes gives its own.
    const Case cases[] = {
        {"valid mix", "a\u00e9\u4e2d\U0001F600", U"a\u00e9\u4e2d\U0001F600"},
        {"stray continuation", "\x80 ", {R, U' '}},
        {"two stray continuations", "\x80\xBF", {R, R}},
        {"cut-off three-byte sequence", "\xE4\xBD", {R}},
        {"cut-off sequence then ascii", "\xE4\xBDx", {R, U'x'}},
        {"lead byte then lead byte", "\xC3\xC3\xA9", {R, U'\u00e9'}},
        {"overlong slash", "\xC0\xAF", {R, R}},
        {"overlong three-byte", "\xE0\x80\xAF", {R, R, R}},
        {"surrogate", "\xED\xA0\x80", {R, R, R}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"invalid lead byte", "\xFF" "a", {R, U'a'}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_u32(c.bytes), c.chars);
        EXPECT_EQ(char_count(c.bytes), c.chars.size());
        EXPECT_EQ(backwards(c.bytes), c.chars);
    }
}

TEST(Utf8, TrimStopsAtMalformedBytes) {
    EXPECT_EQ(trim(" \x80 "), "\x80");
    // U+3000 is E3 80 80 in UTF-8 and is trimmed whole; the lone E3 below, only its lead byte, is
    // not white space and stays.
    EXPECT_EQ(trim("\xE4\xBD\u3000"), "\xE4\xBD");
    EXPECT_EQ(trim("\u3000\xE3"), "\xE3");
    EXPECT_EQ(trim("\x80"), "\x80");
}

}  // namespace
