// Pre-norm decoder layer over the encoder-decoder cache.
#include "core/encdec_layer.h"

#include <algorithm>
#include <string>

#include "core/graph_util.h"

namespace harkwell::encdec {

// A negative n_layers gives an empty list. The loop stops once b.ok() turns false, and later
// layers then keep their initial values, so the binder must be checked before the list is used.
void bind_prenorm_layers(core::Binder & b, const PrenormNames & names, int n_layers, int64_t E, int64_t I,
                         const std::vector<ggml_type> & matrix, std::vector<PrenormLayer> & layers) {
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    layers.assign(static_cast<size_t>(std::max(n_layers, 0)), {});
    for (int l = 0; l < n_layers && b.ok(); ++l) {
        PrenormLayer & k = layers[static_cast<size_t>(l)];
        const auto part = [&](const char * stem, ggml_tensor *& w, ggml_tensor *& bias,
                              const std::vector<ggml_type> & types, std::vector<int64_t> ne, int64_t bias_width) {
            const std::string stem_format = std::string(names.layer) + stem;
            // The layer prefix and the stem are joined before formatting, so l is filled in on the
            // complete tensor name, once for the weight and once for the bias.
            w = b.req(core::Binder::name((stem_format + ".weight").c_str(), l), types, std::move(ne));
            bias = b.req(core::Binder::name((stem_format + ".bias").c_str(), l), f32, {bias_width});
        };
        part(names.norm_self, k.norm_self_w, k.norm_self_b, f32, {E}, E);
        part(names.self_q, k.self_q_w, k.self_q_b, matrix, {E, E}, E);
        part(names.self_k, k.self_k_w, k.self_k_b, matrix, {E, E}, E);
        part(names.self_v, k.self_v_w, k.self_v_b, matrix, {E, E}, E);
        part(names.self_out, k.self_out_w, k.self_out_b, matrix, {E, E}, E);
        part(names.norm_cross, k.norm_cross_w, k.norm_cross_b, f32, {E}, E);
        part(names.cross_q, k.cross_q_w, k.cross_q_b, matrix, {E, E}, E);
        part(names.cross_k, k.cross_k_w, k.cross_k_b, matrix, {E, E}, E);
        part(names.cross_v, k.cross_v_w, k.cross_v_b, matrix, {E, E}, E);
        part(names.cross_out, k.cross_out_w, k.cross_out_b, matrix, {E, E}, E);
        part(names.norm_ff, k.norm_ff_w, k.norm_ff_b, f32, {E}, E);
        part(names.ff_in, k.ff_in_w, k.ff_in_b, matrix, {E, I}, I);
        part(names.ff_out, k.ff_out_w, k.ff_out_b, matrix, {I, E}, E);
    }
}

using graph::contiguous;
using graph::linear;

namespace {

// The three norms of a layer share this epsilon, which keeps the division finite when a row has no
// variance.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return transformer::layer_norm(ctx, x, w, b, 1e-5f);
}

}  // namespace

// Runs self-attention, cross-attention and the feed-forward block in turn, each on a normed copy
// of x whose result is added back to the un-normed x. Nodes are only added here; the values appear
// when the graph runs.
ggml_tensor * prenorm_layer(ggml_context * ctx, ggml_tensor * x, const PrenormLayer & b, const KvCache & kv, int il,
                            const PrenormArgs & a, PrenormTaps * taps) {
    const int64_t E = x->ne[0], T = x->ne[1], lanes = x->ne[2], H = a.n_heads;
    ggml_tensor * h = norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor * q = linear(ctx, b.self_q_w, h, b.self_q_b);
    ggml_tensor * k = linear(ctx, b.self_k_w, h, b.self_k_b);
    ggml_tensor * v = linear(ctx, b.self_v_w, h, b.self_v_b);
    // attend_self below receives the query and the cache but neither k nor v, so the new rows have
    // to be written first for a token to attend to itself. The reshape needs contiguous data.
    write_self_kv(ctx, a.graph, kv, il, ggml_reshape_3d(ctx, contiguous(ctx, k), E, T, lanes),
                  ggml_reshape_3d(ctx, contiguous(ctx, v), E, T, lanes), a.kv_idx, a.n_past);
    // H must divide E, because the heads together have to cover the row: E = 1024 with H = 8 gives
    // heads of width 128.
    ggml_tensor * qh = transformer::split_heads(ctx, ggml_reshape_3d(ctx, contiguous(ctx, q), E, T, lanes), E / H, H);
    ggml_tensor * self_out = linear(ctx, b.self_out_w, attend_self(ctx, qh, kv, il, a.n_kv, a.self_mask, a.opts),
                                    b.self_out_b);
    x = ggml_add(ctx, x, self_out);
    h = norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    // The view carries query and output weights only. Keys and values of the encoder come from the
    // cache rows of layer il, which must have been filled before this graph runs.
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

// Entry i belongs to layer i, the order in which the cache numbers its layers. The tensors are
// borrowed, so the layers must be bound first.
std::vector<CrossKvWeights> cross_kv_weights(std::span<const PrenormLayer> layers) {
    std::vector<CrossKvWeights> out;
    out.reserve(layers.size());
    for (const PrenormLayer & l : layers) out.push_back({l.cross_k_w, l.cross_k_b, l.cross_v_w, l.cross_v_b});
    return out;
}

}  // namespace harkwell::encdec
