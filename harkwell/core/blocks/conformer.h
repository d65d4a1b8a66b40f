#pragma once
// Conformer encoder pieces as ggml graph fragments: norms, the half-step feed-forward module, convolutions
// that keep F32 weights in F32, the convolution module, relative-position self-attention (with optional
// streaming caches), a whole block and the depthwise-striding subsampling. Builders only add nodes; the
// caller owns the context and computes the graph. Shapes are ggml order: a sequence is [d, T, B].
#include <cstdint>

#include "ggml.h"

namespace harkwell::conformer {

// Weights of one block, borrowed from the family. "or none" tensors may be null: their step is skipped.
struct BlockView {
    ggml_tensor * norm_ff1_w = nullptr;       // [d]
    ggml_tensor * norm_ff1_b = nullptr;       // [d] or none
    ggml_tensor * ff1_linear1_w = nullptr;    // [d, d_ff]
    ggml_tensor * ff1_linear1_b = nullptr;    // [d_ff] or none
    ggml_tensor * ff1_linear2_w = nullptr;    // [d_ff, d]
    ggml_tensor * ff1_linear2_b = nullptr;    // [d] or none
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * linear_q_w = nullptr;       // [d, d]
    ggml_tensor * linear_q_b = nullptr;
    ggml_tensor * linear_k_w = nullptr;
    ggml_tensor * linear_k_b = nullptr;
    ggml_tensor * linear_v_w = nullptr;
    ggml_tensor * linear_v_b = nullptr;
    ggml_tensor * linear_out_w = nullptr;
    ggml_tensor * linear_out_b = nullptr;
    ggml_tensor * linear_pos_w = nullptr;     // [d, d], no bias; unused with BlockParams::pos_proj
    ggml_tensor * pos_bias_u = nullptr;       // [hd, n_heads]
    ggml_tensor * pos_bias_v = nullptr;       // [hd, n_heads]
    ggml_tensor * norm_conv_w = nullptr;
    ggml_tensor * norm_conv_b = nullptr;
    ggml_tensor * pointwise1_w = nullptr;     // [1, d, 2d]
    ggml_tensor * pointwise1_b = nullptr;     // [2d] or none
    ggml_tensor * depthwise_w = nullptr;      // [K, 1, d]
    ggml_tensor * depthwise_b = nullptr;
    ggml_tensor * pointwise2_w = nullptr;     // [1, d, d]
    ggml_tensor * pointwise2_b = nullptr;
    ggml_tensor * bn_scale = nullptr;         // folded batch norm, read when conv_norm != 1
    ggml_tensor * bn_shift = nullptr;
    ggml_tensor * conv_ln_w = nullptr;        // read when conv_norm == 1
    ggml_tensor * conv_ln_b = nullptr;
    ggml_tensor * norm_ff2_w = nullptr;
    ggml_tensor * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr;
    ggml_tensor * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr;
    ggml_tensor * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr;
    ggml_tensor * norm_out_b = nullptr;
};

struct ConvPolicy {
    bool direct_pw = false;             // pointwise convolutions as plain matrix products
    bool direct_dw = false;             // block depthwise via ggml_conv_2d_dw_direct
    bool pre_encode_direct_dw = false;  // pre-encode depthwise via ggml_conv_2d_dw_direct
    bool causal_pre_encode = false;     // pad 2 before / 1 after instead of symmetric
};

// Settings shared by the blocks of one graph. Tensors belong to the caller's graph context.
struct BlockParams {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    // K/V cast before fused attention: GGML_TYPE_F32 = none, GGML_TYPE_COUNT = F16 unless linear_k_w is F32.
    uint32_t flash_kv_type = GGML_TYPE_COUNT;
    bool use_flash = false;
    bool direct_pw = false;
    bool direct_dw = false;
    bool pre_encode_direct_dw = false;
    bool causal_pre_encode = false;
    int32_t att_left = -1;   // negative: unlimited
    int32_t att_right = -1;
    uint32_t use_chunked_mask = 0;
    ggml_tensor * chunked_mask = nullptr;
    ggml_tensor * attn_pad_mask = nullptr;   // F32 [T, 1, 1, B], 0 real / -1e30 padded
    int32_t conv_left = -1;                  // either negative: symmetric (K - 1) / 2
    int32_t conv_right = -1;
    ggml_tensor * conv_pad_mask = nullptr;   // F32 [T, 1, B], 1 real / 0 padded
    uint32_t conv_norm = 0;                  // 1: layer norm; otherwise folded batch norm
    ggml_tensor * cache_ch_in = nullptr;     // [d, L]
    ggml_tensor * cache_ch_out = nullptr;
    ggml_tensor * cache_tm_in = nullptr;     // [conv_left, d]
    ggml_tensor * cache_tm_out = nullptr;
    int32_t chunk_len = 0;                   // carried for the caller only
    ggml_tensor * cache_k_in = nullptr;      // [d, L]
    ggml_tensor * cache_v_in = nullptr;
    ggml_tensor * cache_k_out = nullptr;
    ggml_tensor * cache_v_out = nullptr;
    ggml_tensor * pos_proj = nullptr;        // already projected position table [d, P]
    ggml_cgraph * cache_graph = nullptr;     // receives the cache copies

