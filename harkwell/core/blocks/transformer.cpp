// The attention core, the pre-norm encoder block and the two-convolution stem.
#include "core/blocks/transformer.h"

#include <cmath>

#include "core/blocks/block_attention.h"
#include "core/blocks/conformer.h"
#include "core/graph_util.h"
#include "core/log.h"
#include "core/weights.h"

namespace harkwell::transformer {

using graph::contiguous;
using graph::linear;

namespace {

// [hd, T, H, B] -> [hd', T, H, B] with zeros after the real head entries.
ggml_tensor * widen_head(ggml_context * ctx, ggml_tensor * t, int64_t padded) {
    // With hd 20 and padded 32, 12 zeros are appended to every head row; equal widths return the
    // tensor as it came, without a new node.
    const int64_t extra = padded - t->ne[0];
    return extra > 0 ? ggml_pad(ctx, contiguous(ctx, t), static_cast<int>(extra), 0, 0, 0) : t;
}

// The fused kernel takes its mask as contiguous F16. The cast already yields a contiguous tensor,
// so only a mask that is F16 from the start needs the extra check. A hidden value of -1e30 lies
// beyond the F16 range and becomes -inf, which still hides the key.
ggml_tensor * f16_mask(ggml_context * ctx, ggml_tensor * mask) {
    if (mask == nullptr) {
        return nullptr;
    }
    return mask->type == GGML_TYPE_F16 ? contiguous(ctx, mask) : ggml_cast(ctx, mask, GGML_TYPE_F16);
}

}  // namespace

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    return graph::layer_norm(ctx, x, w, b, eps);
}

// head_dim * n_heads must equal x's first dimension, or the reshape fails its element count check.
// The reshape cuts each frame into [hd, H], and the permute then swaps heads and time. A permute
// changes only the strides, so ggml_cont is what really lays the frames of one head next to each
// other.
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, int64_t head_dim, int64_t n_heads) {
    const int64_t T = x->ne[1], B = x->ne[2];
    ggml_tensor * h = ggml_reshape_4d(ctx, contiguous(ctx, x), head_dim, n_heads, T, B);
    return ggml_cont(ctx, ggml_permute(ctx, h, 0, 2, 1, 3));  // [hd, T, H, B]
}

ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     const AttnOpts & opts) {
    const int64_t hd = q->ne[0], Tq = q->ne[1], H = q->ne[2], B = q->ne[3];
    // Taken from hd before any widening: a head of 64 gives 0.125, and zero padding must not
    // change that.
    const float scale = opts.scale != 0.0f ? opts.scale : 1.0f / std::sqrt(static_cast<float>(hd));
    // The soft max requires at least Tq mask rows, so a [Tk, 1, 1, B] mask is expanded here for
    // both paths. The repeat needs a row count that divides Tq, which one row always does.
    if (mask != nullptr && mask->ne[1] < Tq) {
        // One key row per item (a padding mask) stands for every query row.
        mask = ggml_repeat(ctx, mask, ggml_new_tensor_4d(ctx, mask->type, mask->ne[0], Tq, mask->ne[2], mask->ne[3]));
    }
    // Stays equal to hd unless the heads are widened; the comparison further down uses that to
    // decide whether there is padding to cut off.
    int64_t width = hd;
    if (opts.head_pad > 1 && hd % opts.head_pad != 0) {
        // Some kernels want heads of a given multiple; zeros add nothing to any dot product.
        width = (hd + opts.head_pad - 1) / opts.head_pad * opts.head_pad;
        q = widen_head(ctx, q, width);
        k = widen_head(ctx, k, width);
        v = widen_head(ctx, v, width);
    }
    ggml_tensor * out = nullptr;  // [width, H, Tq, B]
    // Both branches leave out as [width, H, Tq, B], so the code after them does not care which one
    // ran. A score bias forces the explicit branch even when use_flash is set.
    if (opts.use_flash && opts.score_bias == nullptr) {
        out = ggml_flash_attn_ext(ctx, q, k, v, f16_mask(ctx, mask), scale, 0.0f, 0.0f);
    } else {
        // ggml_mul_mat sums over the shared first dimension, giving one score per key and query.
        // It also repeats k over the heads of q, which is why H must be a multiple of Hkv.
        ggml_tensor * kq = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H, B]
        // Added before the soft max applies scale, so the bias is scaled along with the scores,
        // whereas the mask is added unscaled.
        if (opts.score_bias != nullptr) kq = ggml_add(ctx, kq, opts.score_bias);
        kq = ggml_soft_max_ext(ctx, kq, mask != nullptr ? contiguous(ctx, mask) : nullptr, scale, 0.0f);
        // The weights in kq have Tk first, so v must be turned to have Tk first as well before the
        // product can sum over keys. The copy is needed because ggml_mul_mat refuses a transposed
        // first operand. The product is [width, Tq, H, B], and the last permute brings the heads
        // next to the width.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, width, Hkv, B]
        out = ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3);
    }
    // The padding sits at the end of each head's row, so a view of the first hd entries with the
    // old strides drops it. This must happen before the heads are joined, or zeros would end up
    // between them.
    if (width != hd) {
        out = ggml_view_4d(ctx, out, hd, out->ne[1], out->ne[2], out->ne[3], out->nb[1], out->nb[2], out->nb[3], 0);
    }
    // The view or permute above may leave gaps or a changed order in memory; once contiguous, the
    // H heads of a query row lie side by side and merge into one row of hd * H.
    return ggml_reshape_3d(ctx, contiguous(ctx, out), hd * H, Tq, B);
}

