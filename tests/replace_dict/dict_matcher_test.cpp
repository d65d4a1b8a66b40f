/*
 * Checks which rules the matcher applies to a text and how the result is tidied afterwards.
 * Hand-made cases fix the meaning of a match, and a slow direct search gives the expected answer
 * for random rules and texts. The matcher's text and count then go to finalize_text_replacements,
 * which also needs the original input. The last test compares the standard matcher with the
 * traditional-compatible one.
 */
#include <random>

#include <gtest/gtest.h>

#include "replace_dict/dict_matcher.h"

using namespace quorvel::replace_dict;

namespace dict_matcher_test {
namespace {

ReplaceDictConfig config_of(std::initializer_list<Rule> rules) {
    ReplaceDictConfig c;
    for (const auto & [k, v] : rules) EXPECT_TRUE(c.insert(k, v).has_value());
    return c;
}

// value() throws if the matcher cannot be built, which ends the test as a failure.
ReplaceDictMatcher::Applied run(std::initializer_list<Rule> rules, const std::string & text) {
    return ReplaceDictMatcher::standard(config_of(rules)).value().apply(text);
}

TEST(ReplaceDictMatcher, MatchingSemantics) {
    struct Case {
        const char * name;
        std::initializer_list<Rule> rules;
        const char * text;
        const char * out;
        std::size_t count;
    };
    // Matching goes from left to right: the earliest start wins, then the longest key, and the
    // search resumes after the matched input. So "aaaaa" with aa→b gives b, b and a left-over a,
    // with a count of 2. Inserted text is not looked at again: "xb" becomes "ab" and the rule for
    // ab does not fire.
    const Case cases[] = {
        {"no rules", {}, "洗衣机", "洗衣机", 0},
        {"blank keys only", {{" ", "x"}, {"\u3000", "y"}}, "a b", "a b", 0},
        {"longest at the same start", {{"洗衣", "A"}, {"洗衣机", "B"}}, "洗衣机好", "B好", 1},
        {"earliest start beats longer later", {{"洗衣", "A"}, {"衣机器", "B"}}, "洗衣机器", "A机器", 1},
        {"case sensitive", {{"gpt", "X"}}, "GPT gpt Gpt", "GPT X Gpt", 1},
        {"replacements not searched again", {{"a", "ab"}, {"b", "c"}}, "ab", "abc", 2},
        {"replacement forms a rule with what follows", {{"x", "a"}, {"ab", "Z"}}, "xb", "ab", 1},
        {"non-overlapping", {{"aa", "b"}}, "aaaaa", "bba", 2},
    };
    for (const auto & c : cases) {
        auto r = run(c.rules, c.text);
        EXPECT_EQ(r.text, c.out) << c.name;
        EXPECT_EQ(r.count, c.count) << c.name;
    }
}

// Reference: at each position take the longest rule starting there; else copy one byte.
ReplaceDictMatcher::Applied brute_force(const std::vector<Rule> & rules, const std::string & text) {
    ReplaceDictMatcher::Applied out;
    std::size_t i = 0;
    while (i < text.size()) {
        const Rule * best = nullptr;
        // Keys in a configuration are unique, so two different rules of equal length cannot both
        // match here and a tie needs no rule.
        for (const auto & r : rules)
            if (text.compare(i, r.first.size(), r.first) == 0 && (!best || r.first.size() > best->first.size())) best = &r;
        if (best) {
            out.text += best->second;
            ++out.count;
            i += best->first.size();
        } else {
            // Copying single bytes is enough for UTF-8: a key starts with a whole character, so it
            // cannot match at a continuation byte.
            out.text += text[i++];
        }
    }
    return out;
}

TEST(ReplaceDictMatcher, AgreesWithBruteForceOnRandomInput) {
    std::mt19937 rng(20261217);
    const std::vector<std::string> alphabet = {"a", "b", "c", "洗", "衣", "机", "中"};
    auto random_text = [&](int max_len) {
        std::string s;
        // The minimum is one character, because an empty key would match everywhere in brute_force
        // without moving i forward.
        const int n = std::uniform_int_distribution<int>(1, max_len)(rng);
        for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 10000; ++round) {
        ReplaceDictConfig c;
        const int n_rules = std::uniform_int_distribution<int>(1, 6)(rng);
        // A repeated key replaces the earlier value, and both sides work from the resulting rules.
        // The number in each replacement shows in the output which rule was applied.
        for (int r = 0; r < n_rules; ++r) (void)c.insert(random_text(4), "<" + std::to_string(r) + ">");
        const auto text = random_text(24);
        const auto got = ReplaceDictMatcher::standard(c).value().apply(text);
        const auto want = brute_force(c.rules(), text);
        ASSERT_EQ(got.text, want.text) << "round " << round << " text " << text;
        ASSERT_EQ(got.count, want.count) << "round " << round;
    }
}

TEST(ReplaceDictMatcher, FinalizeRemovesFullWidthCommasAroundInsertedLineBreaks) {
    struct Case {
        const char * name;
        const char * input;
        std::initializer_list<Rule> rules;
        const char * out;
    };
    // Full-width commas next to line breaks go only when a replacement brought in a break. Then
    // breaks already in the input are cleaned too: "甲，\n乙，回车" loses both commas, while "甲，\n乙"
    // without an inserted break keeps its own. The half-width comma and 、 are left alone.
    const Case cases[] = {
        {"line break between commas", "你好，回车，世界", {{"回车", "\n"}}, "你好\n世界"},
        {"no inserted break keeps commas", "你好，回车，世界", {{"回车", "换行"}}, "你好，换行，世界"},
        {"existing break kept without inserted one", "甲，\n乙", {{"x", "y"}}, "甲，\n乙"},
        {"existing break cleaned once one is inserted", "甲，\n乙，回车", {{"回车", "\n"}}, "甲\n乙\n"},
        {"CR LF and repeated commas", "a，，回车，b", {{"回车", "\r\n"}}, "a\r\nb"},
        {"other commas stay", "a,回车、b", {{"回车", "\n"}}, "a,\n、b"},
    };
    for (const auto & c : cases) {
        const auto applied = ReplaceDictMatcher::standard(config_of(c.rules)).value().apply(c.input);
        const auto fin = finalize_text_replacements(c.input, applied.text, applied.count);
        EXPECT_EQ(fin.text, c.out) << c.name;
        EXPECT_EQ(fin.count, applied.count) << c.name;
    }
}

TEST(ReplaceDictMatcher, TraditionalCompatibleAlsoMatchesSimplifiedForms) {
    // The rule for 龍 also matches 龙, but 門 does not take over 门, which has a rule of its own.
    auto m = ReplaceDictMatcher::traditional_compatible(config_of({{"龍", "dragon"}, {"門", "gate"}, {"门", "door"}})).value();
    auto r = m.apply("龍龙門门");
    EXPECT_EQ(r.text, "dragondragongatedoor");  // 门 is its own rule and keeps its replacement
    EXPECT_EQ(r.count, 4u);
    // The standard matcher adds no simplified forms, so 龙 finds nothing.
    EXPECT_EQ(ReplaceDictMatcher::standard(config_of({{"龍", "dragon"}})).value().apply("龙").count, 0u);
}

}  // namespace
}  // namespace dict_matcher_test
