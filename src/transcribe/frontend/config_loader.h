#pragma once
// The `config.yaml` of an ONNX model directory: front-end and model settings. Keys match exactly,
// unknown keys are skipped at every level, a key given twice in one mapping is an error, and a value
// of the wrong kind (text for a number, out of range, a fraction for an integer) is an error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::transcribe {

struct FrontendConfig {
    std::uint32_t fs = 0;
    std::string window;          // kept; the filter bank always uses Hamming
    std::size_t n_mels = 0;
    std::uint32_t frame_length = 0;  // kept; the filter bank always uses 25 ms
    std::uint32_t frame_shift = 0;   // kept; the filter bank always uses 10 ms
    std::size_t lfr_m = 0;
    std::size_t lfr_n = 0;
    float dither = 1.0f;
};

struct ModelConfig {
    std::optional<std::int32_t> predictor_bias;
    std::optional<std::size_t> silence_pdf_num;
    std::optional<std::vector<std::size_t>> sil_pdf_ids;
    std::optional<float> speech_noise_thres;
    std::optional<float> speech_2_noise_ratio;
};

struct Config {
    FrontendConfig frontend_conf;
    ModelConfig model_conf;
};

// The punctuation model's config.yaml (same rules; its engine words its own messages).
struct PuncConfig {
    std::vector<std::string> punc_list;
};

// Reads and parses `path`. Errors: "读取 config.yaml 失败: {os error}" and
// "解析 config.yaml 失败: {reason}". `fs`, `n_mels`, `lfr_m` and `lfr_n` outside the front end's
// limits (frontend_limits.h) are out of range like any other number that does not fit its field.
std::expected<Config, std::string> load_config(const std::filesystem::path & path);

// The parsers alone; the error is the reason without a prefix.
std::expected<Config, std::string> parse_config(std::string_view yaml);
std::expected<PuncConfig, std::string> parse_punc_config(std::string_view yaml);

}  // namespace quorvel::transcribe
