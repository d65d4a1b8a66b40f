// Conformer norms, feed-forward module, convolutions and the convolution module.
#include <cstring>

#include "core/blocks/conformer.h"
#include "core/env.h"
#include "core/graph_util.h"
#include "core/blocks/time_conv.h"

namespace harkwell::conformer {

using graph::as_f32;
using graph::contiguous;
using graph::filled;
using graph::linear;

namespace {
// Builds the convolution side of a conformer block as ggml nodes; nothing is computed until the
// caller runs its graph. The helpers take time-first tensors [T, C, B] and choose between im2col
// plus a matrix product and ggml's direct depthwise op, mainly by batch size. conv_module chains
// them: pointwise, gate, padding or streaming cache, depthwise, norm, SiLU, pointwise. It takes
// and returns channels-first [d, T, B], so its transposes mark where the layout changes. The
// policy functions settle beforehand, from the backend name and environment flags, which of the
// equivalent paths it takes.
constexpr float kNormEps = 1e-5f;

// Changes the product node in place, so it has to run on the mul_mat result itself, before any
// reshape or permute wraps it. F32 kernels are left alone because their im2col columns are F32 as
// well.
void raise_if_f16(ggml_tensor * product, const ggml_tensor * kernel) {
    if (kernel->type == GGML_TYPE_F16) {
        graph::accumulate_f32(product);
    }
}
}  // namespace

// Passes null through and returns its argument, so it can wrap a builder call that may yield null.
// ggml copies the name into the tensor, so a temporary string is fine.
ggml_tensor * named(ggml_tensor * tensor, const char * name) {
    if (tensor != nullptr) {
        ggml_set_name(tensor, name);
    }
    return tensor;
}

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return graph::layer_norm(ctx, x, w, b, kNormEps);
}

ggml_tensor * macaron_ff_residual(ggml_context * ctx, ggml_tensor * x, const MacaronFf & ff) {
    ggml_tensor * y = layer_norm(ctx, x, ff.norm_w, ff.norm_b);
    ggml_tensor * h = linear(ctx, ff.w1, y, ff.b1, true, graph::Act::silu);  // [d_ff, T, B]
    return graph::linear_residual(ctx, x, ff.w2, h, ff.b2, 0.5f);           // [d, T, B]
}

// Shifts by reinterpreting memory instead of indexing. One zero in front of each row makes rows P
// + 1 long; dropping the first Tq values and cutting rows of P again moves row i left by Tq - 1 -
// i. With P = 5 and Tq = 3, query 0 moves by 2, query 1 by 1 and query 2 stays. The last Tq - 1 -
// i columns of a row then hold a padding zero and leading scores of the next row, so they are not
// valid scores for that query.
ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * s) {
    const int64_t P = s->ne[0], Tq = s->ne[1], H = s->ne[2], B = s->ne[3];
    ggml_tensor * padded = ggml_concat(ctx, filled(ctx, 0.0f, 1, Tq, H, B), contiguous(ctx, s), 0);  // [P+1, Tq, H, B]
    ggml_tensor * r = ggml_reshape_4d(ctx, padded, Tq, P + 1, H, B);
    // Starting one row in (offset nb[1]) skips exactly Tq values; the ggml_cont that follows is
    // needed before the P-wide reshape.
    ggml_tensor * skipped = ggml_view_4d(ctx, r, Tq, P, H, B, r->nb[1], r->nb[2], r->nb[3], r->nb[1]);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, skipped), P, Tq, H, B);
}

ggml_tensor * conv_1d_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride, int pad, int dilation) {
    const int64_t K = kernel->ne[0], Cin = kernel->ne[1], Cout = kernel->ne[2];
    // Columns in the kernel's type: an F32 kernel keeps F32 columns (ggml_conv_1d would drop to F16).
    ggml_tensor * cols = ggml_im2col(ctx, kernel, contiguous(ctx, x), stride, 0, pad, 0, dilation, 0, false,
                                     kernel->type);  // [Cin*K, Tout, B]
    const int64_t Tout = cols->ne[1], B = cols->ne[2];
    ggml_tensor * kview = ggml_reshape_2d(ctx, kernel, K * Cin, Cout);
    // With a single batch the columns can be the first operand, so the product comes out
    // time-first and needs no permute.
    if (B == 1) {
        ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, Cin * K, Tout), kview);  // [Tout, Cout]
        raise_if_f16(y, kernel);
        return ggml_reshape_3d(ctx, y, Tout, Cout, 1);
    }
    // ggml_mul_mat broadcasts only its first operand over batches, so here the kernel must come
    // first. That puts Cout in front, and the permute restores [Tout, Cout, B].
    ggml_tensor * y = ggml_mul_mat(ctx, kview, cols);  // [Cout, Tout, B]
    raise_if_f16(y, kernel);
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [Tout, Cout, B]
}

