// Binding, checking and packing of the gated decoder layers.
#include "core/blocks/gated_layers.h"

#include <string>

#include "core/log.h"

namespace harkwell::causal_lm {

// Shapes are in ggml order, input width first. Without qk_norm the q_norm and k_norm fields of
// `out` are not written, so pass a freshly reset block, as bind_gated_layers does.
void bind_gated_layer(core::Binder & b, const std::string & prefix, const GatedLayerDims & d, bool qk_norm,
                      GatedBlock & out) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const std::vector<ggml_type> & M = core::matrix_types();
    const auto req = [&](const char * part, const std::vector<ggml_type> & types, std::vector<int64_t> ne) {
        return b.req(prefix + part + ".weight", types, std::move(ne));
    };
    out.attn_norm = req("norm_attn", kF32, {d.hidden});
    out.ffn_norm = req("norm_ffn", kF32, {d.hidden});
    out.wq = req("attn.q", M, {d.hidden, d.q_width});
    // Keys and values may be narrower than queries: with 16 heads of 64 and 4 key/value heads,
    // q_width is 1024 and kv_width 256.
    out.wk = req("attn.k", M, {d.hidden, d.kv_width});
    out.wv = req("attn.v", M, {d.hidden, d.kv_width});
    out.wo = req("attn.o", M, {d.q_width, d.hidden});
    if (qk_norm) {
        out.q_norm = req("attn.q_norm", kF32, {d.head_dim});
        out.k_norm = req("attn.k_norm", kF32, {d.head_dim});
    }
    out.ffn_gate = req("ffn.gate", M, {d.hidden, d.intermediate});
    out.ffn_up = req("ffn.up", M, {d.hidden, d.intermediate});
    out.ffn_down = req("ffn.down", M, {d.intermediate, d.hidden});
}

// Reads both tensors' types, so the layer must already be bound.
harkwell_status check_gate_up(const GatedBlock & l, int index, const char * mismatch) {
    if (l.ffn_gate->type == l.ffn_up->type) return HARKWELL_OK;
    log_msg(HARKWELL_LOG_ERROR, mismatch, index, static_cast<int>(l.ffn_gate->type), static_cast<int>(l.ffn_up->type));
    return HARKWELL_ERR_GGUF_LOAD;
}

harkwell_status bind_gated_layers(core::Binder & b, const GatedLayerTable & t, const GatedLayerDims & dims, int n,
                                  std::vector<GatedBlock> & out) {
    // Resets every entry, so nothing from an earlier load survives. n must not be negative, since
    // the cast would turn it into a huge size.
    out.assign(static_cast<size_t>(n), {});
    for (int i = 0; i < n; ++i) {
        GatedBlock & l = out[static_cast<size_t>(i)];
        bind_gated_layer(b, core::Binder::name(t.prefix, i), dims, t.qk_norm, l);
        // Must come before the gate/up check, which dereferences tensors that a failed binding may
        // not have supplied. On an early return `out` still has n entries, so its size does not
        // tell how many layers were bound.
        if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
        if (t.mismatch != nullptr)
            if (harkwell_status s = check_gate_up(l, i, t.mismatch); s != HARKWELL_OK) return s;
    }
    return HARKWELL_OK;
}

harkwell_status pack_gated_layers(const std::vector<GatedBlock> & blocks, ggml_backend_t backend, int hidden,
                                  int intermediate, PackedGateUpHandles & handles, std::vector<BlockView> & views,
                                  const char * family, const char * layer_word) {
    // This is itself a format: "%d" stays in it for check_gate_up to fill with the layer index,
    // and the two type arguments go unused. A percent sign in family or layer_word would be read
    // as a conversion.
    const std::string mismatch = std::string(family) + ": ffn gate/up dtype mismatch at " + layer_word + " layer %d";
    // Checks all layers before packing starts, so a mismatch leaves handles and views untouched.
    for (size_t l = 0; l < blocks.size(); ++l)
        if (harkwell_status s = check_gate_up(blocks[l], static_cast<int>(l), mismatch.c_str()); s != HARKWELL_OK)
            return s;
    return pack_decoder_views(backend, hidden, intermediate, blocks, handles, views, family) ? HARKWELL_OK
                                                                                            : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::causal_lm
