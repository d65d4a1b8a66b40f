// The stages of normalize: tokens, numeric fragments, overlap resolution, rebuilding, the builder
// and the blacklist.
#include <chnum/guard.h>
#include <chnum/normalizer.h>
#include <chnum/protector/blacklist.h>
#include <chnum/replace.h>
#include <chnum/resolver.h>
#include <chnum/token.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using chnum::ByteRange;
using chnum::Candidate;
using chnum::ProtectedRange;
using chnum::TokenKind;

// Offsets are UTF-8 bytes with an exclusive end, so a Chinese character spans three and each token
// starts where the last one ended. Later stages cut the text with these offsets. The ASCII full
// stop and 点 share one kind, which lets a decimal use either.
TEST(Tokens, ByteOffsetsAndKinds) {
    const auto tokens = chnum::tokenize("A三.十，x点!");
    // Stops the test on a wrong count, since the loop below indexes the expected array by token
    // position.
    ASSERT_EQ(tokens.size(), 8u);
    const struct {
        std::size_t start, end;
        char32_t ch;
        TokenKind kind;
    } want[] = {
        {0, 1, U'A', TokenKind::AsciiLetter},   {1, 4, U'三', TokenKind::ChineseDigit},
        {4, 5, U'.', TokenKind::DecimalPoint},  {5, 8, U'十', TokenKind::ChineseUnit},
        {8, 11, U'，', TokenKind::Punctuation}, {11, 12, U'x', TokenKind::AsciiLetter},
        {12, 15, U'点', TokenKind::DecimalPoint}, {15, 16, U'!', TokenKind::Punctuation},
    };
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        EXPECT_EQ(tokens[k].start, want[k].start) << k;
        EXPECT_EQ(tokens[k].end, want[k].end) << k;
        EXPECT_EQ(tokens[k].ch, want[k].ch) << k;
        EXPECT_EQ(tokens[k].kind, want[k].kind) << k;
    }
}

// The ASCII samples sit on the borders of the ranges: '/' comes just before '0', '@' just before
// 'A' and '`' just before 'a', so a comparison that is off by one turns up here.
TEST(Tokens, ClassifyEdgesOfEachKind) {
    EXPECT_EQ(chnum::classify(U'幺'), TokenKind::ChineseDigit);
    EXPECT_EQ(chnum::classify(U'〇'), TokenKind::ChineseDigit);
    EXPECT_EQ(chnum::classify(U'亿'), TokenKind::ChineseUnit);
    EXPECT_EQ(chnum::classify(U'0'), TokenKind::AsciiDigit);
    EXPECT_EQ(chnum::classify(U'z'), TokenKind::AsciiLetter);
    EXPECT_EQ(chnum::classify(U'/'), TokenKind::Punctuation);
    EXPECT_EQ(chnum::classify(U'@'), TokenKind::Punctuation);
    EXPECT_EQ(chnum::classify(U'`'), TokenKind::Punctuation);
    EXPECT_EQ(chnum::classify(U'~'), TokenKind::Punctuation);
    EXPECT_EQ(chnum::classify(U'”'), TokenKind::Punctuation);
    EXPECT_EQ(chnum::classify(U'、'), TokenKind::Punctuation);
    // White space, the ideographic space included, is Other and not Punctuation.
    EXPECT_EQ(chnum::classify(U' '), TokenKind::Other);
    EXPECT_EQ(chnum::classify(U'\n'), TokenKind::Other);
    EXPECT_EQ(chnum::classify(U'\u3000'), TokenKind::Other);
    // 几 is no digit to the classifier, yet the fragment finder below does report it as a fragment,
    // so the two have to be changed with care for each other.
    EXPECT_EQ(chnum::classify(U'几'), TokenKind::Other);
}

