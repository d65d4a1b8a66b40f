// SANM encoder blocks.
#include "core/blocks/sanm.h"

#include <cmath>

#include "core/blocks/block_attention.h"
#include "core/blocks/conformer.h"
#include "core/graph_util.h"
#include "core/blocks/time_conv.h"
#include "core/blocks/transformer.h"

namespace harkwell::sanm {

using graph::contiguous;
using graph::linear;

namespace {
constexpr float kNormEps = 1e-12f;
}

ggml_tensor * sv_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return graph::layer_norm(ctx, x, w, b, kNormEps);
}

// Uses one fused time_conv node when the taps lie in host memory and the inputs fit, otherwise
// builds the same sum from plain ggml nodes. On both routes the mask touches only what the
// convolution reads. The v added at the end is unmasked, so a padded frame still carries its own
// value.
ggml_tensor * fsmn_branch(ggml_context * ctx, ggml_tensor * v, ggml_tensor * fsmn_w, uint32_t kernel_size,
                          ggml_tensor * mask) {
    const int64_t d = v->ne[0], T = v->ne[1], B = v->ne[2];
    // An odd K keeps the frame count: K = 11 gives 5 on both sides, and T + 5 + 5 - 11 + 1 = T. K
    // = 10 would give 4 and lose one frame, so the closing add would no longer match v.
    const int pad = static_cast<int>((kernel_size - 1) / 2);
    if (graph::on_host(fsmn_w)) {
        time_conv::Inputs in;
        in.x = v;
        in.mask = mask;
        in.kernel = fsmn_w;
        in.left = in.right = pad;
        in.add_input = true;
        if (time_conv::fits(in)) return time_conv::apply(ctx, in);
    }
    v = contiguous(ctx, v);
    // The mask broadcasts over the d features and zeroes padded frames before the convolution, so
    // they cannot leak into real frames up to (K - 1) / 2 steps away.
    ggml_tensor * u = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
    ggml_tensor * ut = ggml_cont(ctx, ggml_transpose(ctx, u));  // [T, d, B]
    ggml_tensor * y = nullptr;
    if (B == 1) {
        y = ggml_reshape_2d(ctx, conformer::conv_1d_dw_f32(ctx, fsmn_w, ut, 1, pad, 1), T, d);
    } else {
        ggml_tensor * k = fsmn_w->type == GGML_TYPE_F32 ? fsmn_w : ggml_cast(ctx, fsmn_w, GGML_TYPE_F32);
        k = ggml_reshape_4d(ctx, k, static_cast<int64_t>(kernel_size), 1, 1, d);
        // Time runs along the width, with a height of 1 and d channels, so only the width is
        // padded and each channel meets its own K taps.
        y = ggml_conv_2d_dw_direct(ctx, k, ggml_reshape_4d(ctx, ut, T, 1, d, B), 1, 1, pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, T, d, B);
    }
    y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [d, T, B]
    if (B == 1) {
        y = ggml_reshape_3d(ctx, y, d, T, 1);
    }
    return ggml_add(ctx, y, v);
}

