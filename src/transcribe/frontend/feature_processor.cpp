/*
 * Turns filter-bank frames into model input: neighbouring frames are stacked side by side into
 * wider rows, then the columns are shifted and scaled by coefficients parsed from a text file.
 * create checks the stacking parameters, picks out the two coefficient lines and hands the parsed
 * vectors to from_vectors. process is process_rows over the whole input; a caller holding part of
 * the frames asks frames_for_rows which ones it needs and passes that window to process_rows. Both
 * compute frame positions with the same formula, so a change to one has to be made in the other.
 */
#include "transcribe/frontend/feature_processor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "logging/log.h"
#include "fsutil/file_io.h"
#include "text/utf8.h"
#include "transcribe/frontend/frontend_limits.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger & log() {
    static const logging::Logger l{"quorvel_lib::transcribe::feature_processor"};
    return l;
}

// Length of the Unicode white-space character at the start of `s` (0 when there is none).
std::size_t white_space_len(std::string_view s) {
    std::size_t i = 0;
    const char32_t c = text::next_code_point(s, i);
    // The min keeps the length inside s even if a cut-off sequence moves i past the end, so the
    // caller can pass it straight to remove_prefix.
    return text::is_white_space(c) ? std::min(i, s.size()) : 0;
}

std::expected<float, std::string> parse_float(std::string_view piece) {
    // A lone '+' and forms such as "+-1" or "++1" keep their sign, so from_chars rejects them
    // instead of reading the rest as a number.
    std::string_view s = piece;
    // from_chars takes no leading '+', which Kaldi files and the reader we follow accept.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    float v = 0.0f;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars leaves v untouched here and does not say which way the value went, so the text is
    // read again as a double: 1e39 fits a double and becomes infinity when narrowed, 1e-60 becomes
    // 0.
    if (ec == std::errc::result_out_of_range) {
        // Like the usual float parsers: overflow saturates to infinity, underflow to zero.
        const double d = std::strtod(std::string(s).c_str(), nullptr);
        return static_cast<float>(d);
    }
    // The whole piece has to be used up: "1.5x" parses as 1.5 but leaves ptr on the 'x' and is
    // refused.
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::unexpected(fmt::format("无效的浮点数 \"{}\"", piece));
    return v;
}

}  // namespace

std::expected<std::vector<float>, std::string> parse_kaldi_vector(std::string_view line) {
    const auto open = line.find('[');
    if (open == std::string_view::npos) return std::unexpected(std::string("未找到 '[' "));
    const auto close = line.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("未找到 ']' "));
    // In "] 1 [" both brackets are found but in the wrong order; the length below would wrap
    // around and substr would take all that follows '['.
    if (close <= open) return std::unexpected(std::string("方括号位置错误"));

    std::vector<float> values;
    // Nothing but white space between the brackets is no error: it gives an empty vector.
    std::string_view rest = line.substr(open + 1, close - open - 1);
    while (!rest.empty()) {
        if (auto ws = white_space_len(rest)) {
            rest.remove_prefix(ws);
            continue;
        }
        // The front is known not to be white space, so the token holds at least one character and
        // each pass shortens rest. Stepping by whole code points keeps the white-space test off
        // the middle of a multi-byte character.
        std::size_t end = 0;
        while (end < rest.size() && white_space_len(rest.substr(end)) == 0) text::next_code_point(rest, end);
        end = std::min(end, rest.size());  // a cut-off sequence at the end of the line
        auto v = parse_float(rest.substr(0, end));
        if (!v) return std::unexpected("解析数值失败: " + v.error());
        values.push_back(*v);
        rest.remove_prefix(end);
    }
    return values;
}

FeatureProcessor FeatureProcessor::from_vectors(std::vector<float> means, std::vector<float> vars, std::size_t lfr_m,
                                                std::size_t lfr_n) {
    // Nothing is checked here. process_rows takes its column count from means_ and reads vars_ up
    // to the same index, which is why the lengths must match, and lfr_n is the divisor in
    // row_count.
    FeatureProcessor p;
    p.means_ = std::move(means);
    p.vars_ = std::move(vars);
    p.lfr_m_ = lfr_m;
    p.lfr_n_ = lfr_n;
    return p;
}

