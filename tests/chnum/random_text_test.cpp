// Random mixed Chinese/ASCII/digit text through the default normaliser: bounded and seeded here;
// chnum_soak runs the same generator for as long as asked.
#include "random_text.h"
#include "transcribe/chinese_number_converter/normalizer.h"

#include <gtest/gtest.h>

namespace {

using quorvel::transcribe::chinese_number_converter::normalize;

TEST(RandomText, ValidInputGivesValidDeterministicOutput) {
    std::mt19937_64 rng(20240305);
    for (int k = 0; k < 20000; ++k) {
        const std::string text = chnum_test::random_text(rng, 40, true, false);
        const std::string out = normalize(text);
        ASSERT_TRUE(chnum_test::valid_utf8(out)) << "input: " << text;
        ASSERT_EQ(normalize(text), out) << "input: " << text;
    }
}

TEST(RandomText, TextWithoutChineseNumeralsIsUnchanged) {
    std::mt19937_64 rng(77);
    for (int k = 0; k < 5000; ++k) {
        const std::string text = chnum_test::random_text(rng, 40, false, true);
        ASSERT_EQ(normalize(text), text);
    }
}

TEST(RandomText, MalformedBytesPassThrough) {
    // Every byte that is not part of a well-formed character must come out as it went in: count them.
    std::mt19937_64 rng(4242);
    for (int k = 0; k < 5000; ++k) {
        const std::string text = chnum_test::random_text(rng, 40, true, true);
        const std::string out = normalize(text);
        std::size_t bad_in = 0;
        std::size_t bad_out = 0;
        for (const auto & t : chnum::tokenize(text)) bad_in += t.ch == U'\uFFFD' ? 1 : 0;
        for (const auto & t : chnum::tokenize(out)) bad_out += t.ch == U'\uFFFD' ? 1 : 0;
        ASSERT_EQ(bad_out, bad_in) << "input: " << text;
    }
}

TEST(RandomText, LongNumeralRunsStayBounded) {
    // Long runs make every rule read its maximum look-ahead at every position.
    std::mt19937_64 rng(9);
    std::string text;
    for (int k = 0; k < 4000; ++k) text += chnum_test::kPieces[rng() % 18];
    const std::string out = normalize(text);
    EXPECT_TRUE(chnum_test::valid_utf8(out));
    EXPECT_FALSE(out.empty());
}

TEST(RandomText, LongDigitRunBeforeYear) {
    // Each position of the run could start a year reading running to 年; only the first may count.
    std::string digits;
    std::string ascii;
    for (int k = 0; k < 100000; ++k) {
        digits += "一";
        ascii += '1';
    }
    EXPECT_EQ(normalize(digits + "年三月五日"), ascii + "年3月5日");
}

TEST(RandomText, YearAfterWeekdayDigit) {
    // 一 after 周 starts no number, so the year read from 二 covers a whole number and competes.
    EXPECT_EQ(normalize("周一二三年"), "周123年");
    EXPECT_EQ(normalize("星期一二零二四年"), "星期12024年");
}

}  // namespace
