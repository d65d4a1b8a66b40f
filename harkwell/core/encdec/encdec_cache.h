#pragma once
// The K/V cache of an attention decoder that reads an audio encoder (Whisper, Moonshine, Cohere, Canary):
// self-attention rows written as tokens are decoded, cross-attention rows projected once per encoder output,
// with one lane per utterance of a batch. Graph helpers write and read it; the cross-attention block attends
// over the cached encoder rows. Builders only add nodes. Shapes are ggml order.
//
// Layout, in elements of width D (one row per position or frame):
//   one lane   self  layer l, position p at (l * n_ctx + p) * D
//              cross layer l, frame t    at (l * n_enc_padded + t) * D
//   B lanes    self  layer l, lane b, position p at ((l * B + b) * n_ctx + p) * D
//              cross layer l, lane b, frame t    at ((l * B + b) * n_enc + t) * D
// Cross frames past an utterance's own length are zero or stale; a cross mask hides them.
#include <cstdint>
#include <memory>
#include <span>

#include "ggml-backend.h"
#include "ggml.h"

#include "core/step/step_attention.h"
#include "core/blocks/transformer.h"

namespace harkwell::encdec {

struct KvCache {
    ggml_tensor * k_self = nullptr;
    ggml_tensor * v_self = nullptr;
    ggml_tensor * k_cross = nullptr;
    ggml_tensor * v_cross = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;         // self positions per layer and lane
    int32_t n_enc = 0;         // encoder frames the cross rows were sized for
    int32_t n_enc_padded = 0;  // cross rows per layer and lane
    int32_t n_batch = 0;       // lanes
    int32_t n_layers = 0;
    int64_t width = 0;         // D
    int32_t n_past = 0;        // bookkeeping for the family
    int32_t n_used = 0;
    bool cross_ready = false;
    // Two per layer (self, cross): what a one-token step's attention nodes keep between their threads. Outlives
    // every graph built on this cache.
    std::unique_ptr<step_attention::State[]> step_states;

    KvCache() = default;
    KvCache(const KvCache &) = delete;
    KvCache & operator=(const KvCache &) = delete;
    ~KvCache() { free(); }
    // Releases buffer and context and resets every field.
    void free();
};

struct CacheShape {
    int32_t n_ctx = 0;
    int32_t n_enc = 0;
    int64_t width = 0;
    int32_t n_layers = 0;
    int32_t n_batch = 1;      // <= 1: one lane
    int32_t enc_round = 1;    // one lane only: cross rows rounded up to a multiple, so windows of nearby
                              // lengths share one layout
    ggml_type type = GGML_TYPE_F16;
};

// A token graph's call: n_tokens new tokens at positions n_past.. over t_enc encoder rows; with argmax the raw
// logits and the last token's argmax.
struct TokenCall {
    int n_tokens = 1;
    int n_past = 0;
    int t_enc = 0;
    bool argmax = false;
    bool flash = true;
};

// A batched step's call: one token for each of n_batch lanes, reading max_n_kv cache rows and up to t_enc_max
// cross rows.
struct LaneStep {
    int max_n_kv = 0;
    int t_enc_max = 0;
    int n_batch = 1;
    bool flash = true;
};

// Frees what `cache` holds, then allocates and zeroes the four tensors ("kv_self_k", "kv_self_v", "kv_cross_k",
// "kv_cross_v"; batched: the same with "_b") in one buffer on `backend`. False after a log line naming
// `label` for an element type other than F32/F16, a bad shape or a failed allocation; the cache is empty then.
bool kv_init(KvCache & cache, ggml_backend_t backend, const CacheShape & shape, const char * label);

// Weights that project encoder frames into one layer's cross rows. Biases may be null.
struct CrossKvWeights {
    ggml_tensor * k_w = nullptr;  // [D_enc, D]
    ggml_tensor * k_b = nullptr;  // [D] or none
    ggml_tensor * v_w = nullptr;  // [D_enc, D]
    ggml_tensor * v_b = nullptr;  // [D] or none
};

// Adds to `graph` the projection of enc [D_enc, T, lanes] into the cross rows of every layer (T <= the cross
// rows per lane; one entry of `layers` per cache layer). False after a log line when the shapes disagree.
bool build_cross_kv_fill(ggml_context * ctx, ggml_cgraph * graph, const KvCache & cache, ggml_tensor * enc,
                         std::span<const CrossKvWeights> layers, const char * label);

// Where new self rows go: at rows kv_idx (I64 [n, lanes] or [n, 1]) when given, else at rows n_past ...
struct SelfRows {
    ggml_tensor * kv_idx = nullptr;
    int32_t n_past = 0;
};
// Adds to `graph` the writes of k, v [D, n, lanes] (the lanes of the cache) into layer `layer`'s self rows.
void write_self_kv(ggml_context * ctx, ggml_cgraph * graph, const KvCache & cache, int layer, ggml_tensor * k,
                   ggml_tensor * v, const SelfRows & rows);

// Views [hd, rows, H, lanes] of layer `layer`: the first n_kv self rows, or all cross rows.
ggml_tensor * self_view(ggml_context * ctx, const KvCache & cache, bool values, int layer, int64_t n_kv,
                        int64_t n_heads);
ggml_tensor * cross_view(ggml_context * ctx, const KvCache & cache, bool values, int layer, int64_t n_heads);

// Self-attention of q [hd, Tq, H, lanes] over the first n_kv rows of the layer (written before, in this graph
// or an earlier one). mask [n_kv, Tq, 1, 1 or lanes] additive or null. Returns [D, Tq, lanes].
ggml_tensor * attend_self(ggml_context * ctx, ggml_tensor * q, const KvCache & cache, int layer, int64_t n_kv,
                          ggml_tensor * mask, const transformer::AttnOpts & opts);

// Weights of one cross-attention: the query and output projections; keys and values are in the cache.
struct CrossAttnView {
    ggml_tensor * q_w = nullptr;    // [D, D]
    ggml_tensor * q_b = nullptr;    // [D] or none
    ggml_tensor * out_w = nullptr;  // [D, D]
    ggml_tensor * out_b = nullptr;  // [D] or none
};

// One cross-attention call: the cache layer read, n_heads heads and the mask [rows, Tq or 1, 1, 1 or lanes]
// that hides frames past each utterance's length (null: every row is real).
struct CrossAttnCall {
    int layer = 0;
    int64_t n_heads = 1;
    ggml_tensor * mask = nullptr;
    transformer::AttnOpts opts{};
};
// out (Wq h + bq attending over the cached cross rows of the call's layer) + bout. h [D, Tq, lanes].
ggml_tensor * cross_attn_cached(ggml_context * ctx, ggml_tensor * h, const KvCache & cache, const CrossAttnView & view,
                                const CrossAttnCall & call);

}  // namespace harkwell::encdec