TEST(Tokens, MalformedBytesBecomeSingleByteTokens) {
    // A lone continuation byte, a truncated 3-byte sequence and an overlong NUL.
    const std::string text = std::string("\x80", 1) + "三" + std::string("\xE4\xB8", 2) + std::string("\xC0\x80", 2);
    // The eight bytes are one stray byte, three for 三, two of a cut-off sequence and two of an
    // overlong one. 三 stays whole and the other five bytes become a token each, which makes six.
    const auto tokens = chnum::tokenize(text);
    ASSERT_EQ(tokens.size(), 6u);
    EXPECT_EQ(tokens[0].ch, U'\uFFFD');
    EXPECT_EQ(tokens[1].ch, U'三');
    EXPECT_EQ(tokens[1].end, 4u);
    // One byte per malformed token keeps the offsets gapless, so text can be rebuilt without
    // losing or merging bad bytes.
    for (std::size_t k = 2; k < 6; ++k) EXPECT_EQ(tokens[k].end - tokens[k].start, 1u) << k;
}

// Fragments carry byte offsets, not token indices, so they can cut the original string directly.
std::vector<std::string> fragment_texts(const std::string & text) {
    std::vector<std::string> out;
    for (const auto & f : chnum::find_numeric_fragments(chnum::tokenize(text)))
        out.push_back(text.substr(f.start, f.end - f.start));
    return out;
}

// A fragment joins numerals with the characters that link them, so that no rule may convert just a
// piece. A suffix after a lone numeral stays outside: 三分钟 gives 三 and 五日 gives 五, while 三月五日
// inside a full date is kept in one piece. A weekday swallows one numeral, so 周一 gives nothing and
// 周一二 leaves 二.
TEST(NumericFragments, SpanWholeSpokenNumbers) {
    const struct {
        const char * text;
        std::vector<std::string> fragments;
    } cases[] = {
        {"二零二四年三月五日", {"二零二四年三月五日"}},
        {"三点二十分", {"三点二十分"}},
        {"百分之五十", {"百分之五十"}},
        {"三分之一", {"三分之一"}},
        {"一百二十三", {"一百二十三"}},
        {"三分钟", {"三"}},
        {"周一", {}},
        {"星期三和礼拜二", {}},
        {"周一二", {"二"}},
        {"第几个负数", {"几", "负"}},
        {"八年前", {"八"}},
        {"三月份", {"三"}},
        {"五日", {"五"}},
        {"三十秒", {"三十"}},
        {"约三十, 四十个", {"三十", "四十"}},
    };
    for (const auto & c : cases) EXPECT_EQ(fragment_texts(c.text), c.fragments) << c.text;
}

// Builds a candidate for bytes start to end, end excluded. The text comes last here so that it can
// be left out, whereas in Candidate it is the first member.
Candidate cand(std::size_t start, std::size_t end, std::uint16_t priority, std::string text = "x") {
    return Candidate{std::move(text), "test", start, end, priority};
}

// A candidate survives if it covers completely each fragment it overlaps. Bytes 6 to 15 cover the
// second fragment but start inside the first, and 0 to 13 cover the first but end inside the
// second, so both go. Merely touching a fragment, as 0 to 3 and 9 to 12 do, is no overlap.
TEST(FragmentGuard, KeepsOnlyCandidatesCoveringWholeFragments) {
    const std::vector<ByteRange> fragments = {{3, 9}, {12, 15}};
    std::vector<Candidate> cs = {
        cand(3, 9, 1, "exact"),     cand(0, 10, 1, "around"),  cand(3, 6, 1, "head"),
        cand(6, 9, 1, "tail"),      cand(0, 3, 1, "before"),   cand(9, 12, 1, "between"),
        cand(3, 15, 1, "both"),     cand(6, 15, 1, "cut_first"), cand(0, 13, 1, "cut_second"),
    };
    // Filters the vector in place and keeps the order of the survivors, which the comparison below
    // relies on.
    chnum::remove_fragment_cutters(cs, fragments);
    std::vector<std::string> kept;
    for (const auto & c : cs) kept.push_back(c.replacement);
    EXPECT_EQ(kept, (std::vector<std::string>{"exact", "around", "before", "between", "both"}));
}

std::vector<std::pair<std::size_t, std::size_t>> spans_of(const std::vector<Candidate> & cs) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto & c : cs) out.emplace_back(c.start, c.end);
    return out;
}