ggml_tensor * sanm_attention(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                             const SanmBlockParams & params) {
    // Integer division: hd * H equals dm only when n_heads divides d_model, which check_encoder
    // tests. A width of 512 over 4 heads gives hd = 128 and a score scale of about 0.088.
    const int64_t dm = params.d_model, H = params.n_heads, hd = dm / H;
    ggml_tensor * qkv = linear(ctx, view.qkv_w, x, view.qkv_b);  // [3 dm, T, B]
    auto slice = [&](int i) { return graph::row_part(ctx, qkv, dm, i); };
    // On the CPU the memory block and the attention read the values in place; elsewhere as a copy of their own.
    const bool host = graph::on_host(view.qkv_w);
    ggml_tensor * v = host ? slice(2) : ggml_cont(ctx, slice(2));  // [dm, T, B]
    ggml_tensor * memory = ggml_set_name(fsmn_branch(ctx, v, view.fsmn_w, params.kernel_size, params.fsmn_mask),
                                         "sanm.fsmn_memory");
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    if (host) {
        // Queries and keys read in place from the fused projection.
        block_attention::Inputs in;
        in.q = slice(0);
        in.k = slice(1);
        in.v = v;
        in.n_heads = static_cast<int>(H);
        in.scale = scale;
        in.masks[0] = params.attn_mask;
        // Inputs the fused node cannot take fall through to the general attention below, which
        // likewise adds the memory after the output projection.
        if (block_attention::fits(in)) {
            ggml_tensor * att = block_attention::attend(ctx, in);
            return ggml_set_name(graph::linear_residual(ctx, memory, view.out_w, att, view.out_b), "sanm.attn_out");
        }
    }
    transformer::AttnOpts attn;
    attn.use_flash = params.use_flash;
    attn.score_bias = params.attn_mask;  // broadcast over the query rows, no [T, T] copy
    ggml_tensor * q = transformer::split_heads(ctx, slice(0), hd, H);  // [hd, T, H, B]
    ggml_tensor * k = transformer::split_heads(ctx, slice(1), hd, H);
    ggml_tensor * flat = transformer::attend(ctx, q, k, transformer::split_heads(ctx, v, hd, H), nullptr,
                                             attn);  // [dm, T, B]
    return ggml_set_name(ggml_add(ctx, linear(ctx, view.out_w, flat, view.out_b), memory), "sanm.attn_out");
}

ggml_tensor * sanm_ffn(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view, ggml_tensor * residual) {
    ggml_tensor * h = linear(ctx, view.fc1_w, x, view.fc1_b, true, graph::Act::relu);  // [d_ff, T, B]
    return residual != nullptr ? graph::linear_residual(ctx, residual, view.fc2_w, h, view.fc2_b)
                               : linear(ctx, view.fc2_w, h, view.fc2_b);
}

// Computes a = x + attention(norm(x)), then a + ffn(norm(a)). The first sum needs x to be d_model
// wide already; the second is left to sanm_ffn, which takes a as its residual.
ggml_tensor * sanm_block_residual(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                                  const SanmBlockParams & params) {
    ggml_tensor * a = ggml_add(ctx, x, sanm_attention(ctx, sv_layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b),
                                                      view, params));
    return sanm_ffn(ctx, sv_layer_norm(ctx, a, view.norm_ffn_w, view.norm_ffn_b), view, a);
}

ggml_tensor * sanm_block_projection(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                                    const SanmBlockParams & params) {
    ggml_tensor * a = sanm_attention(ctx, sv_layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b), view, params);
    // The feed-forward half keeps its residual, since a is d_model wide by now; only the sum with
    // x is left out.
    return ggml_add(ctx, a, sanm_ffn(ctx, sv_layer_norm(ctx, a, view.norm_ffn_w, view.norm_ffn_b), view));
}

void build_sinusoidal_pe(std::vector<float> & out, int dim, int n_positions) {
    out.assign(n_positions > 0 && dim > 0 ? static_cast<size_t>(n_positions) * dim : 0, 0.0f);
    // With dim 2 or 3, half would be 1 and the exponent below would divide by zero. Such a table
    // keeps its zeros, and a non-positive size leaves it empty.
    if (n_positions < 1 || dim < 4) {
        return;
    }
    const int half = dim / 2;
    constexpr double kLog10000 = 9.210340371976184;
    std::vector<double> inv(half);
    for (int i = 0; i < half; ++i) {
        // Rates fall geometrically from 1 to 1/10000, both ends included: dim = 8 gives about 1,
        // 0.0464, 0.00215 and 0.0001.
        inv[i] = std::exp(-kLog10000 * i / (half - 1));
    }
    for (int r = 0; r < n_positions; ++r) {
        const double p = r + 1.0;  // positions start at 1
        float * row = out.data() + static_cast<size_t>(r) * dim;
        // An odd dim leaves the last column zero: dim = 5 has half = 2 and fills columns 0 to 3.
        for (int i = 0; i < half; ++i) {
            row[i] = static_cast<float>(std::sin(p * inv[i]));
            row[half + i] = static_cast<float>(std::cos(p * inv[i]));
        }
    }
}

}  // namespace harkwell::sanm
