// Pre-norm decoder layer over the encoder-decoder cache.
#include "core/encdec_layer.h"

#include "core/graph_util.h"

namespace harkwell::encdec {

using graph::contiguous;
using graph::linear;

namespace {

ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return transformer::layer_norm(ctx, x, w, b, 1e-5f);
}

}  // namespace

ggml_tensor * prenorm_layer(ggml_context * ctx, ggml_tensor * x, const PrenormLayer & b, const KvCache & kv, int il,
                            const PrenormArgs & a, PrenormTaps * taps) {
    const int64_t E = x->ne[0], T = x->ne[1], lanes = x->ne[2], H = a.n_heads;
    ggml_tensor * h = norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor * q = linear(ctx, b.self_q_w, h, b.self_q_b);
    ggml_tensor * k = linear(ctx, b.self_k_w, h, b.self_k_b);
    ggml_tensor * v = linear(ctx, b.self_v_w, h, b.self_v_b);
    write_self_kv(ctx, a.graph, kv, il, ggml_reshape_3d(ctx, contiguous(ctx, k), E, T, lanes),
                  ggml_reshape_3d(ctx, contiguous(ctx, v), E, T, lanes), a.kv_idx, a.n_past);
    ggml_tensor * qh = transformer::split_heads(ctx, ggml_reshape_3d(ctx, contiguous(ctx, q), E, T, lanes), E / H, H);
    ggml_tensor * self_out = linear(ctx, b.self_out_w, attend_self(ctx, qh, kv, il, a.n_kv, a.self_mask, a.opts),
                                    b.self_out_b);
    x = ggml_add(ctx, x, self_out);
    h = norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    const CrossAttnView cv{b.cross_q_w, b.cross_q_b, b.cross_out_w, b.cross_out_b};
    ggml_tensor * cross_out = cross_attn_cached(ctx, h, kv, il, cv, a.cross_mask, H, a.opts);
    x = ggml_add(ctx, x, cross_out);
    h = norm(ctx, x, b.norm_ff_w, b.norm_ff_b);
    ggml_tensor * f = linear(ctx, b.ff_in_w, h, b.ff_in_b);
    f = a.relu ? ggml_relu(ctx, f) : ggml_silu(ctx, f);
    ggml_tensor * ffn = linear(ctx, b.ff_out_w, f, b.ff_out_b);
    if (taps != nullptr) *taps = {self_out, cross_out, ffn};
    return ggml_add(ctx, x, ffn);
}

std::vector<CrossKvWeights> cross_kv_weights(std::span<const PrenormLayer> layers) {
    std::vector<CrossKvWeights> out;
    out.reserve(layers.size());
    for (const PrenormLayer & l : layers) out.push_back({l.cross_k_w, l.cross_k_b, l.cross_v_w, l.cross_v_b});
    return out;
}

}  // namespace harkwell::encdec