void bind_encoder_block(core::Binder & b, const std::string & prefix, int64_t d, int64_t f,
                        const std::vector<ggml_type> & matrix, const EncoderBlockNames & names, EncoderBlockView & out) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    // Requests the weight first and then the bias, so the sequence of calls below fixes the
    // binding order. A null bias pointer skips the request and leaves the view's field untouched.
    const auto part = [&](const char * stem, ggml_tensor *& w, ggml_tensor ** bias, const std::vector<ggml_type> & types,
                          std::vector<int64_t> ne, int64_t bias_width) {
        w = b.req(prefix + stem + ".weight", types, std::move(ne));
        if (bias != nullptr) *bias = b.req(prefix + stem + ".bias", kF32, {bias_width});
    };
    part(names.norm_attn, out.norm_attn_w, &out.norm_attn_b, kF32, {d}, d);
    part(names.q, out.q_w, &out.q_b, matrix, {d, d}, d);
    // Without key_bias, k_b keeps the null it has by default, and the key projection then has no
    // bias term.
    part(names.k, out.k_w, names.key_bias ? &out.k_b : nullptr, matrix, {d, d}, d);
    part(names.v, out.v_w, &out.v_b, matrix, {d, d}, d);
    part(names.out, out.out_w, &out.out_b, matrix, {d, d}, d);
    part(names.norm_ffn, out.norm_ffn_w, &out.norm_ffn_b, kF32, {d}, d);
    // The bias is as long as the matrix's output side, the second dimension: f for fc1, d for fc2.
    part(names.fc1, out.fc1_w, &out.fc1_b, matrix, {d, f}, f);
    part(names.fc2, out.fc2_w, &out.fc2_b, matrix, {f, d}, d);
}

void bind_conv_stem(core::Binder & b, int64_t n_mels, int64_t d, ConvStemView & out) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const std::vector<ggml_type> & kConv = core::conv_types();
    out.conv0_w = b.req("enc.conv.0.weight", kConv, {3, n_mels, d});
    out.conv0_b = b.req("enc.conv.0.bias", kF32, {d});
    out.conv1_w = b.req("enc.conv.1.weight", kConv, {3, d, d});
    out.conv1_b = b.req("enc.conv.1.bias", kF32, {d});
}

