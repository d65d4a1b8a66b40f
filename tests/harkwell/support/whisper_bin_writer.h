#pragma once
// Writes legacy Whisper model files byte by byte, so each field can be broken on purpose.
#include <cstdint>
#include <string>
#include <vector>

namespace harkwell::testing {

struct BinTensorSpec {
    std::string name;
    int32_t type = 0;
    std::vector<int32_t> ne;
    uint64_t payload_bytes = 0;  // bytes of payload actually written (filled with a pattern)
    std::string payload = {};    // when not empty: written instead of the pattern
};

struct WhisperBinWriter {
    uint32_t magic = 0x67676D6Cu;
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
    // n_text_head, n_text_layer, n_mels, ftype: a tiny but plausible geometry.
    std::vector<int32_t> hparams = {51864, 1500, 64, 2, 1, 448, 64, 2, 1, 80, 1};
    int32_t mel_n_mel = 80;
    int32_t mel_n_fft = 201;
    int64_t mel_floats = -1;  // -1: mel_n_mel * 201
    std::vector<float> mel;   // when not empty: the filter bank written instead of ones
    std::vector<std::string> vocab = {"a", "b", ""};
    int32_t vocab_count = -1;  // -1: vocab.size()
    std::vector<BinTensorSpec> tensors = {{"enc.w", 0, {4, 2}, 32}};

    // The whole file.
    std::string bytes() const;
    // Byte offset where the vocabulary ends (the first tensor record starts).
    std::size_t vocab_end() const;
};

}  // namespace harkwell::testing
