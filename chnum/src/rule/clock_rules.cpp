// Decimals and clock times, which compete for "number 点 number".
#include <chnum/rule/rules.h>

#include "rule_util.h"

#include <initializer_list>
#include <string_view>

namespace chnum {

using namespace detail;

namespace {

enum class TimeContext { NoContext, DayWord, TimeOfDay };

bool ends_with(std::span<const Token> tokens, std::size_t i, std::u32string_view word) {
    if (word.size() > i) return false;
    const std::size_t from = i - word.size();
    for (std::size_t k = 0; k < word.size(); ++k)
        if (tokens[from + k].ch != word[k]) return false;
    return true;
}

bool ends_with_any(std::span<const Token> tokens, std::size_t i, std::initializer_list<std::u32string_view> words) {
    for (auto w : words)
        if (ends_with(tokens, i, w)) return true;
    return false;
}

// What the text before token i says about a following "number 点": a time of day makes it a clock
// time even without minutes (下午三点), a day word only with more evidence.
TimeContext time_context(std::span<const Token> tokens, std::size_t i) {
    if (ends_with_any(tokens, i, {U"凌晨", U"清晨", U"早上", U"早晨", U"今早", U"今晨", U"明早", U"上午",
                                  U"中午", U"午后", U"下午", U"傍晚", U"晚上", U"今晚", U"明晚", U"昨晚",
                                  U"每晚", U"当晚", U"今夜", U"夜里", U"半夜", U"深夜", U"午夜"}))
        return TimeContext::TimeOfDay;
    if (ends_with_any(tokens, i, {U"今天", U"明天", U"昨天", U"前天", U"后天", U"当天", U"每天", U"那天"}))
        return TimeContext::DayWord;
    if (i >= 1) {
        const char32_t d = tokens[i - 1].ch;
        const bool weekday = d == U'一' || d == U'二' || d == U'三' || d == U'四' || d == U'五' ||
                             d == U'六' || d == U'日' || d == U'天';
        if (weekday && ends_with_any(tokens, i - 1, {U"周", U"星期", U"礼拜"})) return TimeContext::DayWord;
    }
    return TimeContext::NoContext;
}

struct Minute {
    std::int64_t value;
    std::size_t end;  // after the minute's number (a following 分 is not included)
};

// The minutes after the hour's 点 or 时 at position p.
std::optional<Minute> clock_minute(const RuleContext & ctx, std::size_t hour_start, std::size_t p) {
    const auto tokens = ctx.tokens;
    const char32_t c = at(tokens, p);
    if (c == U'〇' || c == U'零') {
        const int d = plain_digit(at(tokens, p + 1));
        if (d < 1) return std::nullopt;
        if (p + 2 < tokens.size()) {
            const char32_t next = tokens[p + 2].ch;
            if (is_numeral(next) || next == U'负') return std::nullopt;
            if (next == U'分') {
                if (at(tokens, p + 3) == U'钟') return std::nullopt;  // 三点零五分钟 is a duration
                return Minute{d, p + 2};
            }
        }
        // 三点零五 alone is the decimal 3.05; 下午三点零五 is a time.
        if (time_context(tokens, hour_start) == TimeContext::NoContext) return std::nullopt;
        return Minute{d, p + 2};
    }
    const auto n = full_number_at(ctx, p);
    if (!n) return std::nullopt;
    const std::size_t e = n->end;
    if (at(tokens, e) == U'分' && at(tokens, e + 1) == U'钟') return std::nullopt;
    const auto v = value_of(*n);
    if (v >= 10 && v <= 59) return Minute{v, e};
    // A single-digit minute needs 分 and a time context: 三点五分 alone is 3.5分.
    if (v >= 0 && v <= 9 && e - p == 1 && at(tokens, e) == U'分' &&
        time_context(tokens, hour_start) != TimeContext::NoContext)
        return Minute{v, e};
    return std::nullopt;
}

}  // namespace

void DecimalRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    if (!contains(ctx.text, "点")) return;
    const auto tokens = ctx.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!is_numeral(tokens[i].ch) && tokens[i].ch != U'负') continue;
        if (const auto hour = full_number_at(ctx, i);
            hour && value_of(*hour) < 24 && at(tokens, hour->end) == U'点' &&
            clock_minute(ctx, i, hour->end + 1))
            continue;  // read as a clock time
        auto decimal = ctx.parser.parse_decimal_at(tokens, i, {.allow_leading_point = false, .absorb_fen = true});
        if (!decimal || integer_part_is_abbreviated(ctx, i)) continue;
        std::size_t end = decimal->end;
        if (const char32_t big = at(tokens, end); big == U'万' || big == U'亿') {
            decimal->text += written(ctx, end, end + 1);
            ++end;
        }
        out.push_back(make_candidate<DecimalRule>(ctx, i, end, std::move(decimal->text)));
    }
}

void TimeRule::find(const RuleContext & ctx, std::vector<Candidate> & out) const {
    if (!contains(ctx.text, "点") && !contains(ctx.text, "时")) return;
    const auto tokens = ctx.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!is_numeral(tokens[i].ch)) continue;
        const auto hour = full_number_at(ctx, i);
        if (!hour || value_of(*hour) >= 24) continue;
        const char32_t marker = at(tokens, hour->end);
        if (marker != U'点' && marker != U'时') continue;
        const std::size_t j = hour->end + 1;
        const char32_t next = at(tokens, j);

        if (next == U'半') {
            out.push_back(make_candidate<TimeRule>(ctx, i, j + 1, hour->text + ":30"));
            continue;
        }
        if (const auto minute = clock_minute(ctx, i, j)) {
            std::size_t e = minute->end;
            if (at(tokens, e) == U'分') ++e;
            if (at(tokens, e) == U'秒') continue;  // 三点二十秒 is no clock time
            std::string text = hour->text + ":";
            if (minute->value < 10) text.push_back('0');
            text += std::to_string(minute->value);
            out.push_back(make_candidate<TimeRule>(ctx, i, e, std::move(text)));
            continue;
        }
        bool hour_only = next == U'整' || next == U'钟';
        if (!hour_only) {
            const TimeContext tc = time_context(tokens, i);
            // 今天一点 is more often "today, a little" than one o'clock.
            const bool lone_yi_after_day = hour->end - i == 1 && tokens[i].ch == U'一' && tc == TimeContext::DayWord;
            hour_only = tc != TimeContext::NoContext && !lone_yi_after_day && !is_numeral(next) && next != U'负';
        }
        if (hour_only) {
            std::string text = hour->text;
            text += written(ctx, j - 1, j);
            out.push_back(make_candidate<TimeRule>(ctx, i, j, std::move(text)));
        }
    }
}

}  // namespace chnum