    void set_policy(const ConvPolicy & p) {
        direct_pw = p.direct_pw;
        direct_dw = p.direct_dw;
        pre_encode_direct_dw = p.pre_encode_direct_dw;
        causal_pre_encode = p.causal_pre_encode;
    }
};

struct PreEncodeView {
    ggml_tensor * conv0_w = nullptr;  // [3, 3, 1, C]
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv2_w = nullptr;  // depthwise [3, 3, 1, C]
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * conv3_w = nullptr;  // pointwise [1, 1, C, C]
    ggml_tensor * conv3_b = nullptr;
    ggml_tensor * conv5_w = nullptr;
    ggml_tensor * conv5_b = nullptr;
    ggml_tensor * conv6_w = nullptr;
    ggml_tensor * conv6_b = nullptr;
    ggml_tensor * out_w = nullptr;    // [C * F3, d]
    ggml_tensor * out_b = nullptr;
};

// Created by build_pre_encode; the caller fills them (1 real, 0 padded) before compute.
struct PreEncodeValidMasks {
    ggml_tensor * valid_s1 = nullptr;  // [1, T1, 1, B]
    ggml_tensor * valid_s2 = nullptr;
    ggml_tensor * valid_s3 = nullptr;
};

struct BlockObserver {
    void (*callback)(intptr_t user_data, const char * stage, ggml_tensor * tensor) = nullptr;
    intptr_t user_data = 0;
};

ggml_tensor * named(ggml_tensor * tensor, const char * name);
// Epsilon 1e-5; b may be null.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b);
// A half-step feed-forward module's weights; biases optional.
struct MacaronFf {
    ggml_tensor * norm_w = nullptr;  // [d]
    ggml_tensor * norm_b = nullptr;  // [d] or none
    ggml_tensor * w1 = nullptr;      // [d, d_ff]
    ggml_tensor * b1 = nullptr;      // [d_ff] or none
    ggml_tensor * w2 = nullptr;      // [d_ff, d]
    ggml_tensor * b2 = nullptr;      // [d] or none
};
// x + 0.5 * W2 silu(W1 LN(x)).
ggml_tensor * macaron_ff_residual(ggml_context * ctx, ggml_tensor * x, const MacaronFf & ff);
// [P, Tq, H, B] -> [P, Tq, H, B], column j of query i moves to j - (Tq - 1 - i).
ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * scores);
// kernel [K, Cin, Cout], x [T, Cin, B] -> [Tout, Cout, B].
ggml_tensor * conv_1d_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride, int pad, int dilation);
// Strides, padding and dilation of a 2-D convolution along its first and second axes.
struct Conv2dShape {
    int stride0 = 1;
    int stride1 = 1;
    int pad0 = 0;
    int pad1 = 0;
    int dil0 = 1;
    int dil1 = 1;
};
// kernel [KW, KH, 1, C], x [W, H, C, B] -> [OW, OH, C, B].
ggml_tensor * conv_2d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, const Conv2dShape & shape);
// kernel [K, 1, C], x [T, C, B] -> [Tout, C, B].
ggml_tensor * conv_1d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride, int pad,
                             int dilation);
// x [T, C, B] * scale[C] + shift[C].
ggml_tensor * fused_batch_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift);

// True when force_var is set; otherwise def and not disable_var. Read on every call.
bool resolve_conv_direct(const char * force_var, const char * disable_var, bool def);
// Direct pointwise products everywhere but Vulkan, overridable by HARKWELL_CONV_[NO_]DIRECT_PW.
bool detect_direct_pw(const char * backend_name);
// The policy every family fills the same way; causal comes from the family's hyper-parameters.
ConvPolicy default_conv_policy(const char * backend_name, bool causal_pre_encode);

// [d, T, B] -> [d, T', B], plus `residual` when given (closed inside the last product where it can be).
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const BlockView & view, const BlockParams & params,
                          ggml_tensor * residual = nullptr);
// The attention's optional inputs: q_in, k and v for the cache modes, and a residual added as conv_module adds it.
struct MhsaInputs {
    ggml_tensor * q_in = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * residual = nullptr;
};
// Relative-position self-attention; null on a bad table.
ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                           const BlockParams & params, const MhsaInputs & in = {});
// One block; observer may be null. Null when the attention refuses.
ggml_tensor * build_conformer_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                                    const BlockParams & params, const BlockObserver * observer);
// mel [T, n_mels, 1, B] -> [d, T3, B]. name_prefix and masks may be null; label names the family in messages.
ggml_tensor * build_pre_encode(ggml_context * ctx, const PreEncodeView & view, ggml_tensor * mel, const ConvPolicy & policy,
                               const char * name_prefix, const char * label, PreEncodeValidMasks * masks);

}  // namespace harkwell::conformer
