// The rotary cross-attention decoder layer.
#include "core/rope/rope_decoder.h"

#include <cmath>

#include "core/graph_util.h"
#include "core/step/step_attention.h"
#include "core/weights.h"

namespace harkwell::rope_decoder {

using graph::contiguous;
using graph::linear;

namespace {

// Builds the graph nodes of one decoder layer from weights that bind_layers looked up beforehand.
// In layer(), the input passes through self-attention, cross-attention and the feed-forward; each
// works on a normed copy and adds its result to the un-normed running value. New self keys and
// values reach attention only through the cache: they are written to it first, then read back as
// views together with the earlier rows. Both attentions go through attend_rows, which picks the
// kernel.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w) {
    return transformer::layer_norm(ctx, x, w, nullptr, 1e-5f);
}

// q [hd, Tq, H, lanes] over cache views k, v [hd, rows, H, lanes] -> [hd H, Tq, lanes]. One token a lane over
// host rows goes to the step kernel: ggml's fused kernel pays a call and an exponential per row and head, most
// of a step over a long clip's cross rows, and a decode may take max_position_embeddings steps.
ggml_tensor * attend_rows(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                          step_attention::State * state, const transformer::AttnOpts & opts) {
    const int64_t hd = q->ne[0], H = q->ne[2], lanes = q->ne[3];
    // Every condition must hold for the step kernel; a null state, as from a cache without step
    // states, falls through to the general attention below.
    if (state != nullptr && opts.use_flash && graph::on_host(k) && step_attention::fits(q, k, v, mask)) {
        // The usual attention scale, 1 / sqrt(head size): a head of 64 gives 0.125.
        state->scale = 1.0f / std::sqrt(static_cast<float>(hd));
        return ggml_reshape_3d(ctx, step_attention::attend(ctx, q, k, v, mask, *state), hd * H, 1, lanes);
    }
    return transformer::attend(ctx, q, k, v, mask, opts);
}

// Two states per layer, self then cross, so the attentions of one graph never share one: layer 3
// uses entries 6 and 7.
step_attention::State * state_of(const encdec::KvCache & kv, int layer, bool cross) {
    if (kv.step_states == nullptr || layer < 0 || layer >= kv.n_layers) return nullptr;
    return &kv.step_states[2 * static_cast<size_t>(layer) + (cross ? 1 : 0)];
}

}  // namespace

bool bind_layers(ggml_context * ctx, const char * family, int n_layers, int64_t d, int64_t f,
                 std::vector<LayerView> & out) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const auto & M = core::matrix_types();
    bool ok = true;
    // After the first failure the remaining calls of that layer return null without a lookup, and
    // the loop condition then ends the walk. On false, `out` is therefore only partly filled and
    // must not be used to build a layer.
    auto bind = [&](const char * format, int i, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne) -> ggml_tensor * {
        if (!ok) return nullptr;
        ggml_tensor * t = weights::find_tensor(ctx, core::Binder::name(format, i).c_str(), types, ne, family);
        ok = t != nullptr;
        return t;
    };
    out.assign(static_cast<size_t>(n_layers), {});
    for (int i = 0; i < n_layers && ok; ++i) {
        LayerView & b = out[static_cast<size_t>(i)];
        b.norm_self_w = bind("dec.blocks.%d.norm_self.weight", i, kF32, {d});
        b.self_q_w = bind("dec.blocks.%d.self_attn.q.weight", i, M, {d, d});
        b.self_k_w = bind("dec.blocks.%d.self_attn.k.weight", i, M, {d, d});
        b.self_v_w = bind("dec.blocks.%d.self_attn.v.weight", i, M, {d, d});
        b.self_out_w = bind("dec.blocks.%d.self_attn.out.weight", i, M, {d, d});
        b.norm_cross_w = bind("dec.blocks.%d.norm_cross.weight", i, kF32, {d});
        b.cross_q_w = bind("dec.blocks.%d.cross_attn.q.weight", i, M, {d, d});
        b.cross_k_w = bind("dec.blocks.%d.cross_attn.k.weight", i, M, {d, d});
        b.cross_v_w = bind("dec.blocks.%d.cross_attn.v.weight", i, M, {d, d});
        b.cross_out_w = bind("dec.blocks.%d.cross_attn.out.weight", i, M, {d, d});
        b.norm_ffn_w = bind("dec.blocks.%d.norm_ffn.weight", i, kF32, {d});
        b.fc1_w = bind("dec.blocks.%d.ffn.fc1.weight", i, M, {d, 2 * f});
        b.fc1_b = bind("dec.blocks.%d.ffn.fc1.bias", i, kF32, {2 * f});
        b.fc2_w = bind("dec.blocks.%d.ffn.fc2.weight", i, M, {f, d});
        b.fc2_b = bind("dec.blocks.%d.ffn.fc2.bias", i, kF32, {d});
    }
    return ok;
}

int32_t rotary_dims(int32_t head_dim, float factor) {
    const auto n = static_cast<int32_t>(std::trunc(static_cast<double>(head_dim) * factor));
    // Rotation works on pairs, so the count must be even: 38 * 0.5 = 19 becomes 18.
    return n & ~1;
}

