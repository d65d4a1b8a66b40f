// Dates and IP addresses.
#include <chnum/rule/rules.h>

#include "rule_util.h"

namespace chnum {

using namespace detail;

namespace {

struct Month {
    std::string text;
    std::size_t end;  // after 月
};

struct Day {
    std::string text;  // the number with 号 or 日 when one follows
    std::size_t end;
};

std::optional<Month> parse_month(const RuleContext & ctx, std::size_t p) {
    auto n = full_number_at(ctx, p);
    if (!n || at(ctx.tokens, n->end) != U'月') return std::nullopt;
    const auto v = value_of(*n);
    if (v < 1 || v > 12) return std::nullopt;
    return Month{std::move(n->text), n->end + 1};
}

std::optional<Day> parse_day(const RuleContext & ctx, std::size_t p) {
    auto n = full_number_at(ctx, p);
    if (!n) return std::nullopt;
    const auto v = value_of(*n);
    if (v < 1 || v > 31) return std::nullopt;
    Day day{std::move(n->text), n->end};
    const char32_t suffix = at(ctx.tokens, day.end);
    if (suffix == U'号' || suffix == U'日') {
        day.text += written(ctx, day.end, day.end + 1);
        ++day.end;
    }
    return day;
}

}  // namespace

void DateRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    const bool has_year = contains(ctx.text, "年");
    const bool has_month = contains(ctx.text, "月");
    if (!has_year && !has_month) return;
    const auto tokens = ctx.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!is_chinese_digit(tokens[i].ch) && !is_numeral(tokens[i].ch)) continue;
        // Inside a number (the character before belongs to the same numeric fragment) every year
        // reading would cut it and be dropped by the guard. Skipping it matters: read digit by digit,
        // each such year runs to the end of the digits, which costs quadratic time and memory on a
        // long run.
        const bool inside_number = i > 0 && is_fragment_numeral(tokens[i - 1].ch) && !is_weekday(tokens, i - 1);
        if (has_year && !inside_number) {
            auto year = ctx.parser.parse_digit_sequence_at(tokens, i, 2, false);
            if (!year) year = full_number_at(ctx, i);
            if (year && at(tokens, year->end) == U'年') {
                std::string text = year->text + "年";
                std::size_t end = year->end + 1;
                auto month = parse_month(ctx, end);
                // 二零二四年月: a 月 with no month number is no date.
                if (month || at(tokens, end) != U'月') {
                    if (month) {
                        text += month->text + "月";
                        end = month->end;
                        if (auto day = parse_day(ctx, end)) {
                            text += day->text;
                            end = day->end;
                        }
                    }
                    out.push_back(make_candidate<DateRule>(ctx, i, end, std::move(text)));
                }
            }
        }
        if (has_month) {
            if (auto month = parse_month(ctx, i)) {
                if (auto day = parse_day(ctx, month->end))
                    out.push_back(make_candidate<DateRule>(ctx, i, day->end, month->text + "月" + day->text));
            }
        }
    }
}

namespace {

bool is_separator(char32_t c) { return c == U'点' || c == U'.'; }

// Characters an address may start with: ASCII digits and the Chinese digits and small units.
bool is_address_char(char32_t c) {
    return is_ascii_digit(c) || is_chinese_digit(c) || c == U'十' || c == U'百' || c == U'千';
}

// What may not stand right before or right after an address: it would be part of a longer token.
bool joins_address(char32_t c) {
    return is_address_char(c) || is_ascii_letter(c) || c == U'-' || c == U'_';
}

// A digit read one by one in an address: ASCII, or Chinese with 幺 as 1; 两 is not one.
int octet_digit(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<int>(c - U'0');
    if (c == U'幺') return 1;
    return plain_digit(c);
}

struct Octet {
    std::string text;
    std::size_t end = 0;
    bool spoken_digits = false;  // read digit by digit with two or three digits
};

std::optional<Octet> read_octet(std::span<const Token> tokens, std::size_t p) {
    const std::size_t n = tokens.size();
    // Digit by digit, at most three.
    std::size_t digit_end = p;
    int digit_value = 0;
    std::string digit_text;
    while (digit_end < n && digit_end < p + 3) {
        const int d = octet_digit(tokens[digit_end].ch);
        if (d < 0) break;
        digit_value = digit_value * 10 + d;
        digit_text.push_back(static_cast<char>('0' + d));
        ++digit_end;
    }
    // As a number with units (二百五十), at most six characters and 255.
    std::size_t full_end = 0;
    std::int64_t full_value = 0;
    FullNumberState state;
    for (std::size_t e = p + 1; e <= n && e <= p + 6; ++e) {
        if (!state.push(tokens[e - 1].ch)) break;
        if ((state.count == 1 || state.has_unit) && state.value() <= 255) {
            full_end = e;
            full_value = state.value();
        }
        if (e >= n || !(is_numeral(tokens[e].ch) || tokens[e].ch == U'负')) break;
    }
    if (digit_end > p && digit_end >= full_end) {
        if (digit_value > 255) return std::nullopt;
        return Octet{std::move(digit_text), digit_end, digit_end - p >= 2};
    }
    if (full_end == 0) return std::nullopt;
    return Octet{std::to_string(full_value), full_end, false};
}

}  // namespace

void IpRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    const auto tokens = ctx.tokens;
    std::size_t separators = 0;
    for (const auto & t : tokens) separators += is_separator(t.ch) ? 1 : 0;
    if (separators < 3) return;
    for (std::size_t s = 0; s < tokens.size(); ++s) {
        if (!is_address_char(tokens[s].ch)) continue;
        if (s > 0 && joins_address(tokens[s - 1].ch)) continue;
        std::string text;
        std::size_t p = s;
        bool spoken_digits = false;
        bool ok = true;
        for (int k = 0; k < 4 && ok; ++k) {
            if (k > 0) {
                if (!is_separator(at(tokens, p))) {
                    ok = false;
                    break;
                }
                ++p;
                text.push_back('.');
            }
            auto octet = read_octet(tokens, p);
            if (!octet) {
                ok = false;
                break;
            }
            text += octet->text;
            p = octet->end;
            spoken_digits = spoken_digits || octet->spoken_digits;
        }
        // Without an octet spoken digit by digit (幺九二), 十点二十点三十点四十 reads as numbers.
        if (!ok || !spoken_digits) continue;
        if (p < tokens.size() && (is_separator(tokens[p].ch) || joins_address(tokens[p].ch))) continue;
        out.push_back(make_candidate<IpRule>(ctx, s, p, std::move(text)));
    }
}

}  // namespace chnum
