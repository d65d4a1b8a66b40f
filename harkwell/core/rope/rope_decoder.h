#pragma once
// A pre-norm attention decoder layer of the Moonshine kind over an encoder-decoder cache: rotary (adjacent
// pairs, partial) self-attention written into the self rows, cross-attention on the cached encoder rows and a
// SwiGLU feed-forward whose first projection holds the value rows, then the gate rows. LayerNorms have no bias
// (epsilon 1e-5). Builders only add nodes. Shapes are ggml order: a sequence of lanes is [d, T, lanes].
#include <cstdint>
#include <vector>

#include "core/encdec/encdec_cache.h"
#include "core/blocks/transformer.h"
#include "ggml.h"

namespace harkwell::rope_decoder {

struct LayerView {
    ggml_tensor * norm_self_w = nullptr;   // [d]
    ggml_tensor * self_q_w = nullptr;      // [d, d]
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_out_w = nullptr;
    ggml_tensor * norm_cross_w = nullptr;  // [d]
    ggml_tensor * cross_q_w = nullptr;     // [d, d]
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_out_w = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;    // [d]
    ggml_tensor * fc1_w = nullptr;         // [d, 2 f]: value rows, then gate rows
    ggml_tensor * fc1_b = nullptr;         // [2 f] or none
    ggml_tensor * fc2_w = nullptr;         // [f, d]
    ggml_tensor * fc2_b = nullptr;         // [d] or none
};

// Sizes `out` to n_layers and binds each layer's "dec.blocks.<i>.*" tensors in file order: norms and biases
// F32, matrices of the common matrix types, width d and feed-forward width f. Stops at the first missing or
// mismatching tensor, whose one log line (labelled `family`) is the one that counts; false then.
bool bind_layers(ggml_context * ctx, const char * family, int n_layers, int64_t d, int64_t f,
                 std::vector<LayerView> & out);

// Heads of one attention. n_rot < 2: no rotation.
struct Heads {
    int64_t n = 0;
    int64_t dim = 0;
    int32_t n_rot = 0;
    float theta = 10000.0f;
    transformer::AttnOpts opts;
};

// trunc(head_dim * factor) with the lowest bit cleared.
int32_t rotary_dims(int32_t head_dim, float factor);

// x [n * dim, T] -> [dim, n, T], the first n_rot entries of each head turned in adjacent pairs by pos (I32 [T]).
ggml_tensor * rotate(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, const Heads & h);
// [dim, n, Tq * lanes] -> [dim, Tq, n, lanes] contiguous.
ggml_tensor * to_heads(ggml_context * ctx, ggml_tensor * r, int64_t Tq, int64_t lanes);
// fc2 (silu(gate) * value) (+ fc2_b), with [value; gate] = fc1 x (+ fc1_b). x [d, T, lanes].
ggml_tensor * swiglu_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                         ggml_tensor * fc2_w, ggml_tensor * fc2_b, int64_t ffn_dim);

struct LayerArgs {
    ggml_cgraph * graph = nullptr;       // the self-row writes are expanded into it
    ggml_tensor * pos = nullptr;         // I32 [T * lanes]
    ggml_tensor * kv_idx = nullptr;      // I64 [T, lanes] rows to write, or null: rows n_past ..
    int32_t n_past = 0;
    int64_t n_kv = 0;                    // self rows read back
    ggml_tensor * self_mask = nullptr;   // F16 [n_kv, T, 1, 1 or lanes] or null
    ggml_tensor * cross_mask = nullptr;  // F16 [cross rows, T or 1, 1, 1 or lanes] or null
    int64_t ffn_dim = 0;
};

// x [d, T, lanes] -> [d, T, lanes] for decoder layer `layer` of the cache.
ggml_tensor * layer(ggml_context * ctx, ggml_tensor * x, const LayerView & view, const encdec::KvCache & cache,
                    int layer, const Heads & heads, const LayerArgs & args);

}  // namespace harkwell::rope_decoder
