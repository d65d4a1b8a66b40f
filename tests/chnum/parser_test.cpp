// The four numeral readings of the parser, on token lists.
#include <chnum/parser.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

using chnum::ChineseNumberParser;
using chnum::ParsedNumber;

// Expected result of reading a number from token 0 of the input; shared by the full, abbreviated,
// digit-sequence and decimal tests.
struct Reading {
    const char * name;
    const char * input;
    std::optional<std::string> text;  // nullopt: no reading
    // Exclusive, and counted in tokens, not bytes: 一百二十三 ends at 5 although it takes 15 bytes in
    // UTF-8.
    std::size_t end = 0;              // token index after the reading (when there is one)
    friend std::ostream & operator<<(std::ostream & os, const Reading & r) {
        return os << r.name << ": " << r.input << " -> " << r.text.value_or("<none>") << " end " << r.end;
    }
};

std::string name_of(const testing::TestParamInfo<Reading> & info) { return info.param.name; }

// Works only for readings asked for at token 0, since it demands start 0. It returns void because
// the ASSERT macro below leaves the function with a plain return.
void expect_reading(const std::optional<ParsedNumber> & got, const Reading & want) {
    if (!want.text) {
        // The message is evaluated only when the check fails, which means got holds a value, so
        // reading its text there is valid.
        EXPECT_FALSE(got.has_value()) << "read " << got->text;
        return;
    }
    // Must be an ASSERT: the lines below dereference got, which an EXPECT would allow even when it
    // is empty.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, *want.text);
    EXPECT_EQ(got->start, 0u);
    EXPECT_EQ(got->end, want.end);
}

class FullReading : public testing::TestWithParam<Reading> {};

// The reading takes as much as forms one number and leaves the rest to the caller. For 二零二四 it
// stops after 二, because a second digit cannot follow without a unit or a zero after a unit.
TEST_P(FullReading, ReadsLongestNumberAtStart) {
    const auto tokens = chnum::tokenize(GetParam().input);
    expect_reading(ChineseNumberParser{}.parse_full_number_at(tokens, 0), GetParam());
}

// Units have to fall from left to right, so 十百 ends after 十 and 一万亿 after 一万, which is 10000. A
// last digit counts at face value here: 三百五零 gives 300 + 5 = 305 from three tokens and leaves 零,
// where the abbreviated reading of 三百五 would be 350.
INSTANTIATE_TEST_SUITE_P(Parser, FullReading, testing::Values(
    Reading{"digit", "三", "3", 1},
    Reading{"ten", "十", "10", 1},
    Reading{"liang", "两", "2", 1},
    Reading{"zero", "零", "0", 1},
    Reading{"yao", "幺", std::nullopt},
    Reading{"minus", "负", std::nullopt},
    Reading{"digit_run_stops", "二零二四", "2", 1},
    Reading{"hundreds", "一百二十三", "123", 5},
    Reading{"zero_after_digit", "三百五零", "305", 3},
    Reading{"trailing_zero", "一百零", "100", 3},
    Reading{"teen", "十五", "15", 2},
    Reading{"tens", "二十", "20", 2},
    Reading{"inner_zero", "一百零五", "105", 4},
    Reading{"zero_then_ten", "一千零十", "1010", 4},
    Reading{"yi_and_wan", "三亿五千万", "350000000", 5},
    Reading{"largest", "九千九百九十九亿九千九百九十九万九千九百九十九", "999999999999", 23},
    Reading{"unit_needs_digit", "百五", std::nullopt},
    Reading{"zero_hundred", "零百", "0", 1},
    Reading{"units_must_fall", "十百", "10", 1},
    Reading{"big_units_must_fall", "一万亿", "10000", 2},
    Reading{"lone_wan", "万", std::nullopt},
    Reading{"zero_wan", "零万", "0", 1},
    Reading{"stops_at_text", "三十个", "30", 2}), name_of);

TEST(FullReading, NegativeSignAndSingleCharacterOptions) {
    const ChineseNumberParser parser;
    const auto neg = chnum::tokenize("负一百");
    EXPECT_FALSE(parser.parse_full_number_at(neg, 0));
    // The sign is opt-in, and it counts as a token of the reading: 负, 一 and 百 make the end 3.
    const auto signed_reading = parser.parse_full_number_at_with_options(neg, 0, {.allow_negative_sign = true});
    ASSERT_TRUE(signed_reading);
    EXPECT_EQ(signed_reading->text, "-100");
    EXPECT_EQ(signed_reading->end, 3u);
    const auto one = chnum::tokenize("三");
    // The same lone 三 reads as 3 under the default options, so the refusal here comes from the
    // option alone.
    EXPECT_FALSE(parser.parse_full_number_at_with_options(one, 0, {.allow_single_char = false}));
}

