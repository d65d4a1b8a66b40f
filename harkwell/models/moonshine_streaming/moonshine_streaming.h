#pragma once
// Moonshine streaming: raw 16 kHz PCM cut into frames of frame_len samples -> per-frame normalisation and
// compression -> linear embedding and two causal stride-2 convolutions (4 frames per encoder frame) ->
// sliding-window transformer encoder -> adapter (absolute position rows, optional projection) -> the rotary
// cross-attention decoder with its own head. A stream commits encoder frames once their right context has
// arrived and re-decodes the committed audio every few frames.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/encdec/encdec_cache.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/rope/rope_decoder.h"
#include "core/rope/rope_hparams.h"
#include "core/rope/rope_lockstep.h"
#include "core/rope/rope_stack.h"
#include "core/tokenizer.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell::moonshine_streaming {

extern const ArchOps arch;

inline constexpr int32_t k_frames_per_encoder_frame = 4;
inline constexpr int32_t k_default_interval_ms = 240;

// The token ids, rotary settings, front end and capabilities are the shared ones of rope_stack.
struct MoonshineStreamingHParams : rope_stack::SharedHParams {
    MoonshineStreamingHParams() { partial_rotary_factor = 0.8f; }
    struct Encoder : rope_stack::StackHParams {
        float frame_ms = 0.0f;
        int32_t frame_len = 0;
        std::vector<int32_t> sliding_windows;  // left, right per layer
    } encoder;
    rope_stack::DecoderHParams decoder;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool capability_streaming = true;
};

using MoonshineStreamingEncBlock = rope_stack::EncoderLayerView;

using MoonshineStreamingDecBlock = rope_decoder::LayerView;

struct MoonshineStreamingWeights {
    ggml_tensor * comp_log_k = nullptr;     // [1]
    ggml_tensor * linear_w = nullptr;       // [F, d_e]
    ggml_tensor * conv1_w = nullptr;        // [5, d_e, 2 d_e]
    ggml_tensor * conv1_b = nullptr;        // [2 d_e]
    ggml_tensor * conv2_w = nullptr;        // [5, 2 d_e, d_e]
    ggml_tensor * conv2_b = nullptr;        // [d_e]
    ggml_tensor * enc_final_norm_w = nullptr;
    std::vector<MoonshineStreamingEncBlock> enc_blocks;
    ggml_tensor * pos_emb = nullptr;        // [d_e, P]
    ggml_tensor * proj = nullptr;           // [d_e, d] or none
    ggml_tensor * token_embd = nullptr;     // [d, V]
    ggml_tensor * dec_final_norm_w = nullptr;
    ggml_tensor * lm_head = nullptr;        // [d, V]
    std::vector<MoonshineStreamingDecBlock> dec_blocks;
};

using MoonshineStreamingKvCache = encdec::KvCache;

class MoonshineStreamingModel : public harkwell_model {
public:
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    MoonshineStreamingHParams hp;
    MoonshineStreamingWeights w;
    core::ModelWeights weights;
};

class MoonshineStreamingSession : public harkwell_session {
public:
    int32_t t_enc = 0;
    MoonshineStreamingKvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;

    std::vector<float> pcm;
    int64_t pcm_start = 0;
    std::vector<std::vector<float>> cross_k_host;
    std::vector<std::vector<float>> cross_v_host;
    int32_t t_flushed = 0;
    int32_t t_decoded = 0;
    std::deque<std::vector<int32_t>> token_history;
    int32_t left_context_frames = 0;
    int32_t right_lookahead_frames = 0;
    int32_t stem_warmup_frames = 4;
    int32_t frame_samples = 0;
    int32_t decode_interval_frames = 1;
};

// Extension of a stream's parameters (slot 1, kind "MSST", at least 24 bytes).
struct StreamExt {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t decode_interval_ms;  // -1: 240 ms; >= 0 as given; below -1 refused
    int32_t reserved2;
};

struct EncoderBuild {
    ggml_tensor * audio_in = nullptr;
    std::vector<ggml_tensor *> swa_masks;  // "enc.swa_mask.%d" F32 [T, T]
    ggml_tensor * output = nullptr;        // "enc.final" [d_e, T]
    ggml_tensor * dump_audio_in = nullptr;
    ggml_tensor * dump_cmvn = nullptr;
    ggml_tensor * dump_comp = nullptr;
    ggml_tensor * dump_linear = nullptr;
    ggml_tensor * dump_conv1 = nullptr;
    ggml_tensor * dump_conv2 = nullptr;
    std::vector<ggml_tensor *> dump_blocks;
    ggml_tensor * dump_final = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
};

