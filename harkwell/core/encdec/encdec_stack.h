#pragma once
// The whole pre-norm decoder of the Cohere / Canary kind as graphs: token rows plus learned position rows
// under a layer norm, the layers of encdec_layer.h, a final norm and a linear head (the token embedding itself
// when the head is tied). Four graphs read and write one encdec::KvCache: the cross K/V fill, several tokens
// (prompt prefill or one token per graph), the reusable one-token step and its batched form. Builders only
// add nodes; a null graph in a record means the build failed. Shapes are ggml order.
#include <cstdint>
#include <functional>
#include <span>

#include "core/encdec/encdec_cache.h"
#include "core/encdec/encdec_layer.h"
#include "ggml.h"

namespace harkwell::encdec {

// Borrowed from the family; E = width, V = vocabulary, P = positions.
struct StackView {
    ggml_tensor * token_embd = nullptr;                         // [E, V]
    ggml_tensor * pos_enc = nullptr;                            // [E, P]
    ggml_tensor * embed_norm_w = nullptr, * embed_norm_b = nullptr;  // [E]
    std::span<const PrenormLayer> layers;
    ggml_tensor * final_norm_w = nullptr, * final_norm_b = nullptr;  // [E]
    ggml_tensor * head_w = nullptr;                             // [E, V]
    ggml_tensor * head_b = nullptr;                             // [V]
    int64_t width = 0;
    int64_t n_heads = 0;
    bool relu = false;                                          // else SiLU
    const char * label = "";                                    // message tag
};

// True when the cache was made for this decoder (width and layers).
// The argmax of the last row of logits [V, n_tokens]: "dec.argmax" I32 [1], an output.
ggml_tensor * last_row_argmax(ggml_context * ctx, ggml_tensor * logits, int n_tokens);

bool stack_fits(const StackView & view, const KvCache & cache);

struct StackGraph {
    ggml_tensor * encoder_out = nullptr;  // cross fill: "dec.encoder_out" F32 [E, T] or [E, T, B]
    ggml_tensor * token_ids = nullptr;    // I32 [n]
    ggml_tensor * pos_ids = nullptr;      // I32 [n]
    ggml_tensor * causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n], n >= 2 only
    ggml_tensor * kv_idx = nullptr;       // steps: I64 [1] or [1, B]
    ggml_tensor * self_mask = nullptr;    // steps: F16 [n_kv, 1] or [n_kv, 1, 1, B]
    ggml_tensor * cross_mask = nullptr;   // batched step: F16 [T, 1, 1, B]
    ggml_tensor * token_emb = nullptr;    // "dec.token_emb"
    ggml_tensor * pos_emb = nullptr;      // "dec.pos_emb"
    ggml_tensor * embed_norm = nullptr;   // "dec.embed_norm"
    ggml_tensor * before_head = nullptr;  // "dec.out_before_head"
    ggml_tensor * logits_raw = nullptr;   // "dec.logits_raw" [V, n]
    ggml_tensor * logits = nullptr;       // "dec.logits": log-probabilities, or the raw logits
    ggml_tensor * argmax = nullptr;       // "dec.argmax" / "step.argmax"
    ggml_cgraph * graph = nullptr;
};

// Called after each layer with its output and its three sub-block outputs (before their residuals).
using LayerObserver = std::function<void(int layer, ggml_tensor * out, const PrenormTaps & taps)>;

// Projects enc [E, T, B] (2-D when B is 1) into every layer's cross rows. A failed graph allocation is logged
// only with `log_failure`.
StackGraph build_cross_kv(ggml_context * ctx, const StackView & view, const KvCache & cache, int t_enc, int n_batch,
                          int n_nodes, bool log_failure);

// c.n_tokens at positions c.n_past ..; with c.argmax the last token's argmax and the raw logits, else the
// log-softmax of the raw logits when `log_softmax`, the raw logits otherwise. (c.t_enc is not read.)
StackGraph build_tokens(ggml_context * ctx, const StackView & view, const KvCache & cache, const TokenCall & c,
                        bool log_softmax, const LayerObserver & observer = {});

// One token through a graph that reads the first max_n_kv cache rows; its row, position and mask are inputs.
StackGraph build_step(ggml_context * ctx, const StackView & view, const KvCache & cache, int max_n_kv, bool flash);

// One token per lane of a batched cache; flash attention only. The cross mask hides each lane's padding.
StackGraph build_step_batched(ggml_context * ctx, const StackView & view, const KvCache & cache, int max_n_kv,
                              int t_enc, int n_batch);

}  // namespace harkwell::encdec
