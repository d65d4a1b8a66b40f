#pragma once
// The gated decoder layers of the audio-LLM families: one binder over the names every family gives them (after
// its own layer prefix) and the check and packing into the causal-LM decoder views.
#include <string>
#include <vector>

#include "core/blocks/causal_lm.h"
#include "core/weights.h"
#include "harkwell.h"

namespace harkwell::causal_lm {

struct GatedLayerDims {
    int64_t hidden = 0;        // H
    int64_t q_width = 0;       // n_heads * head_dim
    int64_t kv_width = 0;      // n_kv_heads * head_dim
    int64_t head_dim = 0;
    int64_t intermediate = 0;  // I
};

// How a family names and checks its layers.
struct GatedLayerTable {
    const char * prefix = "dec.blocks.%d.";  // the layer's prefix, a format of its index
    bool qk_norm = true;                      // attn.q_norm and attn.k_norm follow attn.o
    // A format of the layer, the gate's and the up's type (trailing ones may go unused), logged when gate and
    // up differ in type; null: not checked here.
    const char * mismatch = nullptr;
};

// One layer under `prefix` ("dec.blocks.3."): norm_attn, norm_ffn, attn.q, attn.k, attn.v, attn.o, (attn.q_norm,
// attn.k_norm), ffn.gate, ffn.up, ffn.down, each a ".weight", in that order; matrices of the core matrix types,
// the rest F32. A failure is the binder's.
void bind_gated_layer(core::Binder & b, const std::string & prefix, const GatedLayerDims & dims, bool qk_norm,
                      GatedBlock & out);

// 0, or 4 after `mismatch` (see GatedLayerTable) when the layer's gate and up differ in type.
harkwell_status check_gate_up(const GatedBlock & layer, int index, const char * mismatch);

// n layers by the table into `out`; the binding stops after the first layer with a failure (4) or, when the
// table checks it, a gate/up mismatch (4).
harkwell_status bind_gated_layers(core::Binder & b, const GatedLayerTable & table, const GatedLayerDims & dims,
                                  int n, std::vector<GatedBlock> & out);

// check_gate_up on every layer ("<family>: ffn gate/up dtype mismatch at <layer_word> layer N"), then
// pack_decoder_views: 0, or 4 (logged).
harkwell_status pack_gated_layers(const std::vector<GatedBlock> & blocks, ggml_backend_t backend, int hidden,
                                  int intermediate, PackedGateUpHandles & handles, std::vector<BlockView> & views,
                                  const char * family, const char * layer_word);

}  // namespace harkwell::causal_lm
