#pragma once
// Moonshine: raw 16 kHz PCM -> three-convolution stem (tanh, one-group GroupNorm, GELU) -> pre-norm transformer
// encoder with partial rotary positions -> pre-norm decoder (rotary causal self-attention, cross-attention on
// the cached encoder rows, SwiGLU) whose head is the token embedding. Greedy decoding until the end token or
// the position cap.
#include <cstdint>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/encdec/encdec_cache.h"
#include "core/encdec/encdec_loop.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/rope/rope_decoder.h"
#include "core/rope/rope_hparams.h"
#include "core/rope/rope_lockstep.h"
#include "core/rope/rope_stack.h"
#include "core/tokenizer.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell::moonshine {

extern const ArchOps arch;


using EncoderHParams = rope_stack::StackHParams;
using DecoderHParams = rope_stack::DecoderHParams;

struct ConvStemHParams {
    std::vector<int32_t> channels;
    std::vector<int32_t> kernel_sizes;
    std::vector<int32_t> strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
};

// The token ids, rotary settings, front end and capabilities are the shared ones of rope_stack.
struct MoonshineHParams : rope_stack::SharedHParams {
    MoonshineHParams() { partial_rotary_factor = 0.9f; }
    EncoderHParams encoder;
    DecoderHParams decoder;
    ConvStemHParams conv_stem;
};

using MoonshineEncBlock = rope_stack::EncoderLayerView;

// Fifteen tensors in table order: norm_self, self q, k, v, out, norm_cross, cross q, k, v, out, norm_ffn, fc1, fc2.
using MoonshineDecBlock = rope_decoder::LayerView;

struct MoonshineWeights {
    ggml_tensor * conv0_w = nullptr;  // [k0, 1, c0]
    ggml_tensor * conv1_w = nullptr;  // [k1, c0, c1]
    ggml_tensor * conv1_b = nullptr;  // [c1]
    ggml_tensor * conv2_w = nullptr;  // [k2, c1, c2]
    ggml_tensor * conv2_b = nullptr;  // [c2]
    ggml_tensor * conv_norm_w = nullptr;  // [d]
    ggml_tensor * conv_norm_b = nullptr;  // [d]
    ggml_tensor * enc_final_norm_w = nullptr;  // [d]
    std::vector<MoonshineEncBlock> enc_blocks;
    ggml_tensor * token_embd = nullptr;  // [d, V], also the head
    ggml_tensor * dec_final_norm_w = nullptr;  // [d]
    std::vector<MoonshineDecBlock> dec_blocks;
};

// Self rows: n_ctx positions per layer and utterance; cross rows: the encoder frames (n_enc). `n_used` is the
// count of self rows written.
using MoonshineKvCache = encdec::KvCache;

class MoonshineModel : public harkwell_model {
public:
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    MoonshineHParams hp;
    MoonshineWeights w;
    core::ModelWeights weights;  // context, buffer and backends
};

class MoonshineSession : public harkwell_session {
public:
    std::vector<float> enc_out;  // [d, t_enc] of the last single-utterance encoding
    int32_t t_enc = 0;
    MoonshineKvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;
    bool force_step_graph = false;  // decode through the reusable step graph on any backend (tests)
    std::vector<int32_t> ids;       // ids of the last single-utterance run, end token excluded
};

struct EncoderBuild {
    ggml_tensor * audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
    ggml_tensor * pos_ids = nullptr;   // "enc.pos_ids" I32 [T_enc]
    ggml_tensor * output = nullptr;    // "enc.final" [d, T_enc]
    ggml_tensor * dump_audio_in = nullptr;
    ggml_tensor * dump_conv1 = nullptr;
    ggml_tensor * dump_groupnorm = nullptr;
    ggml_tensor * dump_conv2 = nullptr;
    ggml_tensor * dump_conv3 = nullptr;
    std::vector<ggml_tensor *> dump_blocks;
    ggml_tensor * dump_final = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
};

// Cross K/V and token graphs with their dumps.
using DecoderBuild = rope_stack::TokensGraph;

struct StepBuild {
    ggml_tensor * token_id = nullptr;  // I32 [1]
    ggml_tensor * pos_id = nullptr;    // I32 [1]
    ggml_tensor * kv_idx = nullptr;    // I64 [1]
    ggml_tensor * mask = nullptr;      // F16 [max_n_kv, 1]
    ggml_tensor * argmax = nullptr;    // I32 [1]
    int32_t max_n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

using StepBatchedBuild = rope_stack::StepBatchedGraph;

// ---- model (hparams.cpp, weights.cpp, load.cpp) ----
harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out);
void apply_family_invariants(harkwell_model & model);
harkwell_status read_moonshine_hparams(const gguf_context * gguf, MoonshineHParams & hp);
harkwell_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w);
// Encoder frames of n_samples through the stem; 0 when too short for it.
int32_t encoder_frames(const MoonshineHParams & hp, int64_t n_samples);
// Rotated dimensions of a head: trunc(head_dim * factor), even.
int32_t rotary_dims(int32_t head_dim, float factor);
// F32 for selector 1 and the default, F16 for 2.
ggml_type kv_type_of(int32_t selector);
bool kv_cache_init(MoonshineKvCache & kv, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type);

// ---- graphs (graphs.cpp) ----
rope_stack::DecoderView decoder_view(const MoonshineWeights & w, const MoonshineHParams & hp);
EncoderBuild build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                 int n_samples, bool flash);
DecoderBuild build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                  MoonshineKvCache & kv, int t_enc);
DecoderBuild build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          MoonshineKvCache & kv, int t_enc_max, int n_batch);
DecoderBuild build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    MoonshineKvCache & kv, const encdec::TokenCall & c);
StepBuild build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                           MoonshineKvCache & kv, int max_n_kv, int t_enc, bool flash);
StepBatchedBuild build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          MoonshineKvCache & kv, const encdec::LaneStep & s);

// ---- runs (run.cpp, run_batch.cpp) ----
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
// 0 when the stem, the encoder's scores and the decoder's cache and steps for `lanes` lanes fit the run budget
// of n_samples; else 17 or 4.
harkwell_status check_run_budget(const MoonshineHParams & hp, int64_t n_samples, int64_t lanes);
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n,
                          const harkwell_run_params * params);
// The lock-step batched decode that run_batch takes on GPU-like backends (callable on any backend).
harkwell_status run_batch_lockstep(harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n);
// The smallest of 64, 128, 256, ... that is >= cap (int-clamped).
int32_t step_width(int64_t cap);
// Text of a run: the decoded ids with one leading space removed.
using rope_stack::strip_one_space;

}  // namespace harkwell::moonshine
