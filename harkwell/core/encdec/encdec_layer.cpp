// Pre-norm decoder layer over the encoder-decoder cache.
#include "core/encdec/encdec_layer.h"

#include <string>

#include "core/graph_util.h"

namespace harkwell::encdec {

// Binds a decoder's layer weights by name and adds one layer's nodes to a ggml graph. Binding
// turns a family's name stems into PrenormLayer records, one per layer index. prenorm_layer then
// chains self-attention, cross-attention and feed-forward, each normalised first and added back to
// its input. Self-attention rows go through the K/V cache, so the same code serves a prompt of T
// tokens and a single step. Cross keys and values are not computed here: cross_kv_weights lists
// their weights, in layer order, for the code that fills the cache beforehand.
void bind_prenorm_layers(core::Binder & b, const PrenormNames & names, int n_layers, int64_t E, int64_t I,
                         const std::vector<ggml_type> & matrix, std::vector<PrenormLayer> & layers) {
    const std::vector<ggml_type> & f32 = core::f32_types();
    layers.clear();
    for (int l = 0; l < n_layers && b.ok(); ++l) {
        PrenormLayer k;
        const auto part = [&](const char * stem, ggml_tensor *& w, ggml_tensor *& bias,
                              const std::vector<ggml_type> & types, std::vector<int64_t> ne, int64_t bias_width,
                              bool has_bias = true) {
            // The joined string is still a format: the layer index is filled in afterwards, so
            // "dec.layer.%d." with layer 3 gives a name starting "dec.layer.3.".
            const std::string stem_format = std::string(names.layer) + stem;
            w = b.req(core::Binder::name((stem_format + ".weight").c_str(), l), types, std::move(ne));
            if (has_bias) bias = b.req(core::Binder::name((stem_format + ".bias").c_str(), l), f32, {bias_width});
        };
        const auto attention = [&](const char * q, const char * k_, const char * v, const char * out, AttnProj & a) {
            part(q, a.q_w, a.q_b, matrix, {E, E}, E);
            part(k_, a.k_w, a.k_b, matrix, {E, E}, E, names.key_bias);
            part(v, a.v_w, a.v_b, matrix, {E, E}, E);
            part(out, a.out_w, a.out_b, matrix, {E, E}, E);
        };
        part(names.norm_self, k.norm_self_w, k.norm_self_b, f32, {E}, E);
        attention(names.self_q, names.self_k, names.self_v, names.self_out, k.self_attn);
        part(names.norm_cross, k.norm_cross_w, k.norm_cross_b, f32, {E}, E);
        attention(names.cross_q, names.cross_k, names.cross_v, names.cross_out, k.cross_attn);
        part(names.norm_ff, k.norm_ff_w, k.norm_ff_b, f32, {E}, E);
        part(names.ff_in, k.ff_in_w, k.ff_in_b, matrix, {E, I}, I);
        part(names.ff_out, k.ff_out_w, k.ff_out_b, matrix, {I, E}, E);
        // A layer is kept when the binder is still good after its last tensor, so a failure midway
        // leaves no half-bound entry.
        if (b.ok()) layers.push_back(k);
    }
}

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
    const AttnProj & sa = b.self_attn;
    ggml_tensor * h = norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor * q = linear(ctx, sa.q_w, h, sa.q_b);
    ggml_tensor * k = linear(ctx, sa.k_w, h, sa.k_b);
    ggml_tensor * v = linear(ctx, sa.v_w, h, sa.v_b);
    // The write goes into the graph before the read: attend_self below takes keys and values from
    // the cache, not from k and v, so the new rows must already be there.
    write_self_kv(ctx, a.graph, kv, il, ggml_reshape_3d(ctx, contiguous(ctx, k), E, T, lanes),
                  ggml_reshape_3d(ctx, contiguous(ctx, v), E, T, lanes), {a.kv_idx, a.n_past});
    // Queries cover just the T new positions. With E = 512 and H = 8 each head is 64 wide, so E
    // must divide by H.
    ggml_tensor * qh = transformer::split_heads(ctx, ggml_reshape_3d(ctx, contiguous(ctx, q), E, T, lanes), E / H, H);
    ggml_tensor * self_out = linear(ctx, sa.out_w, attend_self(ctx, qh, kv, il, a.n_kv, a.self_mask, a.opts), sa.out_b);
    x = ggml_add(ctx, x, self_out);
    h = norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    const AttnProj & ca = b.cross_attn;
    // The query and output projections are enough here; keys and values were projected when the
    // cross rows were filled.
    ggml_tensor * cross_out = cross_attn_cached(ctx, h, kv, {ca.q_w, ca.q_b, ca.out_w, ca.out_b},
                                                {.layer = il, .n_heads = H, .mask = a.cross_mask, .opts = a.opts});
    x = ggml_add(ctx, x, cross_out);
    h = norm(ctx, x, b.norm_ff_w, b.norm_ff_b);
    ggml_tensor * f = graph::activate(ctx, linear(ctx, b.ff_in_w, h, b.ff_in_b), a.ffn_act);
    ggml_tensor * ffn = linear(ctx, b.ff_out_w, f, b.ff_out_b);
    if (taps != nullptr) *taps = {self_out, cross_out, ffn};
    return ggml_add(ctx, x, ffn);
}

std::vector<CrossKvWeights> cross_kv_weights(std::span<const PrenormLayer> layers) {
    std::vector<CrossKvWeights> out;
    out.reserve(layers.size());
    for (const PrenormLayer & l : layers) {
        const AttnProj & c = l.cross_attn;
        out.push_back({c.k_w, c.k_b, c.v_w, c.v_b});
    }
    return out;
}

}  // namespace harkwell::encdec
