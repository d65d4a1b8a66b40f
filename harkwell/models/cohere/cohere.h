#pragma once
// Cohere: FastConformer encoder (core assembly) projected to the decoder width, then the pre-norm
// cross-attention decoder of core/encdec/encdec_stack.h whose head is the token embedding, steered by a fixed prompt
// of ten pieces and decoded greedily through the shared run of core/encdec/encdec_run.h.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/encdec/encdec_cache.h"
#include "core/encdec/encdec_encoder.h"
#include "core/encdec/encdec_family.h"
#include "core/encdec/encdec_layer.h"
#include "core/encdec/encdec_run.h"
#include "core/encdec/encdec_stack.h"
#include "core/blocks/fastconformer.h"
#include "core/frontends/mel_frontend.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/tokenizer.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell::cohere {

extern const ArchOps arch;

inline constexpr int k_max_tokens = 512;

// The encoder and front-end values are the shared ones of encdec::EncoderHParams.
struct CohereHParams : encdec::EncoderHParams {
    int32_t decoder_n_layers = 0;
    int32_t hidden_size = 0;
    int32_t decoder_n_heads = 0;
    int32_t inner_size = 0;
    int32_t max_seq_len = 0;
    std::string activation;
    int32_t vocab_size = 0;
    int32_t decoder_start_token_id = 0;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    bool log_softmax = true;
    bool tied_weights = true;
};

// The token embedding is also the head.
struct CohereWeights : encdec::EncDecWeights {
    ggml_tensor * enc_dec_proj_w = nullptr;  // [D, E]
    ggml_tensor * enc_dec_proj_b = nullptr;  // [E]
};

using CohereKvCache = encdec::KvCache;

class CohereModel : public harkwell_model {
public:
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    CohereHParams hp;
    CohereWeights w;
    core::ModelWeights weights;
    std::optional<MelFrontend> mel;
    size_t q_bias_fused = 0;  // encoder blocks whose Q bias went into pos_bias_u / v
};

// enc_out, kv, mel, pos_emb, enc_out_host, the flash switches, force_step_graph and the last ids.
class CohereSession : public encdec::RunSession {};

// Dumps "enc.final" (the blocks) and "enc_dec_proj.out" (the projection, the output).
using EncoderGraph = encdec::EncoderRecord;

inline constexpr int k_block_taps = 64;

// The shared inputs and outputs plus the dumps.
struct DecoderGraph : encdec::DecoderRecord {
    ggml_tensor * tap_token_emb = nullptr;
    ggml_tensor * tap_pos_emb = nullptr;
    ggml_tensor * tap_embed_norm = nullptr;
    std::array<ggml_tensor *, k_block_taps> tap_block_out{};  // "dec.block.%d.out"
    ggml_tensor * tap_out_before_head = nullptr;
    ggml_tensor * tap_logits_raw = nullptr;
    ggml_tensor * tap_logits = nullptr;
};

// ---- model (hparams.cpp, load.cpp) ----
void apply_family_invariants(harkwell_model & model);
harkwell_status read_cohere_hparams(const gguf_context * gguf, CohereHParams & hp);
harkwell_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w);
// Adds each block's Q bias into its pos_bias_u and pos_bias_v and clears the Q-bias slot; the count fused.
size_t fuse_encoder_q_bias(CohereModel & m);
inline int64_t cohere_max_audio_ms(const encdec::EncoderHParams & hp) { return encdec::max_audio_ms(hp); }
inline int cohere_predict_t_enc(int n_frames, int factor) { return encdec::predict_t_enc(n_frames, factor); }

// ---- graphs (graphs.cpp) ----
EncoderGraph build_encoder_graph(ggml_context * ctx, const CohereModel & m, int n_frames, ggml_type flash_kv_type,
                                 bool flash);
encdec::StackView stack_view(const CohereWeights & w, const CohereHParams & hp);
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                    CohereKvCache & kv, const encdec::TokenCall & c);
encdec::StackGraph build_step_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                    CohereKvCache & kv, int max_n_kv, int t_enc, bool flash);
encdec::StackGraph build_step_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                            CohereKvCache & kv, const encdec::LaneStep & s);

// ---- prompt and runs (run.cpp) ----
// The ten prompt pieces for a language ("en" when null), mapped through the tokenizer: 0, or 1 when a piece
// is missing (`missing` names it).
harkwell_status build_prompt(const CohereModel & m, const char * language, std::vector<int32_t> & out,
                             std::string * missing = nullptr);
encdec::RunFamily run_family(const CohereModel & m);
// The C entry points on the shared run: run, run_batch and the lock-step batched decode run_batch takes on
// GPU-like backends (callable on any backend).
using Entry = encdec::Entry<CohereSession, CohereModel, run_family>;
inline constexpr auto run = &Entry::run;
inline constexpr auto run_batch = &Entry::run_batch;
inline constexpr auto run_batch_lockstep = &Entry::run_batch_lockstep;

}  // namespace harkwell::cohere