struct AdapterBuild {
    ggml_tensor * encoder_in = nullptr;  // F32 [d_e, T]
    ggml_tensor * pos_ids = nullptr;     // I32 [T]
    ggml_tensor * output = nullptr;      // "adapter.out" [d, T]
    ggml_tensor * dump_pos_emb = nullptr;
    ggml_cgraph * graph = nullptr;
};

using DecoderBuild = rope_stack::TokensGraph;

struct CrossKVProjectionBuild {
    ggml_tensor * input = nullptr;  // "dec.encoder_in_adapted.proj" F32 [d, n]
    std::vector<ggml_tensor *> k_out;
    std::vector<ggml_tensor *> v_out;
    ggml_cgraph * graph = nullptr;
};

struct CrossKVCommitBuild {
    std::vector<ggml_tensor *> k_in;
    std::vector<ggml_tensor *> v_in;
    ggml_cgraph * graph = nullptr;
};

using StepBatchedBuild = rope_stack::StepBatchedGraph;

// ---- model (hparams.cpp, load.cpp) ----
harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out);
void apply_family_invariants(harkwell_model & model);
harkwell_status read_moonshine_streaming_hparams(const gguf_context * gguf, MoonshineStreamingHParams & hp);
harkwell_status build_moonshine_streaming_weights(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                                  MoonshineStreamingWeights & w);
// n x n additive mask: 0 where -right < i - j < left (key j visible to query i), a large negative elsewhere.
void build_sliding_window_mask(int n_frames, int left, int right, float * out);
bool dump_block_index(int block, int n_blocks);
// Encoder frames of n_samples (a multiple of frame_len): ceil(ceil(N / 2) / 2) of N frames.
int32_t encoder_frames(int64_t n_frames);

// ---- graphs (graphs.cpp) ----
rope_stack::DecoderView decoder_view(const MoonshineStreamingWeights & w, const MoonshineStreamingHParams & hp);
EncoderBuild build_encoder_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int n_samples, bool flash);
AdapterBuild build_adapter_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int t_enc);
DecoderBuild build_cross_kv_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                  const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & kv, int t_enc);
DecoderBuild build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                          const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & kv,
                                          int t_enc_max, int n_batch);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                                       const MoonshineStreamingHParams & hp, int n_frames);
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                               MoonshineStreamingKvCache & kv, int t_enc);
DecoderBuild build_decoder_graph_kv(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                    const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & kv,
                                    const encdec::TokenCall & c);
StepBatchedBuild build_step_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                          const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & kv,
                                          const encdec::LaneStep & s);

// ---- runs (run.cpp, stream.cpp) ----
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n,
                          const harkwell_run_params * params);
harkwell_status stream_validate(harkwell_session * session, const harkwell_run_params * params,
                                const harkwell_stream_params * stream);
harkwell_status stream_begin(harkwell_session * session, const harkwell_run_params * params,
                             const harkwell_stream_params * stream);
harkwell_status stream_feed(harkwell_session * session, const float * pcm, int32_t n, harkwell_stream_update * update);
harkwell_status stream_finalize(harkwell_session * session, harkwell_stream_update * update);
harkwell_status stream_reset(harkwell_session * session);
bool accepts_ext_kind(const harkwell_model * model, harkwell_ext_slot slot, uint32_t kind);
// The lock-step batched decode run_batch takes on GPU-like backends (callable on any backend).
harkwell_status run_batch_lockstep(harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n);

harkwell_status encode_window_to_host(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                      const float * pcm, int n_samples, bool dump, std::vector<float> & rows,
                                      int & t_enc);
harkwell_status apply_adapter_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                     const std::vector<float> & rows, int t, int first_position, bool dump,
                                     std::vector<float> & adapted);
harkwell_status ensure_kv_cache_for_T(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int t);
harkwell_status decode_from_kv_cache(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int t,
                                     bool dump);
using rope_stack::strip_one_space;
std::vector<float> right_pad_pcm(const float * pcm, int64_t n, int64_t multiple);

}  // namespace harkwell::moonshine_streaming
