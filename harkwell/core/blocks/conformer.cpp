// Relative-position self-attention, the conformer block and the convolutional subsampling.
#include "core/blocks/conformer.h"

#include <cmath>
#include <cstdio>

#include "core/blocks/block_attention.h"
#include "core/graph_util.h"
#include "core/log.h"
#include "core/blocks/transformer.h"

namespace harkwell::conformer {

using graph::as_f32;
using graph::contiguous;
using graph::filled;
using graph::linear;

namespace {

// The last `keep` rows (along ne1) of [d, n] as a new cache.
ggml_tensor * last_rows(ggml_context * ctx, ggml_tensor * x, int64_t keep) {
    // The view shares x's data and covers its first batch entry; keep may not exceed the row
    // count. With 78 rows and keep 70 it starts at row 8.
    return ggml_view_2d(ctx, x, x->ne[0], keep, x->nb[1], (x->ne[1] - keep) * x->nb[1]);
}

// Runs while the graph is being built, so the callback receives a node whose values are not
// computed yet.
void observe(const BlockObserver * observer, const char * stage, ggml_tensor * t) {
    if (observer != nullptr && observer->callback != nullptr) {
        observer->callback(observer->user_data, stage, t);
    }
}

// GGML_TYPE_COUNT means no explicit choice: the keys and values then follow the key weight, F32
// for F32 weights and F16 for anything else, a missing weight included.
ggml_type resolve_flash_kv_type(const BlockParams & params, const BlockView & view) {
    if (params.flash_kv_type == GGML_TYPE_COUNT) {
        return view.linear_k_w != nullptr && view.linear_k_w->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    }
    return static_cast<ggml_type>(params.flash_kv_type);
}

}  // namespace

// Scores are the sum of a content part, (q + bias_u) against the keys, and a position part, (q +
// bias_v) against the projected distance table. The position part is shifted so that each query
// lines up with its keys, and the masks are added to it before the softmax. Weights in host memory
// try the block attention first; otherwise the same scores are built from plain ggml nodes.
// Returns null when a rectangular call brings a table of the wrong length.
ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                           const BlockParams & params, const MhsaInputs & in) {
    ggml_tensor * q_in = in.q_in;
    ggml_tensor * k = in.k;
    ggml_tensor * v = in.v;
    ggml_tensor * residual = in.residual;
    const int64_t d = params.d_model, H = params.n_heads, hd = d / H;
    const int64_t B = x->ne[2];
    // A table that is already projected replaces pos_emb and skips linear_pos_w below.
    ggml_tensor * table = params.pos_proj != nullptr ? params.pos_proj : pos_emb;
    const int64_t P = table->ne[1];

    // Both must be given: a lone k or v is overwritten by the projection of x. Ready keys and
    // values also take precedence over q_in.
    const bool kv_mode = k != nullptr && v != nullptr;
    ggml_tensor * queries = x;
    int64_t Tkv = x->ne[1];
    bool square = true;
    if (kv_mode) {
        Tkv = k->ne[1];
        square = false;
    } else if (q_in != nullptr && q_in != x) {
        queries = q_in;
        square = false;
    }
    const int64_t Tq = queries->ne[1];
    // Distances run from the last query against the first key to the first query against the last
    // key. Tq = 8 and Tkv = 78 need 85 columns. A square call is not held to this, because a
    // limited-context table has att_left + att_right + 1 columns instead.
    if (!square && P != Tq + Tkv - 1) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     static_cast<long long>(P), static_cast<long long>(Tq + Tkv - 1));
        return nullptr;
    }

    ggml_tensor * q = linear(ctx, view.linear_q_w, queries, view.linear_q_b);  // [d, Tq, B]
    if (!kv_mode) {
        k = linear(ctx, view.linear_k_w, x, view.linear_k_b);  // [d, Tkv, B]
        v = linear(ctx, view.linear_v_w, x, view.linear_v_b);
    }
    ggml_tensor * p = params.pos_proj != nullptr ? params.pos_proj
                                                 : linear(ctx, view.linear_pos_w, pos_emb, nullptr);  // [d, P]

    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // A negative value on either side, or the chunked mask, turns the limited context off.
    const bool limited = params.use_chunked_mask != 1 && params.att_left >= 0 && params.att_right >= 0;
    if (graph::on_host(view.linear_q_w)) {
        // Queries in blocks over the projections as they are; the limited-context table starts at distance -left.
        block_attention::Inputs in;
        in.q = q;
        in.k = k;
        in.v = v;
        // Self-attention over its own input: the three projections as one product, read in place.
        ggml_tensor * qkv = !kv_mode && queries == x ? graph::linear_stack(ctx, x, {view.linear_q_w, view.linear_k_w, view.linear_v_w},
                                                                            {view.linear_q_b, view.linear_k_b, view.linear_v_b})
                                                      : nullptr;
        // The separate projections built above stay available for the path further down. When the
        // stacked product replaces them here, nothing in the result refers to them, so a graph
        // expanded from it leaves them out.
        if (qkv != nullptr) {
            in.q = graph::row_part(ctx, qkv, d, 0);
            in.k = graph::row_part(ctx, qkv, d, 1);
            in.v = graph::row_part(ctx, qkv, d, 2);
        }
        in.n_heads = static_cast<int>(H);
        in.scale = scale;
        in.pos = p;
        in.bias_u = as_f32(ctx, view.pos_bias_u);
        in.bias_v = as_f32(ctx, view.pos_bias_v);
        // This is the column of distance 0: Tq - 1 in a full table, att_left in one that starts at
        // -att_left.
        in.pos_offset = static_cast<int>(limited ? params.att_left : Tq - 1);
        if (limited) {
            in.left = params.att_left;
            in.right = params.att_right;
        }
        in.masks[0] = params.use_chunked_mask == 1 ? params.chunked_mask : nullptr;
        in.masks[1] = params.attn_pad_mask;
        if (block_attention::fits(in)) {
            return graph::linear_residual(ctx, residual, view.linear_out_w, block_attention::attend(ctx, in),
                                          view.linear_out_b);
        }
    }

    // The biases are added while the heads are still on ne1, so one vector per head broadcasts
    // over all frames and batch entries; the permute comes after.
    q = ggml_reshape_4d(ctx, contiguous(ctx, q), hd, H, Tq, B);
    ggml_tensor * q_u = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q, view.pos_bias_u), 0, 2, 1, 3));  // [hd, Tq, H, B]
    ggml_tensor * q_v = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q, view.pos_bias_v), 0, 2, 1, 3));
    k = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, k), hd, H, Tkv, B), 0, 2, 1, 3));  // [hd, Tkv, H, B]
    // Unlike k, v stays a permuted view: the fused path makes its single copy later, as a cast or
    // a cont.
    v = ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, v), hd, H, Tkv, B), 0, 2, 1, 3);
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, p), hd, H, P, 1), 0, 2, 1, 3));  // [hd, P, H, 1]

    // Rectangular calls, those with a cache, take the unfused path whatever use_flash says.
    const bool flash = square && params.use_flash;
    // On the fused path the position scores become the attention mask, scaled: scaling the [hd, Tq]
    // queries instead of the [P, Tq] scores is the same product at a fraction of the cost.
    ggml_tensor * q_pos = flash ? ggml_scale(ctx, q_v, scale) : q_v;
    // The tiled CPU product wants a row count divisible by 16; the zero rows added here are never read.
    const int64_t P16 = (P + 15) / 16 * 16;
    // P = 85 gives P16 = 96, so 11 zero rows are added. The shifted view ends at column P - 1 and
    // stays clear of them.
    ggml_tensor * p_rows = P16 == P ? p : ggml_pad(ctx, p, 0, static_cast<int>(P16 - P), 0, 0);
    ggml_tensor * bd = ggml_mul_mat(ctx, p_rows, q_pos);  // [P16, Tq, H, B]; columns from P on unused

    // Limited context: grow a table of att_left + att_right + 1 distances to 2Tq - 1 columns, -inf outside.
    if (limited) {
        const int64_t M = Tq - 1;
        const int64_t left = params.att_left, right = params.att_right;
        // The padding columns have to go before anything is appended, or they would sit between
        // the real distances and the -inf columns on the right.
        bd = ggml_view_4d(ctx, bd, P, Tq, H, B, bd->nb[1], bd->nb[2], bd->nb[3], 0);  // [P, Tq, H, B]
        // The aim is to bring distance 0 to column Tq - 1, where the shift expects it. With Tq = 5
        // and left = right = 2, M is 4: two -inf columns go in front and two behind, making 9 = 2
        // * 5 - 1, and the centre moves from column 2 to column 4.
        if (left < M) {
            bd = ggml_concat(ctx, filled(ctx, -INFINITY, M - left, Tq, H, B), bd, 0);
        } else if (left > M) {
            // The input is shorter than the context, so the farthest past distances cannot occur.
            // With Tq = 3 and left = 4, two leading columns are dropped and the centre moves from
            // column 4 to column 2.
            const int64_t drop = left - M;
            bd = ggml_cont(ctx, ggml_view_4d(ctx, bd, bd->ne[0] - drop, Tq, H, B, bd->nb[1], bd->nb[2], bd->nb[3],
                                             drop * bd->nb[0]));
        }
        if (right < M) {
            bd = ggml_concat(ctx, bd, filled(ctx, -INFINITY, M - right, Tq, H, B), 0);
        } else if (right > M) {
            // Here the surplus is at the end of each row, so the view starts at offset 0 and the
            // centre stays where it is.
            const int64_t drop = right - M;
            bd = ggml_cont(ctx, ggml_view_4d(ctx, bd, bd->ne[0] - drop, Tq, H, B, bd->nb[1], bd->nb[2], bd->nb[3], 0));
        }
    }

    // Relative shift as a view: query i's score for key c is column Tq - 1 + c - i of its row, so the
    // scores sit at a row stride one column short of the row length, from column Tq - 1 on. These are
    // the values rel_shift moves to the front, read in place.
    const size_t es = ggml_element_size(bd);
    // The row length comes from the byte stride, not from Tq and Tkv, because rows may still carry
    // the padding columns. With Tq = 3 and row = 16, query 0 starts at element 2, query 1 at 2 +
    // 15 = 17 (column 1 of its row) and query 2 at 32 (column 0).
    const int64_t row = static_cast<int64_t>(bd->nb[1] / es);
    bd = ggml_view_4d(ctx, bd, Tkv, Tq, H, B, (row - 1) * es, bd->nb[2], bd->nb[3], (Tq - 1) * es);  // [Tkv, Tq, H, B]
    // The fused attention adds its mask after scaling the content scores, so these masks need the
    // same factor as the position scores to keep the sum equal to scale * (content + position +
    // mask). -inf stays -inf, but a finite value shrinks: with hd = 64 it is multiplied by 0.125.
    if (params.use_chunked_mask == 1 && params.chunked_mask != nullptr) {
        bd = ggml_add(ctx, bd, flash ? ggml_scale(ctx, params.chunked_mask, scale) : params.chunked_mask);
    }
    if (params.attn_pad_mask != nullptr) {
        bd = ggml_add(ctx, bd, flash ? ggml_scale(ctx, params.attn_pad_mask, scale) : params.attn_pad_mask);
    }

    ggml_tensor * out = nullptr;  // [d, Tq, B]
    if (flash) {
        // The position scores ride in the fused call as its (pre-scaled) mask.
        const ggml_type kv_type = resolve_flash_kv_type(params, view);
        ggml_tensor * kf = k;
        // No cast follows for F32, so the permuted view is made contiguous here.
        ggml_tensor * vf = kv_type != GGML_TYPE_F32 ? v : ggml_cont(ctx, v);
        if (kv_type != GGML_TYPE_F32) {
            kf = ggml_cast(ctx, kf, kv_type);
            vf = ggml_cast(ctx, vf, kv_type);  // straight from the permuted view: one pass
        }
        out = transformer::attend(ctx, q_u, kf, vf, bd, {true, 0});
    } else {
        // On this path the position scores and masks were left unscaled, so they go in as a score
        // bias and not as the mask argument.
        transformer::AttnOpts attn;
        attn.score_bias = bd;
        out = transformer::attend(ctx, q_u, k, v, nullptr, attn);
    }
    return graph::plus(ctx, linear(ctx, view.linear_out_w, out, view.linear_out_b), residual);
}

