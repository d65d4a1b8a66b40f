#pragma once
// Reader of legacy single-file Whisper models (magic 0x67676D6C). Parsing reads and checks everything but
// the weight payloads, whose offsets it records; streaming later copies the payloads into backend tensors.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "harkwell.h"

struct ggml_tensor;

namespace harkwell::bin_loader {

struct WhisperBinHParams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct BinTensorEntry {
    std::string name;
    int32_t type = 0;
    int32_t n_dims = 0;
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

struct WhisperBinModel {
    std::string path;
    WhisperBinHParams hparams;
    bool multilingual = false;
    int32_t num_languages = 0;
    int32_t mel_n_mel = 0;
    int32_t mel_n_fft = 0;
    std::vector<float> mel_filters;  // mel_n_mel rows of 201
    std::vector<std::string> vocab;  // raw bytes; the index is the token id
    std::vector<BinTensorEntry> tensors;
};

struct BinStreamSlot {
    ggml_tensor * dst = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// 0 ok, 1 null path, 3 missing file, 4 format error or unreadable, 5 not a known Whisper geometry.
// `out` is reset first; after a failure it holds a partial read and must not be used.
harkwell_status parse_whisper_bin(const char * path, WhisperBinModel & out);
// 0, or 4 at the first failing slot (earlier slots keep their data).
harkwell_status stream_tensor_data_from_bin(const char * path, const std::vector<BinStreamSlot> & slots,
                                            const char * label);
// Payload size of a tensor, or 0 when the type has no block size, the element count is not a whole number
// of blocks, or the size does not fit in 64 bits.
uint64_t tensor_nbytes(int32_t type, const std::array<int64_t, 4> & ne);

}  // namespace harkwell::bin_loader
