#pragma once
// The twelve core rules. Each is a stateless value; ids and priorities are fixed.

#include <chnum/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace chnum {

#define CHNUM_RULE(Name, Id, Priority)                                                     \
    class Name final : public NormalizeRule {                                              \
      public:                                                                              \
        static constexpr std::string_view kId = Id;                                        \
        static constexpr std::uint16_t kPriority = Priority;                               \
        std::string_view id() const override { return kId; }                               \
        std::uint16_t priority() const override { return kPriority; }                      \
        void find(const RuleContext & context, std::vector<Candidate> & out) const override; \
    }

// Letters and digits mixed with Chinese digits: A一二三 → A123.
CHNUM_RULE(MixedCodeRule, "mixed_code", 900);
// 百分之 + number → number%; 千分之 + number → number‰ (负 in front gives a minus).
CHNUM_RULE(PercentRule, "percent", 850);
CHNUM_RULE(PermilleRule, "permille", 850);
// 三分之一 → 1/3.
CHNUM_RULE(FractionRule, "fraction", 830);
// 二零二四年三月五日 → 2024年3月5日; 三月五号 → 3月5号.
CHNUM_RULE(DateRule, "date", 800);
// 一九二点一六八点一点一 → 192.168.1.1.
CHNUM_RULE(IpRule, "ip", 790);
// 三点一四 → 3.14; 三点五万 → 3.5万; not where the text reads as a clock time.
CHNUM_RULE(DecimalRule, "decimal", 780);
// 三点半 → 3:30, 下午三点零五 → 下午3:05, 下午三点 → 下午3点.
CHNUM_RULE(TimeRule, "time", 700);
// 二零二四 → 2024 (three digits or more).
CHNUM_RULE(DigitSequenceRule, "digit_sequence", 600);
// 三分二十秒 → 3分20秒, 三块五 → 3块5, 三十八度五 → 38.5度, 三公里 → 3公里.
CHNUM_RULE(MeasureRule, "measure", 550);
// 一百二 → 120, 三万五 → 35000.
CHNUM_RULE(AbbrNumberRule, "abbr_number", 500);
// 一百二十三 → 123, 三百万 → 300万.
CHNUM_RULE(FullNumberRule, "full_number", 400);

#undef CHNUM_RULE

}  // namespace chnum