// Each of the four sub-layers (feed-forward, attention, convolution, feed-forward) hands its
// result on in r or f, and a last layer norm closes the block. The caches in params decide which
// frames the attention sees as keys. Returns null when the attention refuses its position table.
ggml_tensor * build_conformer_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                                    const BlockParams & params, const BlockObserver * observer) {
    ggml_tensor * r = macaron_ff_residual(ctx, x, {view.norm_ff1_w, view.norm_ff1_b, view.ff1_linear1_w,
                                                   view.ff1_linear1_b, view.ff1_linear2_w, view.ff1_linear2_b});
    observe(observer, "after_ff1", r);

    // The K/V caches count only when cache_ch_in is set as well. With cache_ch_in and just one of
    // the two, the block falls back to caching the attention inputs.
    const bool kv_mode = params.cache_ch_in != nullptr && params.cache_k_in != nullptr && params.cache_v_in != nullptr;
    const bool ch_mode = params.cache_ch_in != nullptr && !kv_mode;
    ggml_tensor * a = layer_norm(ctx, r, view.norm_attn_w, view.norm_attn_b);  // [d, T, B]

    ggml_tensor * att = nullptr;
    // This cache holds normalized attention inputs, so keys and values are projected again for all
    // L + T frames while only the T new ones are queries. With L = 70 and T = 8 the position table
    // needs 8 + 78 - 1 = 85 columns.
    if (ch_mode) {
        const int64_t L = params.cache_ch_in->ne[1];
        // The batch dimension is fixed at 1, so the new frames must come as a single sequence too.
        ggml_tensor * cache = ggml_reshape_3d(ctx, params.cache_ch_in, params.cache_ch_in->ne[0], L, 1);
        ggml_tensor * keys = ggml_concat(ctx, cache, a, 1);  // [d, L + T, 1]
        if (params.cache_ch_out != nullptr && params.cache_graph != nullptr) {
            // Nothing in the block's output depends on this copy, so it has to be expanded into
            // the graph explicitly or it would not run. Keeping the last L rows slides the window:
            // the oldest T frames drop out.
            ggml_build_forward_expand(params.cache_graph, ggml_cpy(ctx, last_rows(ctx, keys, L), params.cache_ch_out));
        }
        att = rel_pos_mhsa(ctx, keys, pos_emb, view, params, {.q_in = a, .residual = r});
    } else if (kv_mode) {
        // Just the new frames are projected; the older ones come from the cache already projected,
        // which saves the repeated products of the other cache form.
        ggml_tensor * k = linear(ctx, view.linear_k_w, a, view.linear_k_b);
        ggml_tensor * v = linear(ctx, view.linear_v_w, a, view.linear_v_b);
        ggml_tensor * K = ggml_concat(ctx, ggml_reshape_3d(ctx, params.cache_k_in, params.cache_k_in->ne[0],
                                                           params.cache_k_in->ne[1], 1), k, 1);
        ggml_tensor * V = ggml_concat(ctx, ggml_reshape_3d(ctx, params.cache_v_in, params.cache_v_in->ne[0],
                                                           params.cache_v_in->ne[1], 1), v, 1);
        // The output tensors set how many rows are kept, so neither may have more rows than the
        // cached and new frames together.
        if (params.cache_k_out != nullptr && params.cache_v_out != nullptr && params.cache_graph != nullptr) {
            ggml_build_forward_expand(params.cache_graph,
                                      ggml_cpy(ctx, last_rows(ctx, K, params.cache_k_out->ne[1]), params.cache_k_out));
            ggml_build_forward_expand(params.cache_graph,
                                      ggml_cpy(ctx, last_rows(ctx, V, params.cache_v_out->ne[1]), params.cache_v_out));
        }
        att = rel_pos_mhsa(ctx, a, pos_emb, view, params, {.k = K, .v = V, .residual = r});
    } else {
        att = rel_pos_mhsa(ctx, a, pos_emb, view, params, {.residual = r});
    }
    // The attention has already logged the reason; going on would pass a null tensor to the
    // convolution module.
    if (att == nullptr) {
        return nullptr;
    }
    r = att;
    observe(observer, "after_attn", r);

    r = conv_module(ctx, layer_norm(ctx, r, view.norm_conv_w, view.norm_conv_b), view, params, r);
    observe(observer, "after_conv", r);

    ggml_tensor * f = macaron_ff_residual(ctx, r, {view.norm_ff2_w, view.norm_ff2_b, view.ff2_linear1_w,
                                                   view.ff2_linear1_b, view.ff2_linear2_w, view.ff2_linear2_b});
    observe(observer, "after_ff2", f);
    ggml_tensor * o = layer_norm(ctx, f, view.norm_out_w, view.norm_out_b);
    observe(observer, "out", o);
    return o;
}

