#pragma once
// Whisper: a log-mel spectrogram in 30-second windows -> a two-convolution stem and a pre-norm transformer
// encoder -> a transformer decoder with self- and cross-attention that writes text and timestamp tokens.
// GGUF files and the legacy single-file format both become a WhisperModel.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/encdec/encdec_cache.h"
#include "core/encdec/encdec_layer.h"
#include "core/frontends/frontend_keys.h"
#include "core/loader.h"
#include "core/frontends/mel_frontend.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/tokenizer.h"
#include "core/blocks/transformer.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell {
class Loader;
}

namespace harkwell::whisper {

inline constexpr const char * k_default_variant = "whisper";  // also the tag of every message

extern const ArchOps arch;

// Legacy single-file models (magic "ggml"): the reader of the "whisper" row of the legacy formats.
harkwell_status load_from_bin(const char * path, const harkwell_model_load_params * params, harkwell_model ** out);

struct WhisperHParams : core::FrontendHParams {
    int32_t encoder_n_layers = 0;
    int32_t encoder_d_model = 0;
    int32_t encoder_n_heads = 0;
    int32_t encoder_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string encoder_activation;
    int32_t decoder_n_layers = 0;
    int32_t decoder_d_model = 0;
    int32_t decoder_n_heads = 0;
    int32_t decoder_ffn_dim = 0;
    int32_t max_target_positions = 0;
    int32_t vocab_size = 0;
    std::string decoder_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    int32_t chunk_length = 0;  // 0: the file gives none
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
    bool capability_lang_detect = false;  // recorded only; the capabilities decide
    bool capability_translate = false;
    bool capability_timestamps = false;
};

// Neither attention of either stack has a key bias (those fields stay null); the decoder's feed-forward is GELU.
using WhisperEncBlock = transformer::EncoderBlockView;
using WhisperDecBlock = encdec::PrenormLayer;

struct WhisperWeights {
    ggml_tensor * mel_filterbank = nullptr;  // [n_fft/2 + 1, n_mels]
    ggml_tensor * window = nullptr;          // [n_fft]
    transformer::ConvStemView stem;          // [3, n_mels, D] and [3, D, D] kernels, [D] biases
    ggml_tensor * enc_pos_emb = nullptr;     // [D, max_source_positions]
    ggml_tensor * enc_norm_w = nullptr;      // [D]
    ggml_tensor * enc_norm_b = nullptr;
    std::vector<WhisperEncBlock> enc_blocks;
    ggml_tensor * token_embd = nullptr;      // [D, vocab], also the output head
    ggml_tensor * dec_pos_emb = nullptr;     // [D, max_target_positions]
    ggml_tensor * dec_norm_w = nullptr;      // [D]
    ggml_tensor * dec_norm_b = nullptr;
    std::vector<WhisperDecBlock> dec_blocks;
};

// The K/V cache of the decoder: one lane (cross rows rounded up to 256 frames) or one lane per utterance.
using WhisperKvCache = encdec::KvCache;

// Backend copy of the last encoder output [n_state, n_frames], kept across runs.
struct WhisperEncOut {
    ggml_tensor * tensor = nullptr;  // "enc_out"
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_state = 0;
    int32_t n_frames = 0;

    WhisperEncOut() = default;
    WhisperEncOut(const WhisperEncOut &) = delete;
    WhisperEncOut & operator=(const WhisperEncOut &) = delete;
    ~WhisperEncOut() { free(); }
    void free();
};

class WhisperModel : public harkwell_model {
public:
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    WhisperHParams hparams;
    WhisperWeights weights;
    core::ModelWeights store;               // weight context, weight buffer, backends
    std::vector<std::string> lang_codes;    // file order
    std::vector<int32_t> lang_token_ids;    // "<|code|>" per code; only when languages can be detected
    std::optional<MelFrontend> mel;
};

// Stage timers of the last run, microseconds and counts, in this order.
enum PerfSlot : int {
    kPerfEncBuild, kPerfEncAlloc, kPerfEncCompute, kPerfEncGet,
    kPerfCrossBuild, kPerfCrossAlloc, kPerfCrossCompute,
    kPerfPromptBuild, kPerfPromptAlloc, kPerfPromptCompute, kPerfPromptGet, kPerfPromptHost,
    kPerfStepBuild, kPerfStepAlloc, kPerfStepCompute, kPerfStepGet, kPerfStepHost,
    kPerfPromptSuppress, kPerfPromptTs, kPerfPromptSample, kPerfPromptLogprob,
    kPerfStepSuppress, kPerfStepTs, kPerfStepSample, kPerfStepLogprob,
    kPerfCount
};

struct PerfPair {
    int64_t us = 0;
    int32_t count = 0;
};

class WhisperSession : public harkwell_session {
public:
    // The core has just freed the scheduler and the compute context.
    void on_scratch_released() override { compute_ctx_size = 0; }

    uint64_t compute_ctx_size = 0;
    WhisperEncOut enc_out;
    WhisperKvCache kv;
    bool flash_attn_enc = true;
    bool flash_attn_dec = true;

    std::vector<float> mel_frames;    // frame after frame, num_mel_bins values each
    std::vector<float> enc_out_host;  // host copy of enc_out
    int32_t last_t_enc = 0;
    std::vector<harkwell_whisper_chunk_trace> chunk_traces;  // one per window of the last run
    std::array<PerfPair, kPerfCount> perf{};
    int32_t n_chunks = 0;

    std::vector<float> logits;          // one row, reused per token
    std::vector<double> sample_scratch;  // the sampler's weights, reused per token

    void add_perf(PerfSlot slot, int64_t us) {
        perf[slot].us += us;
        perf[slot].count += 1;
    }
};

// ---- model (hparams.cpp, weights.cpp, load.cpp) ----
harkwell_status read_whisper_hparams(const gguf_context * gguf, WhisperHParams & hp);
// Ids the decoder embeds must be rows of the embedding table: 0 or 4.
harkwell_status check_token_ids(const WhisperModel & model);
void apply_family_invariants(harkwell_model & model);
harkwell_status install_mel_from_buffers(const WhisperHParams & hp, std::vector<float> filterbank,
                                         std::vector<float> window, std::optional<MelFrontend> & out);
harkwell_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w);
harkwell_status whisper_init_context(harkwell_model * model, const harkwell_session_params * params,
                                     harkwell_session ** out);
bool whisper_accepts_ext_kind(const harkwell_model * model, harkwell_ext_slot slot, uint32_t kind);
harkwell_status whisper_run_validate(harkwell_session * session, const harkwell_run_params * params);

// ---- legacy files (bin_load.cpp) ----
// w[i] = 0.5 (1 - cos(2 pi i / N)), computed in double.
std::vector<float> hann_periodic(int n);

// ---- runs (run.cpp, run_batch.cpp) ----
harkwell_status whisper_run(harkwell_session * session, const float * pcm, int32_t n_samples,
                            const harkwell_run_params * params);
harkwell_status whisper_run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts,
                                  int32_t n, const harkwell_run_params * params);
harkwell_status whisper_run_batch_serial(WhisperSession & session, const float * const * pcm, const int32_t * counts,
                                         int32_t n, const harkwell_run_params * params);

}  // namespace harkwell::whisper