std::expected<FeatureProcessor, std::string> FeatureProcessor::create(const std::filesystem::path & cmvn_file,
                                                                      std::size_t lfr_m, std::size_t lfr_n) {
    log().debug("初始化特征处理器: lfr_m={}, lfr_n={}, cmvn_file={}", lfr_m, lfr_n, text::quoted(cmvn_file.string()));
    // A step of 0 frames would never advance; refuse it instead of dividing by it. The upper bounds
    // keep the stacked width (n_mels x lfr_m) and the row count far from overflow.
    if (lfr_n == 0) return std::unexpected(std::string("LFR 参数无效: lfr_n 必须至少为 1"));
    if (lfr_n > kMaxLfrN) return std::unexpected(fmt::format("LFR 参数无效: lfr_n={} 超出上限 {}", lfr_n, kMaxLfrN));
    // lfr_m has no lower bound: 0 passes, and process_rows then returns rows of zero width.
    if (lfr_m > kMaxLfrM) return std::unexpected(fmt::format("LFR 参数无效: lfr_m={} 超出上限 {}", lfr_m, kMaxLfrM));

    auto content = fsutil::read_utf8_file(cmvn_file);
    if (!content) return std::unexpected("读取 am.mvn 失败: " + content.error().description);

    // These are views into content, which therefore has to outlive the parsing below.
    std::vector<std::string_view> coef_lines;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // Without a final newline nl is npos, and substr then takes all that is left as the last
        // line.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The whole line is kept for parse_kaldi_vector, so the tag and its bracketed numbers must
        // stand on one line.
        if (line.find("<LearnRateCoef>") != std::string_view::npos) coef_lines.push_back(line);
    }
    // Further matching lines are tolerated and ignored; the first two count, in file order.
    if (coef_lines.size() < 2)
        return std::unexpected(fmt::format("am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: {}", coef_lines.size()));

    auto means = parse_kaldi_vector(coef_lines[0]);
    if (!means) return std::unexpected(means.error());
    auto vars = parse_kaldi_vector(coef_lines[1]);
    if (!vars) return std::unexpected(vars.error());
    if (means->size() != vars->size())
        return std::unexpected(fmt::format("CMVN 参数维度不匹配: mean={}, var={}", means->size(), vars->size()));

    log().write(logging::Level::Trace,
                fmt::format("CMVN 参数加载: mean 维度={}, var 维度={}", means->size(), vars->size()));
    log().write(logging::Level::Trace, fmt::format("CMVN 参数加载成功，维度: {}", means->size()));
    return from_vectors(std::move(*means), std::move(*vars), lfr_m, lfr_n);
}

// For example, 7 frames with lfr_n 6 give 7/6 = 1.17, so 2 rows. Integer arithmetic could give
// another count above 2^24 frames, where the float conversion starts to round.
std::size_t FeatureProcessor::row_count(std::size_t total) const {
    // The row count follows the float quotient rounded up, as the models were trained with.
    return total == 0 ? 0 : static_cast<std::size_t>(std::ceil(static_cast<float>(total) / static_cast<float>(lfr_n_)));
}

std::pair<std::size_t, std::size_t> FeatureProcessor::frames_for_rows(std::size_t total, std::size_t first,
                                                                       std::size_t count) const {
    if (total == 0 || count == 0 || lfr_m_ == 0) return {0, 0};
    const auto left = static_cast<std::ptrdiff_t>((lfr_m_ - 1) / 2);
    const auto last = static_cast<std::ptrdiff_t>(total) - 1;
    // Signed arithmetic is needed because row 0 starts before the first frame. With lfr_m 7, lfr_n
    // 6 and 20 frames, left is 3, so row 0 starts at -3, clamped to 0; rows 1 and 2 run from 6 - 3
    // = 3 to 12 - 3 + 6 = 15, returned as {3, 16}.
    const auto begin = std::clamp(static_cast<std::ptrdiff_t>(first * lfr_n_) - left, std::ptrdiff_t{0}, last);
    const auto end = std::clamp(static_cast<std::ptrdiff_t>((first + count - 1) * lfr_n_) - left +
                                    static_cast<std::ptrdiff_t>(lfr_m_) - 1,
                                std::ptrdiff_t{0}, last);
    return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end) + 1};
}

Array2f FeatureProcessor::process(Array2f features) const {
    const std::size_t total = features.rows;
    return process_rows(features, 0, total, 0, row_count(total));
}

Array2f FeatureProcessor::process_rows(const Array2f & window, std::size_t window_first, std::size_t total,
                                       std::size_t first, std::size_t count) const {
    const std::size_t d = window.cols;
    // Within the limits `create` enforces this cannot wrap; a wrapped width would let the copies below
    // run past the output buffer.
    const auto width = checked_mul(d, lfr_m_);
    if (!width) throw std::length_error("LFR: n_mels x lfr_m overflows");
    Array2f out(total == 0 ? 0 : count, *width);
    // Also keeps total = 0 away from the loop, where last would be -1 and clamp would get an upper
    // bound below its lower one.
    if (out.rows == 0 || lfr_m_ == 0) return out;

    const auto left = static_cast<std::ptrdiff_t>((lfr_m_ - 1) / 2);
    const auto last = static_cast<std::ptrdiff_t>(total) - 1;
    for (std::size_t i = 0; i < out.rows; ++i) {
        float * dst = out.row(i).data();
        for (std::size_t j = 0; j < lfr_m_; ++j) {
            // Clamping repeats the edge frames. With lfr_m 7, lfr_n 6 and 20 frames, row 0 stacks
            // 0 0 0 0 1 2 3 and row 3 stacks 15 16 17 18 19 19 19.
            const auto s = std::clamp(static_cast<std::ptrdiff_t>((first + i) * lfr_n_) - left + static_cast<std::ptrdiff_t>(j),
                                      std::ptrdiff_t{0}, last);
            // s counts from the start of the whole input, so window_first is taken off to index
            // the window; a window that starts after s would make the difference wrap.
            std::memcpy(dst + j * d, window.row(static_cast<std::size_t>(s) - window_first).data(), d * sizeof(float));
        }
    }

    // Columns beyond the vectors stay as stacked, and coefficients beyond the row width are
    // ignored.
    const std::size_t n = std::min(means_.size(), out.cols);
    for (std::size_t i = 0; i < out.rows; ++i) {
        float * row = out.row(i).data();
        // The shift is added, and before the scaling, so centring needs means that are already
        // negated: 10 with mean -8 and factor 0.25 gives 0.5.
        for (std::size_t c = 0; c < n; ++c) row[c] = (row[c] + means_[c]) * vars_[c];
    }
    return out;
}

}  // namespace quorvel::transcribe
