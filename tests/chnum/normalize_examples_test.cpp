// Whole texts through the shared default normaliser: every reading, and the competitions between
// rules that the guard and the resolver decide.
#include "transcribe/chinese_number_converter/normalizer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// One row of the table: a text, and what the whole normaliser must make of it. The members are
// plain pointers to string literals, which live as long as the program, so copying a row into the
// test parameters is cheap and leaves nothing dangling.
struct Example {
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // ASCII letters, digits and underscores, as GoogleTest requires.
    const char * name;
    const char * input;
    const char * expected;
    // GoogleTest finds this operator by argument lookup and uses it to print the parameter of a
    // failing test. Without it the row would be shown as raw bytes or bare pointers, not as
    // readable text.
    friend std::ostream & operator<<(std::ostream & os, const Example & e) {
        return os << e.name << ": " << e.input << " -> " << e.expected;
    }
};

// Needs no state of its own: it only ties the row type to GetParam, and the shared normaliser is
// called through a free function.
class NormalizeExample : public testing::TestWithParam<Example> {};

// Many rows come in pairs that show which reading wins, so a change to one rule can break a row
// listed under another. 三点五分 alone is a decimal, 3.5分, but after 下午 it is a time, 下午3:05. 一百二 is
// 120, the abbreviated reading, where a full reading would add 100 and 2; with 十三 after it the
// longer full number wins and gives 123. Rows that stay unchanged are just as binding: 一百二点五 must
// not become 120.5, nor a part of it be converted alone.
TEST_P(NormalizeExample, GivesExpectedText) {
    const auto & e = GetParam();
    // The comparison covers the complete output, so text around a number is checked too: in
    // 航班CA一二三明天起飞 a lost or doubled character beside CA123 fails the row as surely as a wrong
    // digit.
    EXPECT_EQ(quorvel::transcribe::chinese_number_converter::normalize(e.input), e.expected);
}

