#pragma once
// SenseVoice: Kaldi filter-bank LFR features with CMVN -> four learned query rows (language, event, emotion,
// text normalisation) in front of the frames -> a SANM encoder -> a CTC head decoded greedily on the host.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/batch.h"
#include "core/frontends/frontend_keys.h"
#include "core/frontends/kaldi_fbank.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/blocks/sanm_stack.h"
#include "core/tokenizer.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell::sensevoice {

inline constexpr const char * k_default_variant = "sensevoice-small";
inline constexpr int k_n_queries = 4;        // rows the encoder sees before the first frame
inline constexpr int k_query_table_rows = 16;
inline constexpr int k_event_row = 1;
inline constexpr int k_emotion_row = 2;
inline constexpr int k_window_s = 30;        // the training window; longer audio only warns
inline constexpr size_t k_compute_ctx_bytes = size_t{8} << 20;

extern const ArchOps arch;

struct SenseVoiceHParams : core::FrontendHParams, sanm::EncoderHParams {
    // Rows of enc.embed.weight.
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
    int32_t vocab_size = 0;  // the tokenizer's token count
};

struct SenseVoiceWeights : sanm::EncoderWeights {
    ggml_tensor * cmvn_shift = nullptr;  // [d_input]
    ggml_tensor * cmvn_scale = nullptr;  // [d_input]
    ggml_tensor * embed = nullptr;       // [d_input, 16] query rows, F32 only
    ggml_tensor * ctc_w = nullptr;       // [d_model, vocab_size]
    ggml_tensor * ctc_b = nullptr;       // [vocab_size]
};

class SenseVoiceModel : public harkwell_model {
public:
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    SenseVoiceHParams hp;
    core::ModelWeights weights;  // context, buffer and backends, freed in the safe order
    SenseVoiceWeights w;
    std::unique_ptr<KaldiFbankFrontend> frontend;
};

class SenseVoiceSession : public harkwell_session {
public:
    std::vector<float> features;   // T x d_input (a batch: n x T_max x d_input)
    std::vector<float> pe;         // (T + 4) x d_input
    std::vector<float> log_probs;  // (T + 4) x vocab_size per utterance
    std::vector<int32_t> ids;      // collapsed CTC ids of the last decode
};

// The graph's inputs, named intermediates and output; the encoder's stages are the taps. Members stay null when
// not made.
struct EncoderGraph : sanm::EncoderTaps {
    ggml_tensor * features = nullptr;       // "frontend.in" F32 [d_input, T, B]
    ggml_tensor * lid_idx = nullptr;        // "prefix.lid_idx" I32 [1]
    ggml_tensor * event_emo_idx = nullptr;  // "prefix.event_emo_idx" I32 [2]
    ggml_tensor * textnorm_idx = nullptr;   // "prefix.textnorm_idx" I32 [1]
    ggml_tensor * pe = nullptr;             // "pe.in" F32 [d_input, T + 4]
    ggml_tensor * attn_mask = nullptr;      // "batch.attn_pad_mask" F32 [T + 4, 1, 1, B]
    ggml_tensor * conv_mask = nullptr;      // "batch.conv_pad_mask" F32 [1, T + 4, B]
    ggml_tensor * lid_emb = nullptr;
    ggml_tensor * event_emo_emb = nullptr;
    ggml_tensor * textnorm_emb = nullptr;
    ggml_tensor * with_prefix = nullptr;
    ggml_tensor * logits = nullptr;         // "ctc.logits.raw" [vocab, T + 4, B]
    ggml_tensor * log_probs = nullptr;      // "ctc.log_probs" [vocab, T + 4, B]
    ggml_cgraph * graph = nullptr;
};

// ---- model (load.cpp, hparams.cpp, weights.cpp) ----
void apply_family_invariants(SenseVoiceModel & model);
harkwell_status read_sensevoice_hparams(const gguf_context * gguf, SenseVoiceHParams & hp);
harkwell_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w);

// ---- graph (encoder.cpp) ----
EncoderGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w, const SenseVoiceHParams & hp,
                                 int n_lfr_frames, int n_batch, bool use_masks);

// Nodes of the encoder graph (8192, more for a deeper file) and the metadata context that holds it.
int graph_nodes(const SenseVoiceHParams & hp);
size_t compute_ctx_bytes(const SenseVoiceHParams & hp);

// ---- runs and decoding (run.cpp, run_batch.cpp, decode.cpp) ----
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
// The padded batch (core/padded_batch.h) of SANM log-probabilities; the arch table's run_batch is this with
// SenseVoice's own plan (an empty `plan`) and lanes.
harkwell_status run_batch_planned(harkwell_session * session, const float * const * pcm_list,
                                  const int32_t * n_samples_list, int32_t n, const harkwell_run_params * params,
                                  const BatchPlan & plan, int lanes = 0);
// The query-table row of a requested language: exact, case-sensitive codes; anything else the automatic row.
int32_t resolve_lid_idx(const SenseVoiceHParams & hp, const char * language);
// The text-normalisation row: with ITN only when the run asks for it (ON).
int32_t resolve_textnorm_idx(const SenseVoiceHParams & hp, const harkwell_run_params * params);
// Greedy CTC over n_frames rows of vocab_size log-probabilities into the session's result.
harkwell_status decode_and_populate(SenseVoiceSession & session, const SenseVoiceModel & model,
                                    const harkwell_run_params * params, const float * log_probs, int n_frames,
                                    int vocab_size, const char * language, int32_t n_samples);

}  // namespace harkwell::sensevoice