ggml_tensor * conv_2d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, const Conv2dShape & shape) {
    const int stride0 = shape.stride0, stride1 = shape.stride1, pad0 = shape.pad0, pad1 = shape.pad1;
    const int dil0 = shape.dil0, dil1 = shape.dil1;
    // Multiplying both trailing sizes accepts the channel count in either ne[2] or ne[3].
    const int64_t KW = kernel->ne[0], KH = kernel->ne[1], C = kernel->ne[2] * kernel->ne[3];
    const int64_t W = x->ne[0], H = x->ne[1], B = x->ne[3];
    ggml_tensor * kv = ggml_reshape_4d(ctx, kernel, KW, KH, 1, C);
    // Channels and batch fold into one batch axis so that im2col sees single-channel images and
    // never mixes channels.
    ggml_tensor * xv = ggml_reshape_4d(ctx, contiguous(ctx, x), W, H, 1, C * B);
    ggml_tensor * cols = ggml_im2col(ctx, kv, xv, stride0, stride1, pad0, pad1, dil0, dil1, true,
                                     kernel->type);  // [KW*KH, OW, OH, C*B]
    const int64_t OW = cols->ne[1], OH = cols->ne[2];
    cols = ggml_reshape_4d(ctx, cols, KW * KH, OW * OH, C, B);
    // The kernel's C lines up with the columns' C, giving each channel its own filter, while its
    // batch size of 1 broadcasts over B.
    ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, kernel, KW * KH, 1, C, 1), cols);  // [1, OW*OH, C, B]
    raise_if_f16(y, kernel);
    return ggml_reshape_4d(ctx, y, OW, OH, C, B);
}

ggml_tensor * conv_1d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride, int pad,
                             int dilation) {
    const int64_t K = kernel->ne[0], C = kernel->ne[2];
    const int64_t T = x->ne[0], B = x->ne[2];
    ggml_tensor * xv = ggml_reshape_4d(ctx, contiguous(ctx, x), T, 1, C, B);
    // The 1-D im2col has one batch axis, and the channels occupy it here, so this path works only
    // for a single batch.
    if (B < 2) {
        ggml_tensor * cols = ggml_im2col(ctx, kernel, xv, stride, 0, pad, 0, dilation, 0, false,
                                         kernel->type);  // [K, Tout, C]
        const int64_t Tout = cols->ne[1];
        ggml_tensor * y = ggml_mul_mat(ctx, cols, kernel);  // [Tout, 1, C]
        raise_if_f16(y, kernel);
        return ggml_reshape_3d(ctx, y, Tout, C, 1);
    }
    // Larger batches go through the 2-D depthwise op with a height of 1; stride 1 and padding 0 on
    // that axis keep it at 1.
    ggml_tensor * kv = ggml_reshape_4d(ctx, as_f32(ctx, kernel), K, 1, 1, C);
    ggml_tensor * y = ggml_conv_2d_dw_direct(ctx, kv, xv, stride, 1, pad, 0, dilation, 1);  // [Tout, 1, C, B]
    return ggml_reshape_3d(ctx, y, y->ne[0], C, B);
}

// Statistics are already folded into scale and shift, so this is one multiply and one add per
// channel. The [1, C, 1, 1] shape broadcasts over time and batch. Both tensors are required and
// must have C elements.
ggml_tensor * fused_batch_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift) {
    const int64_t C = scale->ne[0];
    ggml_tensor * y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, C, 1, 1));
    return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, C, 1, 1));
}

// The force flag wins even if the disable flag is also set. The disable flag can only turn off a
// default that is on.
bool resolve_conv_direct(const char * force_var, const char * disable_var, bool def) {
    if (env::flag(force_var)) {
        return true;
    }
    return def && !env::flag(disable_var);
}

// A null backend name counts as not Vulkan and so gets direct products unless the environment
// disables them.
bool detect_direct_pw(const char * backend_name) {
    if (env::flag("HARKWELL_CONV_DIRECT_PW")) {
        return true;
    }
    // The im2col path is faster on Vulkan.
    const bool vulkan = backend_name != nullptr && std::strstr(backend_name, "Vulkan") != nullptr;
    return !vulkan && !env::flag("HARKWELL_CONV_NO_DIRECT_PW");
}