// Unchanged texts list the input twice.
const Example kExamples[] = {
    // Text the rules leave alone.
    {"empty", "", ""},
    {"no_numeral", "今天天气不错, hello world!", "今天天气不错, hello world!"},
    {"lone_digit", "三", "三"},
    {"lone_ten", "十", "十"},
    {"one_item", "一个", "一个"},
    {"two_items", "两个", "两个"},
    {"weekday", "周一", "周一"},
    {"a_little", "一点儿", "一点儿"},
    // Mixed codes: the code's priority wins over the digit sequence inside it.
    {"code_letter_digits", "A一二三", "A123"},
    {"code_letter_digit", "G五", "G5"},
    {"code_digit_letter", "三A", "3A"},
    {"code_between_letters", "A一B", "A1B"},
    {"code_with_dash", "5-一二", "5-12"},
    {"code_word_one_front", "一AB", "一AB"},
    {"code_word_one_back", "AB一", "AB一"},
    {"code_liang_refused", "AB两三", "AB两三"},
    // Rates and fractions.
    {"percent", "百分之五十", "50%"},
    {"percent_decimal", "百分之三点五", "3.5%"},
    {"percent_abbreviated", "百分之一百二", "120%"},
    {"percent_leading_point", "百分之点五", "0.5%"},
    {"percent_negative", "负百分之五", "-5%"},
    {"percent_of_hundred", "百分之百", "百分之百"},
    {"permille", "千分之五", "5‰"},
    {"fraction", "三分之一", "1/3"},
    {"fraction_beats_percent", "一百分之五", "5/100"},
    {"fraction_decimal_numerator", "三分之一点五", "三分之一点五"},
    // Dates.
    {"date_full", "二零二四年三月五日", "2024年3月5日"},
    {"date_year_digits", "一九九八年", "1998年"},
    {"date_year_full_number", "两千零二十四年", "2024年"},
    {"date_short_year", "八年", "8年"},
    {"date_day_without_suffix", "二零二四年三月五", "2024年3月5"},
    {"date_month_day", "三月五号", "3月5号"},
    {"date_month_only", "三月份", "三月份"},
    {"date_empty_month", "二零二四年月", "2024年月"},
    {"date_month_thirteen", "十三月五日", "十三月五日"},
    // Addresses.
    {"ip", "一九二点一六八点一点一", "192.168.1.1"},
    {"ip_yao", "幺九二点幺六八点零点幺", "192.168.0.1"},
    {"ip_tens_only", "十点二十点三十点四十", "十点二十点三十点四十"},
    {"ip_single_digits", "一点二点三点四", "一点二点三点四"},
    // Decimals and clock times.
    {"decimal", "三点五", "3.5"},
    {"decimal_negative", "负零点五", "-0.5"},
    {"decimal_big_unit", "三点五万", "3.5万"},
    {"decimal_fen", "九点五分", "9.5分"},
    {"decimal_zero_minute_no_context", "三点零五", "3.05"},
    {"decimal_abbreviated_integer", "一百二点五", "一百二点五"},
    {"decimal_five_fen_no_context", "三点五分", "3.5分"},
    {"time_half", "三点半", "3:30"},
    {"time_midnight_half", "零点半", "0:30"},
    {"time_minutes", "三点二十", "3:20"},
    {"time_minutes_fen", "三点二十分", "3:20"},
    {"time_zero_minute_fen", "十点零五分", "10:05"},
    {"time_zero_minute_context", "下午三点零五", "下午3:05"},
    {"time_single_minute_context", "下午三点五分", "下午3:05"},
    {"time_hour_context", "下午三点", "下午3点"},
    {"time_hour_one_context", "下午一点", "下午1点"},
    {"time_shi", "晚上八时", "晚上8时"},
    {"time_zhong", "三点钟", "3点钟"},
    {"time_zheng", "三点整", "3点整"},
    {"time_hour_no_context", "三点", "三点"},
    {"time_today_one", "今天一点", "今天一点"},
    {"time_seconds", "三点二十秒", "三点二十秒"},
    {"time_hour_24", "二十四点", "二十四点"},
    // Digit sequences.
    {"sequence", "一二三", "123"},
    {"sequence_year", "二零二四", "2024"},
    {"sequence_yao", "幺三八零", "1380"},
    {"sequence_negative", "负一二三", "负123"},
    {"sequence_too_short", "一二", "一二"},
    {"sequence_liang", "一两三", "一两三"},
    // Measures.
    {"measure_minutes_seconds", "三分二十秒", "3分20秒"},
    {"measure_yuan_jiao", "三块五", "3块5"},
    {"measure_yuan_jiao_mao", "三块五毛", "3块5毛"},
    {"measure_height", "一米八", "1米8"},
    {"measure_degree", "三十八度五", "38.5度"},
    {"measure_km", "三公里", "3公里"},
    {"measure_liang_jin", "两斤", "2斤"},
    {"measure_ten_metres", "十米", "10米"},
    {"measure_together", "一块", "一块"},
    {"measure_once", "一度", "一度"},
    {"measure_one_yuan", "一元", "一元"},
    {"measure_hundred_yuan", "一百块", "100块"},
    // Abbreviated numbers: their reading wins over the full reading of the same span.
    {"abbr_wan", "三万五", "35000"},
    {"abbr_bai", "一百二", "120"},
    {"abbr_qian", "两千三", "2300"},
    {"abbr_long", "三千二百五", "3250"},
    {"abbr_negative", "负三万五", "-35000"},
    {"abbr_trailing_zero", "三百五零", "三百五零"},
    // Full numbers.
    {"full", "一百二十三", "123"},
    {"full_teen", "十二", "12"},
    {"full_wan_qian", "三万五千", "35000"},
    {"full_ling", "一百零五", "105"},
    {"full_yi_wan", "三亿五千万", "350000000"},
    {"full_tail_wan", "三百万", "300万"},
    {"full_tail_yi", "两亿", "2亿"},
    {"full_tail_wan_yi", "三万亿", "3万亿"},
    {"full_ten_wan", "十万", "10万"},
    {"full_one_wan", "一万", "1万"},
    {"full_negative_tail", "负五万", "-5万"},
    {"full_negative", "负一百", "-100"},
    {"full_before_measure_word", "两千万个", "2000万个"},
    // Readings inside dictated sentences.
    {"sentence_price", "这件衣服一百二十三元，打八折", "这件衣服123元，打八折"},
    {"sentence_meeting", "会议定在下午三点半，大约两个小时", "会议定在下午3:30，大约两个小时"},
    {"sentence_date_and_rate", "二零二四年三月五日增长了百分之五十", "2024年3月5日增长了50%"},
    {"sentence_flight", "航班CA一二三明天起飞", "航班CA123明天起飞"},
};

// ValuesIn makes one test per row, so a new row needs no other change. The lambda replaces
// GoogleTest's numbered suffixes with the row's name, which gives names such as
// DefaultRules/NormalizeExample.GivesExpectedText/percent that can be picked with a filter and do
// not shift when rows are inserted.
INSTANTIATE_TEST_SUITE_P(DefaultRules, NormalizeExample, testing::ValuesIn(kExamples),
                         [](const testing::TestParamInfo<Example> & info) { return std::string(info.param.name); });

}  // namespace