namespace {

// ggml_conv_2d unfolds its input in F16 whatever the kernel's type; an F32 kernel keeps the input in F32
// (the mel features of the first convolution lose three digits otherwise).
ggml_tensor * conv_2d_keep_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int s0, int s1, int p0,
                               int p1) {
    if (kernel->type != GGML_TYPE_F32) {
        return ggml_conv_2d(ctx, kernel, x, s0, s1, p0, p1, 1, 1);
    }
    // Each output position becomes one row holding its whole input patch, so the convolution is a
    // matrix product of patches and flattened kernels. A 3 x 3 kernel over one input channel gives
    // rows of 9 values.
    ggml_tensor * cols = ggml_im2col(ctx, kernel, x, s0, s1, p0, p1, 1, 1, true, GGML_TYPE_F32);  // [B, OH, OW, K]
    ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[3] * cols->ne[2] * cols->ne[1]),
                                   ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2],
                                                   kernel->ne[3]));
    y = ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], cols->ne[3], kernel->ne[3]);  // [OC, B, OH, OW]
    // The product leaves the output channels outermost, behind the batch; swapping the two
    // restores ggml's usual order, and the copy makes the result contiguous.
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));                              // [OW, OH, OC, B]
}

struct PreEncodeNamer {
    const char * prefix;
    // Returns its argument so that calls can wrap an expression. Prefix "enc" and stage "conv0"
    // give "enc.conv0"; without a prefix the tensor keeps the name it had.
    ggml_tensor * operator()(ggml_tensor * t, const char * stage) const {
        if (prefix != nullptr) {
            char name[64];
            std::snprintf(name, sizeof(name), "%s.%s", prefix, stage);
            ggml_set_name(t, name);
        }
        return t;
    }
};

