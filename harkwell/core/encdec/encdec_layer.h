#pragma once
// One pre-norm decoder layer of the Cohere / Canary / Whisper kind over an encoder-decoder K/V cache:
// layer-normed self-attention (rows written into the cache), cross-attention on the cached encoder rows and a
// two-matrix feed-forward (ReLU, SiLU or GELU). Builders only add nodes.
#include <cstdint>
#include <span>
#include <vector>

#include "core/encdec/encdec_cache.h"
#include "core/graph_util.h"
#include "core/blocks/transformer.h"
#include "core/weights.h"
#include "ggml.h"

namespace harkwell::encdec {

// One attention's projections, borrowed from the family; biases may be null (their term is skipped).
struct AttnProj {
    ggml_tensor * q_w = nullptr, * q_b = nullptr;      // [E, E], [E]
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
};

// Borrowed from the family; E = model width, I = feed-forward width.
struct PrenormLayer {
    ggml_tensor * norm_self_w = nullptr, * norm_self_b = nullptr;    // [E]
    AttnProj self_attn;
    ggml_tensor * norm_cross_w = nullptr, * norm_cross_b = nullptr;
    AttnProj cross_attn;                                             // k and v read by the cross K/V fill
    ggml_tensor * norm_ff_w = nullptr, * norm_ff_b = nullptr;
    ggml_tensor * ff_in_w = nullptr, * ff_in_b = nullptr;            // [E, I], [I]
    ggml_tensor * ff_out_w = nullptr, * ff_out_b = nullptr;          // [I, E], [E]
};

// A family's names of one layer's tensors: the layer's format ("dec.layer.%d.") and the stem of each part,
// in PrenormLayer's order; each stem names a ".weight" and a ".bias" (the keys none when key_bias is off).
struct PrenormNames {
    const char * layer = nullptr;
    const char * norm_self = nullptr;
    const char * self_q = nullptr;
    const char * self_k = nullptr;
    const char * self_v = nullptr;
    const char * self_out = nullptr;
    const char * norm_cross = nullptr;
    const char * cross_q = nullptr;
    const char * cross_k = nullptr;
    const char * cross_v = nullptr;
    const char * cross_out = nullptr;
    const char * norm_ff = nullptr;
    const char * ff_in = nullptr;
    const char * ff_out = nullptr;
    bool key_bias = true;
};

// Binds n_layers layers by the family's names (matrices of the types `matrix`, the rest F32), stopping at the
// binder's first failure. Layers are appended as they bind: a hostile count is never a vector's size.
void bind_prenorm_layers(core::Binder & b, const PrenormNames & names, int n_layers, int64_t E, int64_t I,
                         const std::vector<ggml_type> & matrix, std::vector<PrenormLayer> & layers);

struct PrenormArgs {
    ggml_cgraph * graph = nullptr;       // the self-row writes are expanded into it first
    ggml_tensor * kv_idx = nullptr;      // I64 [T, lanes] rows to write, or null: rows n_past ..
    int32_t n_past = 0;
    int64_t n_kv = 0;                    // self rows read back
    int64_t n_heads = 0;
    ggml_tensor * self_mask = nullptr;   // F16 [n_kv, T, 1, 1 or lanes] or null
    ggml_tensor * cross_mask = nullptr;  // F16 [cross rows, T or 1, 1, 1 or lanes] or null
    transformer::AttnOpts opts;
    graph::Act ffn_act = graph::Act::silu;
};

// The three sub-block outputs before their residuals.
struct PrenormTaps {
    ggml_tensor * self_attn = nullptr;
    ggml_tensor * cross_attn = nullptr;
    ggml_tensor * ffn = nullptr;
};

// x [E, T, lanes] -> [E, T, lanes] for layer `layer` of the cache.
ggml_tensor * prenorm_layer(ggml_context * ctx, ggml_tensor * x, const PrenormLayer & w, const KvCache & cache,
                            int layer, const PrenormArgs & args, PrenormTaps * taps = nullptr);

// The cross K/V weights of every layer, for build_cross_kv_fill.
std::vector<CrossKvWeights> cross_kv_weights(std::span<const PrenormLayer> layers);

}  // namespace harkwell::encdec
