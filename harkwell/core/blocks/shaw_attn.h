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

// The geometry and the graph inputs, c = context_size and T_pad = c * n_blocks.
struct ShawAttnParams {
    int n_heads = 0;
    int head_dim = 0;
    int context_size = 0;
    int n_blocks = 0;
    int T_enc = 0;
    float eps = 1e-5f;
    ggml_tensor * zero_pad = nullptr;  // [d, T_pad - T_enc, B] zeros, needed only when T_pad exceeds T_enc
    ggml_tensor * dists = nullptr;     // I32 [c, c], element (key j, query i) at i*c + j = the rel_pos_emb row
    ggml_tensor * mask = nullptr;      // F32 [c (key), c (query), 1, n_blocks * B] additive, block index fastest
};

// x [d, T_enc, B] -> [d, T_enc, B], or null (logged) when padding is needed but zero_pad is null.
ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, const ShawAttnWeights & weights,
                              const ShawAttnParams & params);

}  // namespace harkwell::granite_conformer