TEST(FullReading, ReadsFromAnyPositionAndNeverPastTheEnd) {
    const auto tokens = chnum::tokenize("共二十五个");
    // Start and end are positions in the whole token list, not relative to the start index. 共 is
    // token 0, so 二十五 covers tokens 1 to 3 and ends at 4.
    const auto r = ChineseNumberParser{}.parse_full_number_at(tokens, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "25");
    EXPECT_EQ(r->start, 1u);
    EXPECT_EQ(r->end, 4u);
    // Index 5 equals the token count and 99 lies far beyond it; both must give no reading instead
    // of an access out of bounds.
    EXPECT_FALSE(ChineseNumberParser{}.parse_full_number_at(tokens, 5));
    EXPECT_FALSE(ChineseNumberParser{}.parse_full_number_at(tokens, 99));
}

// A range reading must use up the whole range or give nothing. The last digit takes the unit one
// step below the one before it: 三万五 is 30000 + 5 × 1000 = 35000, and 一万三千五 is 10000 + 3000 + 5 ×
// 100 = 13500. After 十 or 亿 the short form is refused, as are an inner zero, a closing unit and a
// sign.
TEST(AbbreviatedReading, WholeRanges) {
    const ChineseNumberParser parser;
    const struct {
        const char * input;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"一百二", 120}, {"三万五", 35000}, {"两千三", 2300}, {"三千二百五", 3250}, {"一万三千五", 13500},
        {"十五", std::nullopt}, {"三亿五", std::nullopt}, {"一百零五", std::nullopt}, {"一百二十", std::nullopt},
        {"负一百二", std::nullopt}, {"三十五", std::nullopt},
    };
    for (const auto & c : cases) {
        const auto tokens = chnum::tokenize(c.input);
        EXPECT_EQ(parser.parse_abbr_number_range(tokens, 0, tokens.size()), c.value) << c.input;
    }
    const auto tokens = chnum::tokenize("一百二");
    // The list has three tokens, so an end of 4 is out of range and must be refused before any
    // token is read.
    EXPECT_FALSE(parser.parse_abbr_number_range(tokens, 0, 4)) << "range past the end";
    EXPECT_FALSE(parser.parse_abbr_number_range(tokens, 2, 1)) << "reversed range";
}

class AbbrReading : public testing::TestWithParam<Reading> {};

