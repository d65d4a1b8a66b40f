#pragma once
// Self-attention of the Granite speech encoders' conformer blocks: pre-norm, attention inside
// non-overlapping blocks of context_size frames, and Shaw relative-position scores (a learned embedding per
// distance, dotted with the query). The caller adds the result to its residual stream.
#include "ggml.h"

namespace harkwell::granite_conformer {

struct ShawAttnWeights {
    ggml_tensor * norm_w = nullptr;       // [d]
    ggml_tensor * norm_b = nullptr;       // [d] or null
    ggml_tensor * q_w = nullptr;          // [d, inner], inner = n_heads * head_dim
    ggml_tensor * kv_w = nullptr;         // [d, 2 * inner]: keys then values
    ggml_tensor * rel_pos_emb = nullptr;  // [head_dim, n_distances]
    ggml_tensor * out_w = nullptr;        // [inner, d]
    ggml_tensor * out_b = nullptr;        // [d] or null
};

// x [d, T_enc, B]; zero_pad [d, T_pad - T_enc, B] zeros, needed only when T_pad = context_size * n_blocks
// exceeds T_enc; dists I32 [c, c] with element (key j, query i) at i*c + j = the rel_pos_emb row;
// mask F32 [c (key), c (query), 1, n_blocks * B] additive, block index fastest.
// Returns [d, T_enc, B], or null (logged) when padding is needed but zero_pad is null.
ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * dists,
                              ggml_tensor * mask, const ShawAttnWeights & weights, int n_heads, int head_dim,
                              int context_size, int n_blocks, int T_enc, float eps);

}  // namespace harkwell::granite_conformer