// 2 zero rows/columns before and 1 after on both spatial axes.
ggml_tensor * causal_pad(ggml_context * ctx, ggml_tensor * x) {
    // The first two steps widen x by 3, so the rows added after them must be W + 3 wide. For a
    // kernel of 3 at stride 2, output i then covers inputs 2i - 2 to 2i and sees nothing later.
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], B = x->ne[3];
    x = ggml_concat(ctx, filled(ctx, 0.0f, 2, H, C, B), x, 0);
    x = ggml_concat(ctx, x, filled(ctx, 0.0f, 1, H, C, B), 0);
    x = ggml_concat(ctx, filled(ctx, 0.0f, W + 3, 2, C, B), x, 1);
    return ggml_concat(ctx, x, filled(ctx, 0.0f, W + 3, 1, C, B), 1);
}

// The bias has one value per channel, and the reshape to [1, 1, C, 1] broadcasts it over both
// spatial axes and the batch.
ggml_tensor * add_channel_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) {
    return b != nullptr ? ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)) : x;
}

// Adds a graph input with one factor per frame and batch entry and hands it out through slot. The
// caller must fill it after allocation and before the compute; a factor of 0 clears the whole
// frame in all channels.
ggml_tensor * apply_valid_mask(ggml_context * ctx, ggml_tensor * x, ggml_tensor ** slot, const char * name) {
    ggml_tensor * m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
    ggml_set_name(m, name);
    ggml_set_input(m);
    *slot = m;
    return ggml_mul(ctx, x, m);
}

}  // namespace

