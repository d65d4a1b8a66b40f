/*
 * Tables of input and expected output for three text clean-up steps: joining transcribed segments,
 * merging spelled-out letters and dropping filler words. Each test runs its rows through functions
 * that take text and return text, so rows share no state and their order does not matter. A
 * failing row is identified by its name or its input.
 */
#include <gtest/gtest.h>

#include "transcribe/postprocess/filler_filter.h"
#include "transcribe/postprocess/letter_merger.h"
#include "transcribe/postprocess/segment_join.h"

using namespace quorvel::transcribe;

TEST(SegmentJoining, SpacingRules) {
    struct Case {
        const char * name;
        std::vector<std::string> segments;
        bool plain;
        const char * out;
    };
    // A space goes in when the nearest alphanumerics on both sides belong to spaced scripts, or
    // when the raw text had a blank at the joint. For "hello。" and "world" the full stop is
    // skipped, o meets w, and a space is added; "hello" and "世界" get none.
    const Case cases[] = {
        {"chinese", {"你好", "世界"}, false, "你好世界"},
        {"latin", {"hello", "world"}, false, "hello world"},
        {"latin then chinese", {"hello", "世界"}, false, "hello世界"},
        {"digits", {"123", "456"}, false, "123 456"},
        {"hangul", {"안녕", "하세요"}, false, "안녕 하세요"},
        {"kana", {"こんにちは", "せかい"}, false, "こんにちはせかい"},
        {"thai", {"สวัสดี", "ครับ"}, false, "สวัสดีครับ"},
        {"raw trailing space forces one", {"你好 ", "世界"}, false, "你好 世界"},
        {"raw leading space forces one", {"你好", " 世界"}, false, "你好 世界"},
        {"blank segment between", {"你好", "  ", "世界"}, false, "你好 世界"},
        {"empty segment changes nothing", {"你好", "", "世界"}, false, "你好世界"},
        {"last alphanumeric decides the left side", {"hello。", "world"}, false, "hello。 world"},
        {"opening bracket skipped on the right", {"hello", "(world)"}, false, "hello (world)"},
        {"only openers are not space-delimited", {"hello", "“"}, false, "hello“"},
        {"no space at the ends", {"  ", "a", "b  "}, false, "a b"},
        {"plain keeps everything", {" a ", " b"}, true, " a  b"},
        {"empty list", {}, false, ""},
        // Malformed bytes from an engine read as U+FFFD (neither blank nor alphanumeric) and stay.
        {"stray continuation byte", {"\x80 ", "x"}, false, "\x80 x"},
        {"cut-off sequence before latin", {"ab\xE4\xBD", "cd"}, false, "ab\xE4\xBD cd"},
        {"lone lead byte between chinese", {"你\xE4", "好"}, false, "你\xE4好"},
    };
    // With plain set, segments are simply concatenated: " a " and " b" keep both blanks between
    // the letters.
    for (const auto & c : cases) EXPECT_EQ(join_transcribed_segments(c.segments, c.plain), c.out) << c.name;
    EXPECT_TRUE(is_space_delimited_character(U'Ａ'));   // fullwidth Latin
    EXPECT_FALSE(is_space_delimited_character(U'中'));
    EXPECT_FALSE(is_space_delimited_character(U'，'));
}

TEST(LetterMerger, BothFunctions) {
    struct Case {
        const char * in;
        const char * single;
        const char * upper;
    };
    // The first function works on space-separated pieces that are exactly one letter, of either
    // case, so "B，" does not merge. The second looks at neighbouring characters, so it merges
    // there and after 我, but takes only capitals and a single space.
    const Case cases[] = {
        {"A B C", "ABC", "ABC"},
        {"a b c", "abc", "a b c"},
        {"hello A B C world", "hello ABC world", "hello ABC world"},
        {"U S B 接口", "USB 接口", "USB 接口"},
        {"AB C", "AB C", "AB C"},
        {"A BC", "A BC", "A BC"},
        {"A B，", "A B，", "AB，"},
        {"我 A B", "我 AB", "我 AB"},
        {"我A B", "我A B", "我AB"},
        {"A  B", "A B", "A  B"},
        {"A B CD", "AB CD", "AB CD"},
        {"I am", "I am", "I am"},
        {"", "", ""},
        {"没有字母", "没有字母", "没有字母"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(merge_single_letters(c.in), c.single) << c.in;
        EXPECT_EQ(merge_spaced_uppercase_letters(c.in), c.upper) << c.in;
    }
}

TEST(FillerFilter, Examples) {
    struct Case {
        const char * in;
        bool at_start;
        const char * out;
    };
    // With at_start set, a text that would be filtered away keeps something: "嗯嗯嗯" gives "嗯",
    // whereas "嗯。" without the flag gives an empty string. The flag also decides whether a leading
    // 啊 is dropped; inside a sentence it stays. Removing 嗯 between Latin words leaves a space, so
    // "OK嗯OK" does not fuse.
    const Case cases[] = {
        {"嗯，我想一下", true, "我想一下"},
        {"我觉得，嗯，可以", true, "我觉得，可以"},
        {"好的。嗯，那就这样", true, "好的。那就这样"},
        {"我想，呃。", true, "我想。"},
        {"我嗯，你好", true, "我，你好"},
        {"嗯嗯 呃 好的", true, "好的"},
        {"这个这个问题", true, "这个问题"},
        {"然后然后然后", true, "然后"},
        {"这个 这个", true, "这个"},
        {"这个 这个 好", true, "这个 好"},
        {"那个就是", true, "那个就是"},
        {"hello 嗯 world", true, "hello world"},
        {"OK嗯OK", true, "OK OK"},
        {"中嗯文", true, "中文"},
        {"啊，今天天气", true, "今天天气"},
        {"啊，今天天气", false, "啊，今天天气"},
        {"今天啊天气", true, "今天啊天气"},
        {"今天啊天气", false, "今天啊天气"},
        {"嗯。", true, "嗯。"},
        {"嗯嗯嗯", true, "嗯"},
        {"，嗯", true, "嗯"},
        {"嗯。", false, ""},
        {" ，。 ", true, " ，。 "},
        {"", true, ""},
    };
    for (const auto & c : cases) EXPECT_EQ(filter_filler_words(c.in, c.at_start), c.out) << c.in << " at_start=" << c.at_start;
}