ConvPolicy default_conv_policy(const char * backend_name, bool causal_pre_encode) {
    ConvPolicy p;
    p.direct_pw = detect_direct_pw(backend_name);
    // The same two variables steer both depthwise settings, so forcing or disabling affects the
    // block and the pre-encoder together. Only the defaults differ: the block's is on everywhere,
    // the pre-encoder's is off on Metal.
    p.direct_dw = resolve_conv_direct("HARKWELL_CONV_DIRECT_DW", "HARKWELL_CONV_NO_DIRECT_DW", true);
    const bool metal = backend_name != nullptr &&
                       (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
    p.pre_encode_direct_dw = resolve_conv_direct("HARKWELL_CONV_DIRECT_DW", "HARKWELL_CONV_NO_DIRECT_DW", !metal);
    p.causal_pre_encode = causal_pre_encode;
    return p;
}

// The output length is T' = T + left + right - (K - 1), so a residual fits only when the padding
// adds up to K - 1. The cache tensors take part only when left and right differ; with equal sides
// they are neither read nor written.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const BlockView & view, const BlockParams & params,
                          ggml_tensor * residual) {
    const int64_t d = x->ne[0], T = x->ne[1], B = x->ne[2];
    const int K = params.conv_kernel;
    int left = params.conv_left, right = params.conv_right;
    // One negative side is enough to replace both. K = 31 gives 15 and 15 and keeps T; an even K =
    // 4 gives 1 and 1 and shortens the output by one frame.
    if (left < 0 || right < 0) {
        left = right = (K - 1) / 2;
    }

    // This shortcut has no input for the streaming cache, so unequal padding with a cache must
    // take the general path below.
    if (params.direct_pw && graph::on_host(view.pointwise1_w) && (left == right || params.cache_tm_in == nullptr)) {
        // Channels stay contiguous from one pointwise product to the other.
        time_conv::Inputs in;
        in.x = linear(ctx, ggml_reshape_2d(ctx, view.pointwise1_w, d, 2 * d), x, view.pointwise1_b);  // [2d, T, B]
        in.glu = true;
        in.mask = params.conv_pad_mask;
        in.kernel = view.depthwise_w;
        in.left = left;
        in.right = right;
        in.bias = view.depthwise_b;
        // Folded batch norm and SiLU act on each value separately and go along with the
        // convolution. Layer norm needs all channels of a finished frame, so it and its SiLU are
        // applied afterwards.
        if (params.conv_norm != 1) {
            in.scale = view.bn_scale;
            in.shift = view.bn_shift;
            in.silu = true;
        }
        // If the inputs do not fit, the code falls through and builds pointwise 1 again; the first
        // product is then not an ancestor of the output.
        if (time_conv::fits(in)) {
            ggml_tensor * h = time_conv::apply(ctx, in);  // [d, T', B]
            if (params.conv_norm == 1) {
                h = ggml_silu(ctx, layer_norm(ctx, h, view.conv_ln_w, view.conv_ln_b));
            }
            return graph::linear_residual(ctx, residual, ggml_reshape_2d(ctx, view.pointwise2_w, d, d), h,
                                          view.pointwise2_b);
        }
    }

    // 1. Pointwise 1 and GLU -> h [T, d, B].
    ggml_tensor * h = nullptr;
    if (params.direct_pw) {
        ggml_tensor * w = ggml_reshape_2d(ctx, view.pointwise1_w, d, 2 * d);
        ggml_tensor * p = linear(ctx, w, x, view.pointwise1_b);  // [2d, T, B]
        ggml_tensor * a = ggml_view_3d(ctx, p, d, T, B, p->nb[1], p->nb[2], 0);
        // The second d channels are the gate: they pass through a sigmoid and scale the first d.
        // Channels are on axis 0 here, so the offset counts elements.
        ggml_tensor * g = ggml_view_3d(ctx, p, d, T, B, p->nb[1], p->nb[2], d * ggml_element_size(p));
        ggml_tensor * glu = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));  // [d, T, B]
        h = ggml_cont(ctx, ggml_permute(ctx, glu, 1, 0, 2, 3));                                    // [T, d, B]
    } else {
        ggml_tensor * xt = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [T, d, B]
        ggml_tensor * p = conv_1d_f32(ctx, view.pointwise1_w, xt, 1, 0, 1);   // [T, 2d, B]
        if (view.pointwise1_b != nullptr) {
            p = ggml_add(ctx, p, ggml_reshape_2d(ctx, view.pointwise1_b, 1, 2 * d));
        }
        ggml_tensor * a = ggml_view_3d(ctx, p, T, d, B, p->nb[1], p->nb[2], 0);
        // Same split as above, but channels lie on axis 1 in this layout, so the offset is d whole
        // rows.
        ggml_tensor * g = ggml_view_3d(ctx, p, T, d, B, p->nb[1], p->nb[2], d * p->nb[1]);
        h = ggml_cont(ctx, ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g))));
    }
    // Padded frames are zeroed before the depthwise step; otherwise the kernel would carry their
    // content into neighbouring real frames.
    if (params.conv_pad_mask != nullptr) {
        h = ggml_mul(ctx, h, params.conv_pad_mask);
    }

    // 2. Padding: equal sides are padded by the convolution itself, unequal ones explicitly.
    int pad = left;
    if (left != right) {
        pad = 0;
        if (params.cache_tm_in != nullptr) {
            if (left > 0) {
                ggml_tensor * cache = ggml_reshape_3d(ctx, params.cache_tm_in, params.cache_tm_in->ne[0], d, 1);
                // Earlier frames take the place of left zeros. The cache is reshaped to a batch of
                // 1, so streaming requires B = 1.
                h = ggml_concat(ctx, cache, h, 0);  // [left + T, d, 1]
            }
            if (params.cache_tm_out != nullptr && params.cache_graph != nullptr) {
                // The tail is cut from cache plus new frames, so a chunk shorter than left still
                // fills it. With left = 8 and T = 4, h has 12 frames and the last 8 are saved: 4
                // old and 4 new. Cutting before the right padding keeps those zeros out of the
                // next chunk.
                ggml_tensor * tail = ggml_view_4d(ctx, h, left, d, 1, 1, h->nb[1], h->nb[2], h->nb[3],
                                                  (h->ne[0] - left) * h->nb[0]);
                // The block's output does not depend on this copy, so it must be added to the
                // graph explicitly or it would never run.
                ggml_build_forward_expand(params.cache_graph, ggml_cpy(ctx, tail, params.cache_tm_out));
            }
        } else if (left > 0) {
            h = ggml_concat(ctx, filled(ctx, 0.0f, left, d, B, 1), h, 0);
        }
        if (right > 0) {
            h = ggml_concat(ctx, h, filled(ctx, 0.0f, right, d, h->ne[2], 1), 0);
        }
    }

    // 3. Depthwise over time -> [T', d, B].
    if (params.direct_dw) {
        // The reshape takes K from params.conv_kernel, which therefore has to match the length of
        // the depthwise weight.
        ggml_tensor * kv = ggml_reshape_4d(ctx, as_f32(ctx, view.depthwise_w), K, 1, 1, d);
        ggml_tensor * hv = ggml_reshape_4d(ctx, contiguous(ctx, h), h->ne[0], 1, d, h->ne[2]);
        ggml_tensor * y = ggml_conv_2d_dw_direct(ctx, kv, hv, 1, 1, pad, 0, 1, 1);  // [T', 1, d, B]
        h = ggml_reshape_3d(ctx, y, y->ne[0], d, y->ne[3]);
    } else {
        h = conv_1d_dw_f32(ctx, view.depthwise_w, h, 1, pad, 1);
    }
    if (view.depthwise_b != nullptr) {
        h = ggml_add(ctx, h, ggml_reshape_2d(ctx, view.depthwise_b, 1, d));
    }

    // 4. Norm, 5. SiLU.
    if (params.conv_norm == 1) {
        // The norm runs over axis 0, so channels are moved to the front for it and back again for
        // the shared steps after it.
        ggml_tensor * ht = ggml_cont(ctx, ggml_transpose(ctx, h));  // [d, T', B]
        ht = layer_norm(ctx, ht, view.conv_ln_w, view.conv_ln_b);
        h = ggml_cont(ctx, ggml_transpose(ctx, ht));
    } else {
        h = fused_batch_norm(ctx, h, view.bn_scale, view.bn_shift);
    }
    h = ggml_silu(ctx, h);  // [T', d, B]

    // 6. Pointwise 2 -> [d, T', B].
    if (params.direct_pw) {
        // The matrix product needs channels on axis 0, and its result is already [d, T', B]; the
        // convolution path below transposes after its product instead.
        ggml_tensor * ht = ggml_cont(ctx, ggml_transpose(ctx, h));
        return graph::plus(ctx, linear(ctx, ggml_reshape_2d(ctx, view.pointwise2_w, d, d), ht, view.pointwise2_b), residual);
    }
    ggml_tensor * y = conv_1d_f32(ctx, view.pointwise2_w, h, 1, 0, 1);  // [T', d, B]
    if (view.pointwise2_b != nullptr) {
        y = ggml_add(ctx, y, ggml_reshape_2d(ctx, view.pointwise2_b, 1, d));
    }
    return graph::plus(ctx, ggml_cont(ctx, ggml_transpose(ctx, y)), residual);
}

}  // namespace harkwell::conformer