// One convolution and two depthwise-plus-pointwise stages each halve both axes, then frequency and
// channels are flattened into one vector per remaining frame and projected. With kernels of 3 and
// symmetric padding, 80 mel bins go to 40, 20 and 10.
ggml_tensor * build_pre_encode(ggml_context * ctx, const PreEncodeView & view, ggml_tensor * mel, const ConvPolicy & policy,
                               const char * name_prefix, const char * label, PreEncodeValidMasks * masks) {
    const PreEncodeNamer name{name_prefix};
    const bool causal = policy.causal_pre_encode;
    // In the causal form causal_pad has already added the zeros, so the convolutions must not pad
    // again.
    const int pad = causal ? 0 : 1;

    ggml_tensor * x = name(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");  // [n_mels, T, 1, B]
    if (causal) {
        x = causal_pad(ctx, x);
    }
    x = name(add_channel_bias(ctx, conv_2d_keep_f32(ctx, view.conv0_w, x, 2, 2, pad, pad), view.conv0_b), "conv0");
    x = name(ggml_relu(ctx, x), "relu0");  // [F1, T1, C, B]
    // Masking follows each stage, because the next convolution would otherwise mix padded frames
    // into their valid neighbours.
    if (masks != nullptr) {
        x = apply_valid_mask(ctx, x, &masks->valid_s1, "pre_encode.valid_mask.s1");
    }

    struct Stage {
        ggml_tensor * dw_w;
        ggml_tensor * dw_b;
        ggml_tensor * pw_w;
        ggml_tensor * pw_b;
        const char * dw_name;
        const char * pw_name;
        const char * relu_name;
        const char * mask_name;
        ggml_tensor ** mask_slot;
    };
    // The mask slots are null when no masks are wanted, which is what the loop tests.
    const Stage stages[2] = {
        {view.conv2_w, view.conv2_b, view.conv3_w, view.conv3_b, "conv2", "conv3", "relu3", "pre_encode.valid_mask.s2",
         masks != nullptr ? &masks->valid_s2 : nullptr},
        {view.conv5_w, view.conv5_b, view.conv6_w, view.conv6_b, "conv5", "conv6", "relu6", "pre_encode.valid_mask.s3",
         masks != nullptr ? &masks->valid_s3 : nullptr},
    };
    for (const Stage & s : stages) {
        if (causal) {
            x = causal_pad(ctx, x);
        }
        if (policy.pre_encode_direct_dw) {
            // The direct depthwise operator gets its kernel in F32 here, so other types are cast
            // first.
            ggml_tensor * k = s.dw_w->type == GGML_TYPE_F32 ? s.dw_w : ggml_cast(ctx, s.dw_w, GGML_TYPE_F32);
            x = ggml_conv_2d_dw_direct(ctx, k, x, 2, 2, pad, pad, 1, 1);
        } else {
            x = conv_2d_dw_f32(ctx, s.dw_w, x, {.stride0 = 2, .stride1 = 2, .pad0 = pad, .pad1 = pad});
        }
        x = name(add_channel_bias(ctx, x, s.dw_b), s.dw_name);
        x = name(add_channel_bias(ctx, conv_2d_keep_f32(ctx, s.pw_w, x, 1, 1, 0, 0), s.pw_b), s.pw_name);
        x = name(ggml_relu(ctx, x), s.relu_name);
        if (s.mask_slot != nullptr) {
            x = apply_valid_mask(ctx, x, s.mask_slot, s.mask_name);
        }
    }

    // [F3, T3, C, B]
    const int64_t F3 = x->ne[0], T3 = x->ne[1], C = x->ne[2], B = x->ne[3];
    // Checked here because ggml_mul_mat would abort the process on mismatched sizes. With F3 = 10
    // and C = 256, out_w must take 2560 inputs.
    if (view.out_w != nullptr && F3 * C != view.out_w->ne[0]) {
        log_msg(HARKWELL_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                label != nullptr ? label : "conformer", static_cast<long long>(F3 * C),
                static_cast<long long>(view.out_w->ne[0]));
        return nullptr;
    }
    // Within a frame the frequency bins of one channel stay together, channel after channel, and
    // out_w's columns must follow that order. The permute leaves the data in place, so the copy
    // that follows is needed before the reshape.
    x = name(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");  // [F3, C, T3, B]
    x = name(ggml_cont(ctx, x), "flat_pre");
    x = name(ggml_reshape_3d(ctx, x, F3 * C, T3, B), "flat");
    // Without a projection the flattened features are the result, and out_b is not applied either.
    if (view.out_w == nullptr) {
        return x;
    }
    x = name(graph::linear(ctx, view.out_w, x), "linear");
    // The bias is added apart from the product so that the values before and after it can be told
    // apart by name.
    if (view.out_b != nullptr) {
        x = name(ggml_add(ctx, x, ggml_reshape_4d(ctx, view.out_b, view.out_b->ne[0], 1, 1, 1)), "out");
    }
    return x;
}

}  // namespace harkwell::conformer
