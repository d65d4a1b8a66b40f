// Digit sequences, measures, abbreviated numbers and full numbers with units.
#include <chnum/rule/rules.h>

#include "rule_util.h"

#include <array>
#include <string_view>

namespace chnum {

using namespace detail;

void DigitSequenceRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    const auto tokens = ctx.tokens;
    std::size_t i = 0;
    while (i < tokens.size()) {
        // A sequence starts only at the beginning of a run of digits.
        if (i > 0 && is_chinese_digit(tokens[i - 1].ch)) {
            ++i;
            continue;
        }
        auto seq = ctx.parser.parse_digit_sequence_at(tokens, i, ctx.config.min_digit_sequence_len,
                                                      ctx.config.allow_liang_in_digit_sequence);
        if (!seq) {
            ++i;
            continue;
        }
        if (i > 0 && tokens[i - 1].ch == U'负')
            out.push_back(make_candidate<DigitSequenceRule>(ctx, i - 1, seq->end, "负" + seq->text));
        else
            out.push_back(make_candidate<DigitSequenceRule>(ctx, i, seq->end, std::move(seq->text)));
        i = seq->end;
    }
}

namespace {

bool is_split_unit(char32_t c) { return c == U'块' || c == U'度' || c == U'米'; }

// What continues a number, so a trailing digit after 块/度/米 would be cut from it.
bool continues_number(char32_t c) { return is_numeral(c) || c == U'负' || c == U'点' || c == U'.'; }

// Tested in this order; the two-character words first, so 秒钟 is taken before 秒.
constexpr std::array<std::u32string_view, 21> kUnitWords = {
    U"公里", U"公斤", U"厘米", U"毫米", U"毫升", U"分钟", U"小时", U"秒钟", U"周岁", U"米", U"克",
    U"斤",   U"吨",   U"升",   U"秒",   U"岁",   U"楼",   U"倍",   U"元",   U"块",   U"度"};

bool word_at(std::span<const Token> tokens, std::size_t p, std::u32string_view word) {
    if (p + word.size() > tokens.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (tokens[p + k].ch != word[k]) return false;
    return true;
}

}  // namespace

void MeasureRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    const auto tokens = ctx.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const char32_t c = tokens[i].ch;
        if (!is_numeral(c)) continue;  // every reading starts with a numeral character
        if (i > 0) {
            const char32_t b = tokens[i - 1].ch;
            if (is_numeral(b) || b == U'负' || b == U'几' || b == U'幺' || b == U'点' || b == U'.' || is_ascii_digit(b))
                continue;
        }

        // Minutes and seconds: 三分二十秒.
        if (const auto minutes = full_number_at(ctx, i); minutes && at(tokens, minutes->end) == U'分') {
            const auto seconds = full_number_at(ctx, minutes->end + 1);
            if (seconds && at(tokens, seconds->end) == U'秒' && value_of(*seconds) <= 59) {
                out.push_back(make_candidate<MeasureRule>(ctx, i, seconds->end + 1,
                                                          minutes->text + "分" + seconds->text + "秒"));
                continue;
            }
        }

        // Number, unit and one digit: 三块五, 一米八, 三十八度五.
        {
            auto number = ctx.parser.parse_abbr_number_at(tokens, i);
            if (!number || !is_split_unit(at(tokens, number->end))) number = full_number_at(ctx, i);
            if (number) {
                const std::size_t u = number->end;
                const char32_t unit = at(tokens, u);
                const char32_t last = tokens[u - 1].ch;
                const int d = plain_digit(at(tokens, u + 1));
                if (is_split_unit(unit) && last != U'万' && last != U'亿' && d >= 1 &&
                    !continues_number(at(tokens, u + 2))) {
                    std::string text = number->text;
                    if (unit == U'度') {
                        text += '.';
                        text += static_cast<char>('0' + d);
                        text += "度";
                    } else {
                        text += written(ctx, u, u + 1);
                        text += static_cast<char>('0' + d);
                    }
                    out.push_back(make_candidate<MeasureRule>(ctx, i, u + 2, std::move(text)));
                    continue;
                }
            }
        }

        // One digit and a unit word: 三公里, 两斤, 十米.
        const int value = c == U'十' ? 10 : (c == U'两' ? 2 : plain_digit(c));
        if (value < 1) continue;
        for (const auto word : kUnitWords) {
            if (!word_at(tokens, i + 1, word)) continue;
            const std::size_t end = i + 1 + word.size();
            const bool money_or_degree = word == U"块" || word == U"度" || word == U"元";
            const bool split_unit = word == U"块" || word == U"米" || word == U"度";
            // 一块 and 一度 are mostly "together" and "once"; 三块五 is the reading above.
            const bool refused = (c == U'一' && money_or_degree) || (split_unit && continues_number(at(tokens, end)));
            if (!refused)
                out.push_back(make_candidate<MeasureRule>(ctx, i, end, std::to_string(value) + std::string(written(ctx, i + 1, end))));
            break;
        }
    }
}

void AbbrNumberRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    const auto tokens = ctx.tokens;
    const std::size_t n = tokens.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && tokens[i - 1].ch == U'负') continue;
        // Only worth parsing when a 万, 千 or 百 follows within the numeral run.
        bool has_unit = false;
        for (std::size_t k = i; k < n && k < i + 32; ++k) {
            const char32_t c = tokens[k].ch;
            if (c == U'万' || c == U'千' || c == U'百') {
                has_unit = true;
                break;
            }
            if (!is_numeral(c) && c != U'负') break;
        }
        if (!has_unit) continue;
        const bool negative = tokens[i].ch == U'负';
        auto number = ctx.parser.parse_abbr_number_at(tokens, negative ? i + 1 : i);
        if (!number) continue;
        out.push_back(make_candidate<AbbrNumberRule>(ctx, i, number->end,
                                                     negative ? "-" + number->text : std::move(number->text)));
    }
}

namespace {

bool is_measure_word(char32_t c) {
    switch (c) {
    case U'个': case U'人': case U'元': case U'克': case U'升': case U'名':
    case U'吨': case U'字': case U'户': case U'米': case U'美':
        return true;
    default:
        return false;
    }
}

constexpr std::size_t kMaxRun = 32;

// The full-number state after each prefix of the run: every reading below pushes a prefix of the
// same tokens, so one pass serves all ends.
struct Prefix {
    FullNumberState state;
    bool has_wan = false;
    bool has_yi = false;
};

}  // namespace

void FullNumberRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    const auto tokens = ctx.tokens;
    const std::size_t n = tokens.size();
    std::array<Prefix, kMaxRun + 1> prefixes;
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = tokens[i].ch;
        // Runs of digits are DigitSequenceRule's.
        if (is_chinese_digit(c) && ((i > 0 && is_chinese_digit(tokens[i - 1].ch)) || is_chinese_digit(at(tokens, i + 1))))
            continue;
        std::size_t r = i;
        while (r < n && r - i < kMaxRun && (is_numeral(tokens[r].ch) || tokens[r].ch == U'负')) ++r;
        if (r == i) continue;

        const bool negative = c == U'负';
        const std::size_t h = negative ? i + 1 : i;
        prefixes[0] = Prefix{};
        std::size_t accepted = 0;  // prefixes[k] is valid for k <= accepted
        for (std::size_t k = h; k < r; ++k) {
            Prefix next = prefixes[accepted];
            if (!next.state.push(tokens[k].ch)) break;
            next.has_wan = next.has_wan || tokens[k].ch == U'万';
            next.has_yi = next.has_yi || tokens[k].ch == U'亿';
            prefixes[++accepted] = next;
        }
        const std::string sign = negative ? "-" : "";

        for (std::size_t m = r; m > i; --m) {
            // a. A big-unit tail kept as written: 三百万 → 300万, 三万亿 → 3万亿.
            std::size_t tail = 0;
            if (m >= h + 3 && tokens[m - 2].ch == U'万' && tokens[m - 1].ch == U'亿') tail = 2;
            else if (tokens[m - 1].ch == U'万' || tokens[m - 1].ch == U'亿') tail = 1;
            if (tail > 0 && m >= h + tail + 1) {
                const std::size_t head = m - tail - h;
                if (head <= accepted) {
                    const Prefix & p = prefixes[head];
                    // The tail must be the largest unit: 三亿五千万 is read whole below.
                    const bool tail_is_wan = tokens[m - tail].ch == U'万';
                    const bool clash = tail_is_wan ? (p.has_wan || p.has_yi) : p.has_yi;
                    if (!clash && (p.state.count == 1 || p.state.has_unit) && p.state.value() != 0) {
                        out.push_back(make_candidate<FullNumberRule>(
                            ctx, i, m, sign + std::to_string(p.state.value()) + std::string(written(ctx, m - tail, m))));
                        break;
                    }
                }
            }
            // b. Plain: 一百二十三 → 123.
            if (m > h && m - h <= accepted) {
                const FullNumberState & s = prefixes[m - h].state;
                if (s.count >= 2 && s.has_unit) {
                    out.push_back(make_candidate<FullNumberRule>(ctx, i, m, sign + std::to_string(s.value())));
                    break;
                }
            }
            // c. A unit that the next unit refused, before a measure word.
            const char32_t last = tokens[m - 1].ch;
            if (!negative && (last == U'万' || last == U'千' || last == U'亿') && m < n &&
                is_measure_word(tokens[m].ch) && m - 1 > i && m - 1 - i <= accepted) {
                const FullNumberState & s = prefixes[m - 1 - i].state;
                if (s.count >= 2 && s.has_unit) {
                    out.push_back(make_candidate<FullNumberRule>(ctx, i, m,
                                                                 std::to_string(s.value()) + std::string(written(ctx, m - 1, m))));
                    break;
                }
            }
        }
    }
}

}  // namespace chnum