ggml_tensor * build_encoder_block(ggml_context * ctx, ggml_tensor * x, const EncoderBlockView & view,
                                  const EncoderBlockParams & params) {
    const int64_t d = x->ne[0];
    const int64_t H = params.n_heads;
    // The attention width is read from the query matrix and not assumed to be d, so a head_dim
    // that makes A differ from d is accepted.
    const int64_t A = view.q_w->ne[1];
    // Testing H first avoids a division by zero; the zero hd is then rejected below. The integer
    // division can lose a remainder: d 512 with 6 heads gives 85, and 6 * 85 = 510 fails the width
    // check.
    const int64_t hd = params.head_dim > 0 ? params.head_dim : (H > 0 ? d / H : 0);
    if (H <= 0 || hd <= 0 || hd * H != A) {
        log_msg(HARKWELL_LOG_ERROR, "transformer encoder block: %lld heads of %lld do not make the attention width %lld",
                static_cast<long long>(H), static_cast<long long>(hd), static_cast<long long>(A));
        return nullptr;
    }
    ggml_tensor * h = layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b, params.norm_eps);
    // These separate products feed the generic attend() and stand in when no stacked product is
    // made. Building them costs only graph nodes: ggml computes what the expanded result depends
    // on, so unused ones do not run.
    ggml_tensor * q = linear(ctx, view.q_w, h, view.q_b);  // [A, T, B]
    ggml_tensor * k = linear(ctx, view.k_w, h, view.k_b);
    ggml_tensor * v = linear(ctx, view.v_w, h, view.v_b);
    block_attention::Inputs in;
    in.q = q;
    in.k = k;
    in.v = v;
    // On the CPU the three projections run as one product, the heads read in place from its rows.
    ggml_tensor * qkv = graph::on_host(view.q_w) ? graph::linear_stack(ctx, h, {view.q_w, view.k_w, view.v_w},
                                                                        {view.q_b, view.k_b, view.v_b})
                                                  : nullptr;
    if (qkv != nullptr) {
        in.q = graph::row_part(ctx, qkv, A, 0);
        in.k = graph::row_part(ctx, qkv, A, 1);
        in.v = graph::row_part(ctx, qkv, A, 2);
    }
    in.n_heads = static_cast<int>(H);
    in.scale = 1.0f / std::sqrt(static_cast<float>(hd));
    in.masks[0] = params.mask;
    // The block attention runs only on host weights and when it accepts the inputs. Otherwise the
    // generic path starts from the separate q, k and v, even if the stacked product was built.
    ggml_tensor * a = graph::on_host(view.q_w) && block_attention::fits(in)
                          ? block_attention::attend(ctx, in)
                          : attend(ctx, split_heads(ctx, q, hd, H), split_heads(ctx, k, hd, H),
                                   split_heads(ctx, v, hd, H), params.mask, params.attn);  // [A, T, B]
    // x now holds the input plus the attention output, and both the second norm and the second
    // residual start from this sum.
    x = graph::linear_residual(ctx, x, view.out_w, a, view.out_b);

    h = layer_norm(ctx, x, view.norm_ffn_w, view.norm_ffn_b, params.norm_eps);
    h = linear(ctx, view.fc1_w, h, view.fc1_b, true,
               params.activation == Activation::Relu ? graph::Act::relu : graph::Act::gelu_erf);  // [F, T, B]
    return graph::linear_residual(ctx, x, view.fc2_w, h, view.fc2_b);
}

namespace {

// x [T, Cin, B] (time contiguous, as im2col takes it) -> GELU(kernel * x + b) [Cout, T', B]: frames come out
// channel-major, as the products of the blocks take them.
ggml_tensor * stem_conv(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride, ggml_tensor * b) {
    const int64_t K = kernel->ne[0], Cin = kernel->ne[1], Cout = kernel->ne[2];
    // Each output frame gathers its K * Cin inputs into one column, so the convolution becomes a
    // plain matrix product with the kernel flattened to [K * Cin, Cout]. With padding 1 and K = 3
    // the frame count is (T - 1) / stride + 1: 3000 frames stay 3000 at stride 1 and become 1500
    // at stride 2.
    ggml_tensor * cols = ggml_im2col(ctx, kernel, contiguous(ctx, x), stride, 0, 1, 0, 1, 0, false, kernel->type);
    return linear(ctx, ggml_reshape_2d(ctx, kernel, K * Cin, Cout), cols, b, true, graph::Act::gelu_erf);
}

}  // namespace

ggml_tensor * build_conv_stem(ggml_context * ctx, ggml_tensor * mel, const ConvStemView & view,
                              ggml_tensor ** conv0_out) {
    // mel has its bins contiguous while stem_conv wants time contiguous, hence the transpose. The
    // first convolution's output is channel-major again, so the second call needs the same step.
    ggml_tensor * x = stem_conv(ctx, view.conv0_w, ggml_cont(ctx, ggml_transpose(ctx, mel)), 1, view.conv0_b);  // [d, T, B]
    if (conv0_out != nullptr) *conv0_out = x;
    return stem_conv(ctx, view.conv1_w, ggml_cont(ctx, ggml_transpose(ctx, x)), 2, view.conv1_b);  // [d, T', B]
}

}  // namespace harkwell::transformer
