/*
 * Turns a matrix of scores into text by taking the best id at each position, and builds the
 * decoder from a JSON array of token strings. Loading passes a checked list to from_tokens, and
 * decode later reads that list without changing it. Decoding runs in stages: best ids, removal of
 * ids 0 and 2 under a length limit, lookup of the token texts, then joining by one of two spacing
 * conventions, chosen from the texts themselves.
 */
#include "transcribe/frontend/token_decoder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "fsutil/file_io.h"
#include "text/json_limits.h"
#include "text/utf8.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger & token_decoder_log() {
    static const logging::Logger l{"quorvel_lib::transcribe::token_decoder"};
    return l;
}

void token_decoder_trace(std::string message) { token_decoder_log().write(logging::Level::Trace, message); }

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // "▁" U+2581

// The count is capped by ids.size(), so a short or empty list does not move the end iterator past
// the vector.
std::string first_ten(const std::vector<std::size_t> & ids) {
    return fmt::format("[{}]", fmt::join(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, ids.size())), ", "));
}

}  // namespace

TokenDecoder TokenDecoder::from_tokens(std::vector<std::string> tokens, std::int32_t predictor_bias) {
    TokenDecoder d;
    d.tokens_ = std::move(tokens);
    d.predictor_bias_ = predictor_bias;
    return d;
}

std::expected<TokenDecoder, std::string> TokenDecoder::create(const std::filesystem::path & tokens_path,
                                                              std::int32_t predictor_bias) {
    token_decoder_log().debug("加载 tokens.json: {}", text::quoted(tokens_path.string()));
    auto content = fsutil::read_utf8_file(tokens_path);
    if (!content) return std::unexpected("读取 tokens.json 失败: " + content.error().description);
    std::vector<std::string> tokens;
    auto parsed = text::parse_json_limited<nlohmann::json>(*content);
    if (!parsed) return std::unexpected("解析 tokens.json 失败: " + parsed.error());
    // Turns an exception thrown while walking the JSON into the same kind of error text as a
    // failed parse.
    try {
        const auto & doc = *parsed;
        if (!doc.is_array()) return std::unexpected(std::string("解析 tokens.json 失败: 需要字符串数组"));
        tokens.reserve(doc.size());
        for (std::size_t i = 0; i < doc.size(); ++i) {
            if (!doc[i].is_string())
                return std::unexpected(fmt::format("解析 tokens.json 失败: 第 {} 项不是字符串", i));
            tokens.push_back(doc[i].get<std::string>());
        }
    } catch (const std::exception & e) {
        return std::unexpected(std::string("解析 tokens.json 失败: ") + e.what());
    }
    token_decoder_log().debug("Token 词表加载成功，大小: {}", tokens.size());
    return from_tokens(std::move(tokens), predictor_bias);
}

std::string TokenDecoder::decode(const LogitsView & logits, std::size_t token_num) const {
    std::vector<std::size_t> ids;
    // Never read past the data, whatever the stated shape.
    const std::size_t positions =
        logits.vocab == 0 ? logits.positions : std::min(logits.positions, logits.data.size() / logits.vocab);
    // Without a batch ids stays empty and the result is an empty string.
    if (logits.batch > 0) {
        ids.reserve(positions);
        for (std::size_t p = 0; p < positions; ++p) {
            const float * row = logits.data.data() + p * logits.vocab;
            std::size_t best = 0;
            // Lets the first non-NaN score win even when it is below the 0.0f start value. A row
            // of nothing but NaN leaves best at 0, an id the filter below drops.
            bool found = false;
            float best_score = 0.0f;
            for (std::size_t v = 0; v < logits.vocab; ++v) {
                const float s = row[v];
                if (std::isnan(s)) continue;  // a NaN never wins
                if (!found || s >= best_score) {  // ">=": the later maximum wins a tie
                    best_score = s;
                    best = v;
                    found = true;
                }
            }
            ids.push_back(best);
        }
    }
    token_decoder_trace(fmt::format("解码得到 {} 个 token IDs", ids.size()));
    token_decoder_trace(fmt::format("前10个 token IDs: {}", first_ten(ids)));

    // A negative bias counts as 0. The comparison below keeps the unsigned subtraction from
    // wrapping: token_num 12 with bias 1 allows 11 ids, token_num 1 with bias 1 allows none.
    const std::size_t bias = static_cast<std::size_t>(std::max(predictor_bias_, 0));
    std::vector<std::size_t> taken;
    if (token_num > bias && !ids.empty()) {
        const std::size_t limit = token_num - bias;
        for (auto id : ids) {
            if (taken.size() == limit) break;
            if (id == 0 || id == 2) continue;  // never text: they do not use up the limit
            taken.push_back(id);
        }
    }
    token_decoder_trace(fmt::format("过滤后剩余 {} 个有效 tokens", taken.size()));
    token_decoder_trace(fmt::format("前10个有效 token IDs: {}", first_ten(taken)));

    // Views into tokens_, which outlives them here. An id past the vocabulary is skipped after the
    // limit was applied, so it has already used up a place.
    std::vector<std::string_view> texts;
    for (auto id : taken)
        if (id < tokens_.size()) texts.push_back(tokens_[id]);

    std::string out;
    const bool word_start_marks =
        std::any_of(texts.begin(), texts.end(), [](std::string_view t) { return t.find(kWordStart) != std::string_view::npos; });
    if (word_start_marks) {
        for (auto t : texts) {
            // A mark becomes a space wherever it stands in the token: "▁he" and "llo" give "
            // hello", leading space included. When no further mark is found hit is npos, and
            // substr clamps the count to the rest of the token.
            for (std::size_t pos = 0; pos < t.size();) {
                const auto hit = t.find(kWordStart, pos);
                out.append(t.substr(pos, hit - pos));
                if (hit == std::string_view::npos) break;
                out.push_back(' ');
                pos = hit + kWordStart.size();
            }
        }
    } else {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto t = texts[i];
            // "hel@@", "lo", "you" give "hello you": a continuation loses its marker and adds no
            // space, and the last text adds none either.
            if (t.size() >= 2 && t.ends_with("@@")) {
                out.append(t.substr(0, t.size() - 2));
            } else {
                out.append(t);
                if (i + 1 < texts.size()) out.push_back(' ');
            }
        }
    }
    token_decoder_log().debug("解码完成，文本长度: {}", out.size());
    return out;
}

}  // namespace quorvel::transcribe
