#pragma once
// SANM encoder blocks as ggml graph fragments: self-attention whose value stream also feeds a depthwise
// convolution over time (the FSMN memory branch), a ReLU feed-forward network and pre-norm blocks.
// A sequence is [features, T, B]. Builders only add nodes; the family owns the context and runs the graph.
#include <cstdint>
#include <vector>

#include "ggml.h"

namespace harkwell::sanm {

// Weights of one block (d_in input width, d_model model width, d_ff feed-forward width, K FSMN taps).
struct SanmBlockView {
    ggml_tensor * norm_attn_w = nullptr;  // [d_in]
    ggml_tensor * norm_attn_b = nullptr;  // [d_in] or none
    ggml_tensor * qkv_w = nullptr;        // [d_in, 3 d_model]
    ggml_tensor * qkv_b = nullptr;        // [3 d_model]
    ggml_tensor * out_w = nullptr;        // [d_model, d_model]
    ggml_tensor * out_b = nullptr;        // [d_model]
    ggml_tensor * fsmn_w = nullptr;       // [K, 1, d_model]
    ggml_tensor * norm_ffn_w = nullptr;   // [d_model]
    ggml_tensor * norm_ffn_b = nullptr;   // [d_model] or none
    ggml_tensor * fc1_w = nullptr;        // [d_model, d_ff]
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;        // [d_ff, d_model]
    ggml_tensor * fc2_b = nullptr;
};

// One per graph, shared by all its blocks.
struct SanmBlockParams {
    int32_t n_heads = 0;
    int32_t d_model = 0;
    uint32_t kernel_size = 0;           // odd; padding (K - 1) / 2 on both sides
    ggml_tensor * attn_mask = nullptr;  // F32 [T, 1, 1, B] additive: 0 real, -1e30 padded
    ggml_tensor * fsmn_mask = nullptr;  // F32 [1, T, B] multiplicative: 1 real, 0 padded
    bool use_flash = false;             // fused attention, only when there is no attn_mask
};

// Layer norm over features, epsilon 1e-12; b may be null.
ggml_tensor * sv_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b);
// v [d, T, B] -> v + depthwise_conv(v * mask). mask may be null.
ggml_tensor * fsmn_branch(ggml_context * ctx, ggml_tensor * v, ggml_tensor * fsmn_w, uint32_t kernel_size,
                          ggml_tensor * mask);
// [d_in, T, B] -> [d_model, T, B]: attention plus memory branch.
ggml_tensor * sanm_attention(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                             const SanmBlockParams & params);
// [d_model, T, B] -> [d_model, T, B], plus `residual` when given.
ggml_tensor * sanm_ffn(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view, ggml_tensor * residual = nullptr);
// Pre-norm block with a residual around the attention (d_in == d_model).
ggml_tensor * sanm_block_residual(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                                  const SanmBlockParams & params);
// Pre-norm block without that residual: the first block, whose input width differs.
ggml_tensor * sanm_block_projection(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                                    const SanmBlockParams & params);

// Host table of sinusoidal encodings for positions 1..n, n rows of dim values: sin half then cos half.
void build_sinusoidal_pe(std::vector<float> & out, int dim, int n_positions);

}  // namespace harkwell::sanm