// Priority is compared before length: 30 to 40 is ten bytes long at priority 1 and still loses to
// the three bytes of 38 to 41 at priority 9. Winners are picked in that order but returned by
// start offset, as the splicing step needs them.
TEST(Resolver, PriorityThenLengthThenStart) {
    const std::vector<Candidate> cs = {
        cand(10, 14, 5),  // loses to the longer equal-priority span below
        cand(10, 16, 5),
        cand(20, 23, 5),  // equal length: the earlier start wins
        cand(21, 24, 5),
        cand(30, 40, 1),  // long but low priority
        cand(38, 41, 9),
        cand(50, 53, 5),  // same priority and length, apart: both kept
        cand(60, 63, 5),
    };
    const auto accepted = chnum::resolve_overlaps(cs, {});
    EXPECT_EQ(spans_of(accepted), (std::vector<std::pair<std::size_t, std::size_t>>{
                                      {10, 16}, {20, 23}, {38, 41}, {50, 53}, {60, 63}}));
}

// With priority, length and start all equal, the candidate proposed first wins, so the order in
// which rules add candidates is part of the result.
TEST(Resolver, FullTiesKeepProposalOrder) {
    const auto accepted = chnum::resolve_overlaps({cand(0, 3, 5, "first"), cand(0, 3, 5, "second")}, {});
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].replacement, "first");
}

// Ranges exclude their end. 0 to 5 and 8 to 12 only touch the protected bytes 5 to 8 and stay,
// while 7 to 9 shares byte 7 and is dropped.
TEST(Resolver, ProtectedRangeDropsCandidateWithoutCompetitor) {
    const ProtectedRange ranges[] = {{"test", 5, 8}};
    const auto accepted = chnum::resolve_overlaps({cand(0, 5, 1), cand(7, 9, 1), cand(8, 12, 1)}, ranges);
    EXPECT_EQ(spans_of(accepted), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}, {8, 12}}));
}

// The definition the ordered lookups must agree with: pairwise overlap tests throughout.
std::vector<Candidate> resolve_by_definition(std::vector<Candidate> cs, const std::vector<ProtectedRange> & ranges) {
    // Half-open overlap: spans that touch do not overlap. An empty range at 5 does overlap a span
    // 3 to 8, as 5 < 8 and 3 < 5, but not one that starts at 5.
    const auto overlap = [](std::size_t as, std::size_t ae, std::size_t bs, std::size_t be) { return as < be && bs < ae; };
    // Protection comes before the contest. Done afterwards, a protected candidate could first
    // knock out a weaker neighbour and then vanish itself, leaving neither.
    std::erase_if(cs, [&](const Candidate & c) {
        return std::any_of(ranges.begin(), ranges.end(),
                           [&](const ProtectedRange & r) { return overlap(r.start, r.end, c.start, c.end); });
    });
    // The sort has to be stable, or full ties would lose their proposal order.
    std::stable_sort(cs.begin(), cs.end(), [](const Candidate & a, const Candidate & b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        if (a.end - a.start != b.end - b.start) return a.end - a.start > b.end - b.start;
        return a.start < b.start;
    });
    std::vector<Candidate> accepted;
    // Each candidate is tested against accepted ones only, so one that has itself been rejected
    // blocks nobody.
    for (const auto & c : cs)
        if (std::none_of(accepted.begin(), accepted.end(),
                         [&](const Candidate & a) { return overlap(a.start, a.end, c.start, c.end); }))
            accepted.push_back(c);
    std::stable_sort(accepted.begin(), accepted.end(), [](const Candidate & a, const Candidate & b) { return a.start < b.start; });
    return accepted;
}

TEST(Resolver, ManyCandidatesAndRangesAgreeWithPairwiseTests) {
    // The fixed seed makes a failing round come back on the next run.
    std::mt19937 rng(1234);
    for (int round = 0; round < 500; ++round) {
        // Gives 17 to 76 candidates and 9 to 20 ranges per round, enough for many collisions
        // within some 200 bytes.
        const std::size_t n_candidates = 17 + rng() % 60;
        const std::size_t n_ranges = 9 + rng() % 12;
        std::vector<Candidate> cs;
        for (std::size_t k = 0; k < n_candidates; ++k) {
            const std::size_t start = rng() % 200;
            // Three priorities and lengths of 1 to 12 make ties common. The replacement is the
            // candidate's index, so comparing replacements later shows exactly which candidate
            // won, even between equal spans.
            cs.push_back(cand(start, start + 1 + rng() % 12, static_cast<std::uint16_t>(rng() % 3),
                              std::to_string(k)));
        }
        std::vector<ProtectedRange> ranges;
        for (std::size_t k = 0; k < n_ranges; ++k) {
            const std::size_t start = rng() % 220;
            // Some long ranges, so that a range starting early reaches past later ones.
            const std::size_t len = (k % 4 == 0) ? rng() % 40 : rng() % 4;
            // The length may be 0, so empty protected ranges are compared as well.
            ranges.push_back({"test", start, start + len});
        }
        const auto got = chnum::resolve_overlaps(cs, ranges);
        const auto want = resolve_by_definition(cs, ranges);
        // Guards the loop below, which indexes both lists with the same position.
        ASSERT_EQ(got.size(), want.size()) << "round " << round;
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].replacement, want[k].replacement) << round;
    }
}

