#pragma once
// Turns a hotword list into the token-id matrix [rows, 10] and length vector that the contextual
// Paraformer's hotword encoder takes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::transcribe {

struct HotwordTensors {
    std::size_t rows = 0;                // hotword rows + the end row
    std::vector<std::int32_t> ids;       // rows × kHotwordMaxLen, row-major, zero padded
    std::vector<std::int32_t> lengths;   // max(n − 1, 0) per hotword row, 0 for the end row
};

class HotwordProcessor {
public:
    static constexpr std::size_t kMaxLen = 10;
    static constexpr std::size_t kMaxHotwords = 500;
    static constexpr std::int32_t kFallbackId = 8403;
    static constexpr std::int32_t kEndRowId = 1;

    // Reads `tokens.json` and `seg_dict` from the contextual model's directory.
    static std::expected<HotwordProcessor, std::string> create(const std::filesystem::path & model_dir);
    HotwordProcessor(std::unordered_map<std::string, std::int32_t> vocabulary,
                     std::unordered_map<std::string, std::string> seg_dict);

    HotwordTensors process(const std::vector<std::string> & hotwords) const;
    std::vector<std::int32_t> english_word_to_ids(std::string_view word) const;

    std::size_t vocabulary_size() const { return vocab_.size(); }
    std::size_t seg_dict_size() const { return seg_dict_.size(); }

private:
    std::int32_t char_id(char32_t c) const;

    std::unordered_map<std::string, std::int32_t> vocab_;
    std::unordered_map<std::string, std::string> seg_dict_;
};

// tokens.json: a JSON array of strings; a token listed twice keeps its last index.
std::expected<std::unordered_map<std::string, std::int32_t>, std::string> parse_token_list(std::string_view json_text);

}  // namespace quorvel::transcribe
