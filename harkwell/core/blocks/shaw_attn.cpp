// Block-local attention with Shaw relative-position scores.
#include "core/blocks/shaw_attn.h"

#include <cmath>

#include "core/graph_util.h"
#include "core/log.h"

namespace harkwell::granite_conformer {

ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, const ShawAttnWeights & w,
                              const ShawAttnParams & params) {
    const int n_heads = params.n_heads, head_dim = params.head_dim, context_size = params.context_size;
    const int n_blocks = params.n_blocks, T_enc = params.T_enc;
    const float eps = params.eps;
    ggml_tensor * zero_pad = params.zero_pad;
    ggml_tensor * dists = params.dists;
    ggml_tensor * mask = params.mask;
    const int64_t c = context_size, h = n_heads, hd = head_dim, inner = h * hd;
    const int64_t B = x->ne[2], T_pad = c * n_blocks, N = n_blocks * B;

    ggml_tensor * a = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w);  // [d, T_enc, B]
    if (w.norm_b != nullptr) {
        a = ggml_add(ctx, a, w.norm_b);
    }
    const bool padded = T_pad > T_enc;
    if (padded) {
        if (zero_pad == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        a = ggml_concat(ctx, a, zero_pad, 1);  // [d, T_pad, B]
    }

    // No product here raises its precision.
    ggml_tensor * q = ggml_mul_mat(ctx, w.q_w, a);    // [inner, T_pad, B]
    ggml_tensor * kv = ggml_mul_mat(ctx, w.kv_w, a);  // [2 inner, T_pad, B]
    ggml_tensor * k = ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, T_pad, B, kv->nb[1], kv->nb[2], 0));
    ggml_tensor * v = ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, T_pad, B, kv->nb[1], kv->nb[2],
                                                  inner * ggml_element_size(kv)));

    // Each block of c frames of each item becomes one slice of the last axis.
    ggml_tensor * q_blocks = ggml_reshape_4d(ctx, q, hd, h, c, N);  // [hd, h, c, N]
    auto per_head = [&](ggml_tensor * t) {                           // [hd, c, h, N]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, h, c, N), 0, 2, 1, 3));
    };
    ggml_tensor * qh = per_head(q);
    ggml_tensor * kh = per_head(k);
    ggml_tensor * vh = per_head(v);

    ggml_tensor * R = ggml_get_rows(ctx, w.rel_pos_emb, ggml_reshape_1d(ctx, dists, c * c));  // [hd, c*c]
    R = ggml_reshape_3d(ctx, R, hd, c, c);                                                     // [hd, key, query]
    ggml_tensor * pos = ggml_mul_mat(ctx, R, q_blocks);                                        // [key, h, query, N]
    pos = ggml_cont(ctx, ggml_permute(ctx, pos, 0, 2, 1, 3));                                  // [key, query, h, N]
    ggml_tensor * content = ggml_mul_mat(ctx, kh, qh);                                         // [key, query, h, N]

    ggml_tensor * scores = ggml_scale(ctx, ggml_add(ctx, content, pos), 1.0f / std::sqrt(static_cast<float>(hd)));
    scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, mask, c, c, 1, N));
    ggml_tensor * probs = ggml_set_name(ggml_soft_max(ctx, scores), "shaw.probs");

    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [key, hd, h, N]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);                      // [hd, query, h, N]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // [hd, h, c, N]
    out = ggml_reshape_3d(ctx, out, inner, T_pad, B);
    if (padded) {
        out = ggml_cont(ctx, ggml_view_3d(ctx, out, inner, T_enc, B, out->nb[1], out->nb[2], 0));
    }
    ggml_tensor * y = ggml_mul_mat(ctx, w.out_w, out);  // [d, T_enc, B]
    return w.out_b != nullptr ? ggml_add(ctx, y, w.out_b) : y;
}

}  // namespace harkwell::granite_conformer
