#pragma once
// Greedy decoding of a Paraformer model's scores into text, with the model's tokens.json and the
// predictor bias of its config.yaml. Immutable once loaded; `decode` may run concurrently.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quorvel::transcribe {

// Scores [batch, positions, vocabulary], row-major, read in place.
struct LogitsView {
    std::span<const float> data;
    std::size_t batch = 0;
    std::size_t positions = 0;
    std::size_t vocab = 0;
};

class TokenDecoder {
public:
    // Errors: "读取 tokens.json 失败: {e}" (missing, unreadable, not UTF-8) and
    // "解析 tokens.json 失败: {e}" (not a JSON array of strings).
    static std::expected<TokenDecoder, std::string> create(const std::filesystem::path & tokens_path,
                                                           std::int32_t predictor_bias);
    static TokenDecoder from_tokens(std::vector<std::string> tokens, std::int32_t predictor_bias);

    // Batch 0 only: the best id per position (ties go to the later id, NaN scores lose), ids 0 and
    // 2 dropped, at most token_num - max(bias, 0) ids kept, ids past the vocabulary dropped. Joined
    // with "▁" marking word starts when any kept text has one, else with "@@" continuations and
    // single spaces. Not trimmed.
    std::string decode(const LogitsView & logits, std::size_t token_num) const;

    const std::vector<std::string> & tokens() const { return tokens_; }
    std::int32_t predictor_bias() const { return predictor_bias_; }

private:
    std::vector<std::string> tokens_;  // id i -> tokens_[i]
    std::int32_t predictor_bias_ = 0;
};

}  // namespace quorvel::transcribe