ggml_tensor * rotate(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, const Heads & h) {
    // ggml's rope takes one position per index of the third dimension, so x must arrive with its
    // lanes already folded into T, and pos must hold exactly x->ne[1] entries. The reshape itself
    // needs contiguous data.
    ggml_tensor * r = ggml_reshape_3d(ctx, contiguous(ctx, x), h.dim, h.n, x->ne[1]);
    // The unrotated result has the same shape as the rotated one, so callers need not tell them
    // apart.
    if (h.n_rot < 2) return r;
    // Mode 0 turns adjacent pairs; no context scaling.
    return ggml_rope_ext(ctx, r, pos, nullptr, h.n_rot, 0, 0, h.theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor * to_heads(ggml_context * ctx, ggml_tensor * r, int64_t Tq, int64_t lanes) {
    // Unfolds the lanes that rotate() received folded; this is right only if each lane's Tq tokens
    // lie next to each other. The permute then swaps heads and tokens, the order attention
    // expects.
    ggml_tensor * v = ggml_reshape_4d(ctx, r, r->ne[0], r->ne[1], Tq, lanes);
    return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
}

ggml_tensor * swiglu_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                         ggml_tensor * fc2_w, ggml_tensor * fc2_b, int64_t ffn_dim) {
    ggml_tensor * u = linear(ctx, fc1_w, x, fc1_b);  // [2f, T, lanes]
    const size_t es = ggml_element_size(u);
    ggml_tensor * value = ggml_view_3d(ctx, u, ffn_dim, u->ne[1], u->ne[2], u->nb[1], u->nb[2], 0);
    // The gate starts ffn_dim elements into each row: with ffn_dim 4 and 4-byte floats, a row
    // holds 8 values and the gate begins at byte 16.
    ggml_tensor * gate = ggml_view_3d(ctx, u, ffn_dim, u->ne[1], u->ne[2], u->nb[1], u->nb[2], ffn_dim * es);
    // Both views skip half of every row, so each is packed with ggml_cont before the element-wise
    // work.
    ggml_tensor * g = ggml_mul(ctx, ggml_silu(ctx, ggml_cont(ctx, gate)), ggml_cont(ctx, value));
    return linear(ctx, fc2_w, g, fc2_b);
}

ggml_tensor * layer(ggml_context * ctx, ggml_tensor * x, const LayerView & b, const encdec::KvCache & kv, int il,
                    const Heads & h, const LayerArgs & a) {
    const int64_t d = x->ne[0], T = x->ne[1], lanes = x->ne[2];
    ggml_tensor * hn = norm(ctx, x, b.norm_self_w);
    // Folds the lanes into one token axis so that every token of every lane can have its own
    // position: 5 tokens in 2 lanes become 10 columns, lane 0's five first.
    ggml_tensor * flat = ggml_reshape_2d(ctx, contiguous(ctx, hn), d, T * lanes);
    ggml_tensor * q = rotate(ctx, linear(ctx, b.self_q_w, flat), a.pos, h);  // [hd, H, T lanes]
    ggml_tensor * k = rotate(ctx, linear(ctx, b.self_k_w, flat), a.pos, h);
    ggml_tensor * v = linear(ctx, b.self_v_w, flat);                          // [d, T lanes]
    // Keys are cached after rotation, so a row keeps the position it was written with and is never
    // turned again. The write has to enter the graph before the reads below: those are views of
    // the cache, with no graph edge to make them wait for it. The reshape to d needs h.dim * h.n
    // == d.
    encdec::write_self_kv(ctx, a.graph, kv, il, ggml_reshape_3d(ctx, contiguous(ctx, k), d, T, lanes),
                          ggml_reshape_3d(ctx, v, d, T, lanes), {a.kv_idx, a.n_past});
    // a.n_kv has to cover the rows just written, or the new tokens could not attend to themselves:
    // with n_past 7 and one token, at least 8.
    ggml_tensor * att = attend_rows(ctx, to_heads(ctx, q, T, lanes), encdec::self_view(ctx, kv, false, il, a.n_kv, h.n),
                                    encdec::self_view(ctx, kv, true, il, a.n_kv, h.n), a.self_mask,
                                    state_of(kv, il, false), h.opts);
    x = ggml_add(ctx, x, linear(ctx, b.self_out_w, att));

    hn = norm(ctx, x, b.norm_cross_w);
    // Only the query is computed here, without rotation. The encoder's keys and values come from
    // the cache, so its cross rows must be filled before this graph is computed.
    ggml_tensor * cq = transformer::split_heads(ctx, linear(ctx, b.cross_q_w, hn), h.dim, h.n);  // [hd, T, H, lanes]
    att = attend_rows(ctx, cq, encdec::cross_view(ctx, kv, false, il, h.n), encdec::cross_view(ctx, kv, true, il, h.n),
                      a.cross_mask, state_of(kv, il, true), h.opts);
    x = ggml_add(ctx, x, linear(ctx, b.cross_out_w, att));

    hn = norm(ctx, x, b.norm_ffn_w);
    return ggml_add(ctx, x, swiglu_ffn(ctx, hn, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, a.ffn_dim));
}

}  // namespace harkwell::rope_decoder