// Offsets refer to the original text, however much earlier replacements grow or shrink it. After
// bc has become XYZ, 5 to 6 still means f, which the empty replacement deletes.
TEST(Replace, SplicesInStartOrderAndHandlesInsertions) {
    const std::string text = "abcdefgh";
    const Candidate swaps[] = {cand(1, 3, 1, "XYZ"), cand(5, 6, 1, "")};
    EXPECT_EQ(chnum::apply_replacements(text, swaps), "aXYZdegh");
    // Equal start and end insert without removing anything, and offset 8, the length of the text,
    // is valid and appends.
    const Candidate with_insertions[] = {cand(0, 0, 1, "<"), cand(2, 4, 1, "-"), cand(8, 8, 1, ">")};
    EXPECT_EQ(chnum::apply_replacements(text, with_insertions), "<ab-efgh>");
    EXPECT_EQ(chnum::apply_replacements(text, {}), text);
}

// A rule that proposes fixed candidates, to drive normalize without the core rules.
class FixedRule final : public chnum::NormalizeRule {
  public:
    // The id is kept as a view, so the caller's string must outlive the rule; the tests pass
    // literals.
    FixedRule(std::string_view id, std::uint16_t priority, std::vector<Candidate> cs)
        : id_(id), priority_(priority), cs_(std::move(cs)) {}
    std::string_view id() const override { return id_; }
    std::uint16_t priority() const override { return priority_; }
    // Works on copies, since the method is const and may be called more than once. It overwrites
    // the id and priority of each candidate with the rule's own, so the priority given to cand has
    // no effect here.
    void find(const chnum::RuleContext &, std::vector<Candidate> & out) const override {
        for (auto c : cs_) {
            c.rule_id = id_;
            c.priority = priority_;
            out.push_back(std::move(c));
        }
    }

  private:
    std::string_view id_;
    std::uint16_t priority_;
    std::vector<Candidate> cs_;
};

// Registration order is low, tie_a, high, tie_b. Sorting by falling priority must put high first
// and low last without swapping the two rules of priority 5.
TEST(Builder, SortsRulesByPriorityKeepingRegistrationOrderOnTies) {
    auto n = chnum::ChineseNumberNormalizerBuilder{}
                 .add_rule(std::make_unique<FixedRule>("low", 1, std::vector<Candidate>{}))
                 .add_rule(std::make_unique<FixedRule>("tie_a", 5, std::vector<Candidate>{}))
                 .add_rule(std::make_unique<FixedRule>("high", 9, std::vector<Candidate>{}))
                 .add_rule(std::make_unique<FixedRule>("tie_b", 5, std::vector<Candidate>{}))
                 .build();
    std::vector<std::string_view> ids;
    for (const auto & r : n.rules()) ids.push_back(r->id());
    EXPECT_EQ(ids, (std::vector<std::string_view>{"high", "tie_a", "tie_b", "low"}));
    EXPECT_TRUE(n.protectors().empty());
}