// Unlike the range form, this one may stop early. 三万五千 yields 35000 from three tokens and leaves
// 千, and 一百二十三 yields 120. Choosing between this and the longer full reading is left to later
// stages.
TEST_P(AbbrReading, TakesLongestAbbreviatedPrefix) {
    const auto tokens = chnum::tokenize(GetParam().input);
    expect_reading(ChineseNumberParser{}.parse_abbr_number_at(tokens, 0), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Parser, AbbrReading, testing::Values(
    Reading{"unit_at_end_is_not_abbreviated", "三万五千", "35000", 3},
    Reading{"prefix_of_full_number", "一百二十三", "120", 3},
    Reading{"followed_by_text", "两千三百块", "2300", 3},
    Reading{"too_short", "十五", std::nullopt}), name_of);

class DigitSequenceReading : public testing::TestWithParam<Reading> {};

TEST_P(DigitSequenceReading, ReadsDigitsOneByOne) {
    const auto tokens = chnum::tokenize(GetParam().input);
    // The arguments ask for at least three digits and refuse 两. 一两三 therefore fails, as its run
    // ends after one digit. The result is text, not a value, which is how 零零七 keeps its zeros as
    // 007.
    expect_reading(ChineseNumberParser{}.parse_digit_sequence_at(tokens, 0, 3, false), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Parser, DigitSequenceReading, testing::Values(
    Reading{"plain", "一二三", "123", 3},
    Reading{"liang_refused", "一两三", std::nullopt},
    Reading{"yao_and_zero", "幺零八六", "1086", 4},
    Reading{"too_short", "一二", std::nullopt},
    Reading{"leading_zeros_kept", "零零七号", "007", 3},
    Reading{"unit_ends_run", "一二三十", "123", 3}), name_of);

// Both refusals of the table above turn into readings once the matching argument is relaxed, so
// they come from the settings and not from the characters.
TEST(DigitSequenceReading, LiangAndLengthAreConfigurable) {
    const ChineseNumberParser parser;
    const auto liang = chnum::tokenize("一两三");
    const auto r = parser.parse_digit_sequence_at(liang, 0, 3, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "123");
    const auto pair = chnum::tokenize("一二");
    EXPECT_TRUE(parser.parse_digit_sequence_at(pair, 0, 2, false));
}

// Pairs a reading with the options it needs, as the same input can give different results: 九点五分
// reads as 9.5分 with kFen and as 9.5 with kPlain.
struct DecimalCase {
    Reading reading;
    chnum::DecimalOptions options;
    friend std::ostream & operator<<(std::ostream & os, const DecimalCase & c) { return os << c.reading; }
};

class DecimalReading : public testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalReading, ReadsIntegerPointAndFraction) {
    const auto tokens = chnum::tokenize(GetParam().reading.input);
    expect_reading(ChineseNumberParser{}.parse_decimal_at(tokens, 0, GetParam().options), GetParam().reading);
}

constexpr chnum::DecimalOptions kPlain{};
// Lets a number begin with the point, and the missing integer part is written as 0: 点五 gives 0.5.
constexpr chnum::DecimalOptions kLeadingPoint{.allow_leading_point = true};
// Takes a following 分 into the reading, both in its text and in its end index.
constexpr chnum::DecimalOptions kFen{.absorb_fen = true};

// 一点一滴 is refused as an idiom although 一点一 alone looks like 1.1; one more digit, as in 一点一二滴,
// makes it a number again. The lambda is needed because name_of accepts parameters of type Reading
// only.
INSTANTIATE_TEST_SUITE_P(Parser, DecimalReading, testing::Values(
    DecimalCase{{"pi", "三点一四", "3.14", 4}, kPlain},
    DecimalCase{{"negative", "负零点五", "-0.5", 4}, kPlain},
    DecimalCase{{"leading_point_refused", "点五", std::nullopt}, kPlain},
    DecimalCase{{"leading_point_allowed", "点五", "0.5", 2}, kLeadingPoint},
    DecimalCase{{"idiom", "一点一滴", std::nullopt}, kPlain},
    DecimalCase{{"idiom_longer_fraction", "一点一二滴", "1.12", 4}, kPlain},
    DecimalCase{{"no_fraction", "三点", std::nullopt}, kPlain},
    DecimalCase{{"lone_hundred", "百点五", std::nullopt}, kPlain},
    DecimalCase{{"ten", "十点五", "10.5", 3}, kPlain},
    DecimalCase{{"teen", "十二点五", "12.5", 4}, kPlain},
    DecimalCase{{"digit_run_integer", "二零点五", std::nullopt}, kPlain},
    DecimalCase{{"trailing_zero_kept", "三点五零", "3.50", 4}, kPlain},
    DecimalCase{{"yao_in_fraction", "零点幺", "0.1", 3}, kPlain},
    DecimalCase{{"liang_ends_fraction", "三点五两", "3.5", 3}, kPlain},
    DecimalCase{{"fen_absorbed", "九点五分", "9.5分", 4}, kFen},
    DecimalCase{{"fen_kept_out", "九点五分", "9.5", 3}, kPlain},
    DecimalCase{{"text_before_point", "三个点五", std::nullopt}, kPlain}),
    [](const testing::TestParamInfo<DecimalCase> & info) { return std::string(info.param.reading.name); });

TEST(DecimalReading, IntegerPartHoldsAtMost32Characters) {
    // 一千 followed by zeros stays a valid number however long, so only the bound refuses it.
    const auto with_zeros = [](int zeros) {
        // 一千 is two characters, so 30 zeros fill the limit of 32 exactly and 31 exceed it. The
        // point and the fraction do not count towards it.
        std::string text = "一千";
        for (int k = 0; k < zeros; ++k) text += "零";
        return chnum::tokenize(text + "点五");
    };
    const auto fits = ChineseNumberParser{}.parse_decimal_at(with_zeros(30), 0, {});
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->text, "1000.5");
    EXPECT_FALSE(ChineseNumberParser{}.parse_decimal_at(with_zeros(31), 0, {}));
}

}  // namespace
