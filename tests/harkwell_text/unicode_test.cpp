// UTF-8 coding, the category table and the byte-level alphabet.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/harkwell_unicode_data.h"
#include "core/unicode.h"

namespace harkwell::unicode {
namespace {

// Runs fn and compares the whole message. Only std::invalid_argument is caught here; an exception
// of another type leaves the function and fails the test through gtest.
void expect_throw_text(const std::function<void()> & fn, const std::string & text) {
    try {
        fn();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::invalid_argument & e) {
        EXPECT_EQ(e.what(), text);
    }
}

// The values sit on both sides of each change in length, for example 0x7F with one byte and 0x80
// with two. The surrogate 0xD800 is included because it is coded in three bytes like its
// neighbours and is not refused.
TEST(HarkwellUnicode, Utf8RoundTripAtEveryLengthBoundary) {
    for (uint32_t cpt : {0x00u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        const std::string utf8 = cpt_to_utf8(cpt);
        EXPECT_EQ(utf8.size(), cpt < 0x80 ? 1u : cpt < 0x800 ? 2u : cpt < 0x10000 ? 3u : 4u) << std::hex << cpt;
        EXPECT_EQ(len_utf8(utf8[0]), utf8.size()) << std::hex << cpt;
        // The decoder moves the offset past what it read, so afterwards it must equal the length
        // of the text.
        std::size_t offset = 0;
        EXPECT_EQ(cpt_from_utf8(utf8, offset), cpt) << std::hex << cpt;
        EXPECT_EQ(offset, utf8.size());
    }
    EXPECT_EQ(len_utf8('\x80'), 1u);  // a stray continuation byte counts as one
    EXPECT_EQ(cpts_from_utf8("a\xC3\xA9\xE4\xB8\x80"), (std::vector<uint32_t>{'a', 0xE9, 0x4E00}));
}

TEST(HarkwellUnicode, MalformedUtf8Throws) {
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"\xE4\xB8", "harkwell::unicode: malformed UTF-8 (3-byte)"},
        {"\x80", "harkwell::unicode: malformed UTF-8 lead byte"},
        {"\xF8\x80\x80\x80", "harkwell::unicode: malformed UTF-8 lead byte"},
        {"\xC3", "harkwell::unicode: malformed UTF-8 (2-byte)"},
        {"\xC3\x41", "harkwell::unicode: malformed UTF-8 (2-byte)"},
        {"\xF0\x9F\x98", "harkwell::unicode: malformed UTF-8 (4-byte)"},
    };
    for (const auto & c : cases) {
        expect_throw_text([&] { cpts_from_utf8(c.bytes); }, c.message);
        // The valid "ok " in front makes sure the error is also found in mid-text, and that the
        // pretokenizer passes on the decoder's message unchanged.
        expect_throw_text([&] { pretokenize_qwen2("ok " + c.bytes); }, c.message);
    }
    expect_throw_text([] { cpt_to_utf8(0x110000); }, "harkwell::unicode: codepoint out of range");
    // F5 decodes above U+10FFFF, passes the decoder and fails when the word is re-encoded.
    std::size_t offset = 0;
    // The low three bits of F5 are 5, and 5 shifted left by 18 is 0x140000. The decoder checks the
    // shape of the bytes but not the upper limit; that check sits in cpt_to_utf8.
    EXPECT_EQ(cpt_from_utf8("\xF5\x80\x80\x80", offset), 0x140000u);
    expect_throw_text([] { pretokenize_gpt2("a\xF5\x80\x80\x80"); }, "harkwell::unicode: codepoint out of range");
}

TEST(HarkwellUnicode, TableShape) {
    // Fatal on a mismatch, because the checks below use this count to index the table.
    ASSERT_EQ(kCptFlagRangeCount, 2273u);
    EXPECT_EQ(cpt_flag_ranges[0].start, 0u);
    // The last entry starts just past the final code point and has no flags, so larger values such
    // as 0xFFFFFFFF also get 0.
    EXPECT_EQ(cpt_flag_ranges[kCptFlagRangeCount - 1].start, 0x110000u);
    EXPECT_EQ(cpt_flag_ranges[kCptFlagRangeCount - 1].flags, 0);
    // An entry holds only its start and runs up to the next one, so the starts must rise strictly.
    for (std::size_t i = 1; i < kCptFlagRangeCount; ++i) {
        ASSERT_LT(cpt_flag_ranges[i - 1].start, cpt_flag_ranges[i].start) << i;
        ASSERT_NE(cpt_flag_ranges[i - 1].flags, cpt_flag_ranges[i].flags) << i;  // equal neighbours are merged
    }
}

// The flags are compared as a whole: a tab must be both control and whitespace. An unassigned code
// point such as 0x0378 has the flag undefined, which differs from the 0 given beyond the Unicode
// range.
TEST(HarkwellUnicode, FlagsOfCodePoints) {
    const struct {
        uint32_t cpt;
        uint16_t flags;
    } cases[] = {
        {'A', letter},          {'7', number},         {' ', separator | whitespace},
        {'\t', control | whitespace}, {'!', punctuation}, {'+', symbol},
        {0x0301, accent_mark},  {0x00A0, separator | whitespace}, {0x0085, control | whitespace},
        {0x2028, separator | whitespace}, {0x3000, separator | whitespace}, {0x200B, control},
        {0x0378, undefined},    {0xD800, control},     {0xE000, control},
        {0x4E00, letter},       {0x2160, number},      {0x00BD, number},
        {0x1F600, symbol},      {0x1D7D8, number},     {0x2EBF0, letter},  // Extension I, added in 15.1
        {0x2FFC, symbol},       {0x31EF, symbol},      {0xF0000, control},
        {0xFFFFE, undefined},   {0x10FFFF, undefined}, {0x110000, 0},
        {0xFFFFFFFF, 0},
    };
    for (const auto & c : cases) EXPECT_EQ(flags_from_cpt(c.cpt), c.flags) << std::hex << c.cpt;
}

// Bytes without a printable form of their own are numbered from U+0100 upwards. 0x00 to 0x20 take
// the first 33 places, so 0x7F follows at 0x121, 0xA0 lands on 0x142 and 0xAD on 0x143.
TEST(HarkwellUnicode, ByteMap) {
    EXPECT_EQ(byte_to_unicode(0x20), cpt_to_utf8(0x120));
    EXPECT_EQ(byte_to_unicode(0x0A), cpt_to_utf8(0x10A));
    EXPECT_EQ(byte_to_unicode(0x7F), cpt_to_utf8(0x121));
    EXPECT_EQ(byte_to_unicode(0xA0), cpt_to_utf8(0x142));
    EXPECT_EQ(byte_to_unicode(0xAD), cpt_to_utf8(0x143));
    EXPECT_EQ(byte_to_unicode('A'), "A");
    EXPECT_EQ(byte_to_unicode(0xE9), cpt_to_utf8(0xE9));
    // A round trip over all 256 values also proves that no two bytes share a character.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(unicode_to_byte(byte_to_unicode(static_cast<uint8_t>(b))), b);

    EXPECT_EQ(unicode_to_byte("\xC4\xA0"), 32);
    EXPECT_EQ(unicode_to_byte("A"), 65);
    EXPECT_EQ(unicode_to_byte("AB"), -1);
    EXPECT_EQ(unicode_to_byte("\xE4\xB8\x80"), -1);  // U+4E00
    EXPECT_EQ(unicode_to_byte(""), -1);
    EXPECT_EQ(unicode_to_byte("\xC4"), -1);  // cut: caught, not thrown
    EXPECT_EQ(unicode_to_byte(" "), -1);     // the space itself is not in the alphabet
}

// Only the ends are trimmed. A set passed by the caller replaces the default one: in the third row
// \v is not in it, so the left side stays whole while the \r at the end goes.
TEST(HarkwellUnicode, TrimAscii) {
    const struct {
        const char * text;
        const char * ws;  // null: the default set
        const char * want;
    } rows[] = {
        {"  a b \n", nullptr, "a b"},
        {"\v\f\ta\r", nullptr, "a"},
        {"\v\f\ta\r", " \t\n\r", "\v\f\ta"},
        {" \t\n", nullptr, ""},
        {"", nullptr, ""},
        {"\xC2\xA0" "a" "\xC2\xA0", nullptr, "\xC2\xA0" "a" "\xC2\xA0"},  // no-break space is not ASCII white space
    };
    for (const auto & r : rows)
        EXPECT_EQ(r.ws == nullptr ? trim_ascii(r.text) : trim_ascii(r.text, r.ws), r.want) << r.text;
}

}  // namespace
}  // namespace harkwell::unicode
