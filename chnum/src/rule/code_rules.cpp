// Mixed letter-digit codes, percentages, permilles and fractions.
#include <chnum/rule/rules.h>

#include "rule_util.h"

#include <array>

namespace chnum {

using namespace detail;

namespace {

// Sets both where a run ends and what may be copied from it: whatever is not a Chinese digit here
// is ASCII, which the narrowing cast in MixedCodeRule relies on.
bool is_code_char(char32_t c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || is_chinese_digit(c) || c == U'*' || c == U'-' || c == U'_';
}

}  // namespace

// Takes each maximal run of code characters whole and converts it only if it mixes Chinese digits
// with ASCII letters or digits: A一二 becomes A12.
void MixedCodeRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    const auto tokens = ctx.tokens;
    const std::size_t n = tokens.size();
    std::size_t i = 0;
    while (i < n) {
        if (!is_code_char(tokens[i].ch)) {
            ++i;
            continue;
        }
        // The signs *, - and _ extend a run but raise neither count, so 一-二 has no latin character
        // and is left alone.
        std::size_t j = i;
        std::size_t latin = 0;
        std::size_t chinese = 0;
        bool refused = false;
        for (; j < n && is_code_char(tokens[j].ch); ++j) {
            const char32_t c = tokens[j].ch;
            if (is_ascii_letter(c) || is_ascii_digit(c)) ++latin;
            else if (c == U'两') {
                // Without the option, one 两 refuses the whole run, not just that character.
                if (ctx.config.allow_liang_in_mixed_code) ++chinese;
                else refused = true;
            } else if (is_chinese_digit(c)) ++chinese;
        }
        // A lone 一 at the edge of a word (一AB, AB一) is far more often the word "one" than a code digit.
        const bool lone_yi_at_edge =
            chinese == 1 && latin >= 2 && (tokens[i].ch == U'一' || tokens[j - 1].ch == U'一');
        if (!refused && chinese >= 1 && latin >= 1 && !lone_yi_at_edge) {
            std::string text;
            for (std::size_t k = i; k < j; ++k) {
                const char32_t c = tokens[k].ch;
                if (is_chinese_digit(c)) text.push_back(static_cast<char>('0' + sequence_digit(c)));
                else text.push_back(static_cast<char>(c));  // ASCII
            }
            out.push_back(make_candidate<MixedCodeRule>(ctx, i, j, std::move(text)));
        }
        // The run holds at least tokens[i], so j is past i and the scan moves on.
        i = j;
    }
}

namespace {

// Finds the three-character marker, then reads the number after it and puts the suffix behind:
// 百分之五 becomes 5%. With 负 in front, both the signed reading and, one token later, the unsigned one
// are emitted; resolve_overlaps prefers the longer span at equal priority.
template <class Rule>
void find_rate(const RuleContext & ctx, std::vector<Candidate> & out, const std::array<char32_t, 3> & marker,
               std::string_view suffix) {
    const auto tokens = ctx.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const bool negative = tokens[i].ch == U'负';
        const std::size_t m = negative ? i + 1 : i;
        if (at(tokens, m) != marker[0] || at(tokens, m + 1) != marker[1] || at(tokens, m + 2) != marker[2]) continue;
        const std::size_t p = m + 3;

        // The readings are tried in order, decimal, abbreviated, full, and the first one that
        // holds wins.
        std::optional<ParsedNumber> number =
            ctx.parser.parse_decimal_at(tokens, p, {.allow_leading_point = true, .absorb_fen = false});
        if (number && integer_part_is_abbreviated(ctx, p)) number.reset();
        if (!number) {
            number = ctx.parser.parse_abbr_number_at(tokens, p);
            if (number) {
                const char32_t after = at(tokens, number->end);
                // An abbreviated reading that stops right before more of a number would cut it in
                // two, so the full reading gets its turn instead.
                if (is_numeral(after) || after == U'点' || after == U'负') number.reset();
            }
        }
        if (!number) number = full_number_at(ctx, p);
        if (!number) continue;

        std::string text = negative ? "-" : "";
        text += number->text;
        text += suffix;
        out.push_back(make_candidate<Rule>(ctx, i, number->end, std::move(text)));
    }
}

}  // namespace

void PercentRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    if (!contains(ctx.text, "百分之")) return;
    find_rate<PercentRule>(ctx, out, {U'百', U'分', U'之'}, "%");
}

void PermilleRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    if (!contains(ctx.text, "千分之")) return;
    find_rate<PermilleRule>(ctx, out, {U'千', U'分', U'之'}, "‰");
}

// The denominator is spoken first but written last: 三分之一 gives 1/3. A numerator followed by 点
// drops the whole fraction, since its decimal part would be left behind.
void FractionRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    if (!contains(ctx.text, "分之")) return;
    const auto tokens = ctx.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto denominator = full_number_at(ctx, i);
        if (!denominator) continue;
        const std::size_t d = denominator->end;
        if (at(tokens, d) != U'分' || at(tokens, d + 1) != U'之') continue;
        const auto numerator = full_number_at(ctx, d + 2);
        if (!numerator || at(tokens, numerator->end) == U'点') continue;  // 三分之一点五
        out.push_back(make_candidate<FractionRule>(ctx, i, numerator->end,
                                                   numerator->text + "/" + denominator->text));
    }
}

}  // namespace chnum