// The protector for x is added before the defaults, yet the one built from config.blacklist must
// come out in front of it.
TEST(Builder, DefaultRulesWithBlacklistFirst) {
    chnum::NormalizerConfig config;
    config.blacklist = {"三点"};
    const auto n = chnum::ChineseNumberNormalizerBuilder{}
                       .add_protector(std::make_unique<chnum::BlacklistProtector>(std::vector<std::string>{"x"}))
                       .with_config(config)
                       .with_default_core_rules()
                       .build();
    ASSERT_EQ(n.protectors().size(), 2u);
    EXPECT_EQ(n.protectors()[0]->id(), "blacklist");
    // words() is reached through the concrete class, as the list holds protectors by their base
    // type.
    const auto * first = dynamic_cast<const chnum::BlacklistProtector *>(n.protectors()[0].get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->words(), config.blacklist);
    std::vector<std::string_view> ids;
    for (const auto & r : n.rules()) ids.push_back(r->id());
    // Order from highest to lowest priority. It settles overlaps, for example abbr_number before
    // full_number makes 一百二 read as 120.
    EXPECT_EQ(ids, (std::vector<std::string_view>{"mixed_code", "percent", "permille", "fraction", "date", "ip",
                                                  "decimal", "time", "digit_sequence", "measure", "abbr_number",
                                                  "full_number"}));
}

TEST(Normalize, EmptyAndUnchangedTextsComeBackByteForByte) {
    const auto n = chnum::ChineseNumberNormalizerBuilder{}.with_default_core_rules().build();
    EXPECT_EQ(n.normalize(""), "");
    // The length of 10 counts bytes: four for "abc ", two invalid ones, a space and three for 三. A
    // lone digit is left alone, so even the invalid bytes have to come back as they were.
    const std::string odd = std::string("abc \xFF\xFE 三", 10) + "\n";
    EXPECT_EQ(n.normalize(odd), odd);
}

// In bytes, 十 is 0 to 3, 二 is 3 to 6 and 个 is 6 to 9. The guard acts before priorities count, so
// the proposal at priority 9 is dropped while the one at priority 1, outside the fragment, is
// applied.
TEST(Normalize, GuardRemovesCandidatesThatCutANumber) {
    // 十二 is one fragment: a proposal for 二 alone must not turn it into 十2.
    const auto n = chnum::ChineseNumberNormalizerBuilder{}
                       .add_rule(std::make_unique<FixedRule>("part", 9, std::vector<Candidate>{cand(3, 6, 0, "2")}))
                       .add_rule(std::make_unique<FixedRule>("word", 1, std::vector<Candidate>{cand(6, 9, 0, "W")}))
                       .build();
    EXPECT_EQ(n.normalize("十二个"), "十二W");
}

TEST(Blacklist, ProtectsEveryOccurrenceAndIgnoresEmptyWords) {
    chnum::NormalizerConfig config;
    config.blacklist = {"", "三点半", "点半"};
    const auto n = chnum::ChineseNumberNormalizerBuilder{}.with_config(config).with_default_core_rules().build();
    // Without the blacklist 三点半 would become 3:30. Both occurrences stay, though 点半 protects an
    // overlapping part of the same bytes, and the number further on is still converted.
    EXPECT_EQ(n.normalize("三点半和三点半, 一百二十三"), "三点半和三点半, 123");

    const chnum::BlacklistProtector protector({"", "aa"});
    const std::string text = "aaaa";
    const auto tokens = chnum::tokenize(text);
    std::vector<ProtectedRange> ranges;
    protector.find_protected_ranges({text, tokens, config}, ranges);
    // The search goes on after each match, so aa is found at 0 and 2 but not at 1. The empty word
    // adds no range.
    ASSERT_EQ(ranges.size(), 2u);  // not overlapping within one word
    EXPECT_EQ(ranges[0].start, 0u);
    EXPECT_EQ(ranges[1].start, 2u);
    EXPECT_EQ(ranges[1].protector_id, "blacklist");
}

// Each input depends on a changed setting: 一两三 on 两 in digit runs, 五六 on the minimum length of 2,
// and AB两三 on 两 in codes. Under the defaults 一两三 and AB两三 stay as they are.
TEST(Normalize, ConfigurationReachesTheRules) {
    chnum::NormalizerConfig config;
    config.min_digit_sequence_len = 2;
    config.allow_liang_in_digit_sequence = true;
    config.allow_liang_in_mixed_code = true;
    const auto n = chnum::ChineseNumberNormalizerBuilder{}.with_config(config).with_default_core_rules().build();
    EXPECT_EQ(n.normalize("一两三"), "123");
    EXPECT_EQ(n.normalize("房间五六"), "房间56");
    EXPECT_EQ(n.normalize("AB两三"), "AB23");
}

}  // namespace
