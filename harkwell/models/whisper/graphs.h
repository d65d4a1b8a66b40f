#pragma once
// Whisper's networks as ggml graphs. Builders add nodes to the caller's metadata-only context and return a
// record by value; a null graph means the build failed (after a log line). Shapes are ggml order: D the
// model width, H the heads, T_enc the encoder frames, W the cache's cross rows.
#include <cstdint>
#include <vector>

#include "models/whisper/whisper.h"

namespace harkwell::whisper {

// Additive mask value for hidden positions: the most negative finite half, so masks stay finite after the
// F16 cast and a row hidden everywhere cannot turn into NaN.
inline constexpr float k_mask_off = -65504.0f;

struct WhisperEncoderGraph {
    ggml_tensor * input = nullptr;   // F32 [n_mels, n_frames] "enc.mel.in"
    ggml_tensor * output = nullptr;  // F32 [D, T_enc] "enc.final"
    ggml_tensor * mel_in = nullptr;  // the input again (dumps)
    ggml_tensor * conv1_out = nullptr;
    ggml_tensor * conv2_out = nullptr;  // [D, T_enc] "enc.conv2.out"
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_out = nullptr;
    ggml_tensor * first_block_out = nullptr;
    ggml_tensor * last_block_out = nullptr;
    ggml_tensor * final = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_cgraph * graph = nullptr;
};

struct WhisperDecoderGraph {
    ggml_tensor * token_ids = nullptr;    // I32 [n] "dec.token_ids"
    ggml_tensor * encoder_out = nullptr;  // F32 [D, T_enc] "dec.encoder_out"
    ggml_tensor * causal_mask = nullptr;  // F32 [n_kv or A, n] "dec.causal_mask", or none
    ggml_tensor * cross_mask = nullptr;   // F32 [W, n] "dec.cross_mask", or none
    ggml_tensor * output = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_sum = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;  // [vocab, n]
    ggml_tensor * logits = nullptr;      // log-softmax of logits_raw
    ggml_cgraph * graph = nullptr;
};

struct WhisperStepGraph {
    ggml_tensor * token_id = nullptr;    // I32 [B] "step.token_id" / "step.token_ids"
    ggml_tensor * pos_id = nullptr;      // I32 [B]
    ggml_tensor * kv_idx = nullptr;      // I64 [1] or [1, B]: the cache row each utterance writes
    ggml_tensor * self_mask = nullptr;   // F16 [n_kv, 1] or [n_kv, 1, 1, B]
    ggml_tensor * cross_mask = nullptr;  // F32 [W, 1] (or none) / F16 [T_enc, 1, 1, B]
    ggml_tensor * logits = nullptr;      // raw [vocab, B]
    int32_t n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph * graph = nullptr;
};

// The settings of the core's decoder layer for Whisper's decoder in `graph`: its heads, a GELU feed-forward,
// the fused attention or not; the caller adds the rows, masks and cache positions.
encdec::PrenormArgs layer_args(ggml_cgraph * graph, const WhisperHParams & hp, bool flash);

// Backend holders. Each frees what it held first; false after a log line.
bool enc_out_init(WhisperEncOut & out, ggml_backend_t backend, int n_state, int n_frames);
bool kv_cache_init(WhisperKvCache & kv, ggml_backend_t backend, int n_ctx, int n_enc, int D, int L, ggml_type type);
bool kv_cache_init_batched(WhisperKvCache & kv, ggml_backend_t backend, int n_ctx, int n_enc, int D, int L, int B,
                           ggml_type type);

// mel [n_mels, n_mel_frames] -> [D, n_mel_frames / 2]; n_mel_frames even and at most 2 x max_source_positions.
WhisperEncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int n_mel_frames, bool flash);
// The decoder over a whole sequence without a cache; output = log-softmax [vocab, seq_len].
WhisperDecoderGraph build_decoder_prefill_graph(ggml_context * ctx, const WhisperWeights & w,
                                                const WhisperHParams & hp, int seq_len, int T_enc, bool flash);
// Projects encoder_out [D, >= T_enc] into every layer's cross rows of the one-lane cache.
WhisperDecoderGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                         const WhisperKvCache & kv, ggml_tensor * encoder_out, int T_enc);
// A token graph's call: n_tokens new tokens at positions n_past.. over T_enc encoder rows.
struct DecoderCall {
    int n_tokens = 1;
    int n_past = 0;
    int T_enc = 0;
    int pad = 1;              // > 1 rounds the attended positions n_past + n_tokens up to a multiple of pad
    bool raw_logits = false;  // else their log-softmax
    bool flash = true;
};
// The call's tokens written into the cache; attends A positions (n_past + n_tokens, padded). Output raw logits
// or their log-softmax [vocab, n_tokens]. The positions input is "dec.pos_ids", found by name in the graph.
WhisperDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                           const WhisperKvCache & kv, const DecoderCall & c);
// One token against max_n_kv cache positions, built once and re-run with new inputs.
WhisperStepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                  const WhisperKvCache & kv, int max_n_kv, int T_enc, bool flash);
// Batched forms over a B-lane cache; the step needs flash attention.
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, const WhisperKvCache & kv, int T_enc,
                                                 int B);
WhisperStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                          const WhisperKvCache & kv, const encdec::LaneStep & s);

}  // namespace harkwell::whisper
