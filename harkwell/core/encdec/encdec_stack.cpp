// The pre-norm encoder-decoder stack as graphs over the shared cache.
#include "core/encdec/encdec_stack.h"

#include "core/blocks/conformer.h"
#include "core/graph_util.h"
#include "core/log.h"
#include "core/blocks/transformer.h"

namespace harkwell::encdec {

using conformer::named;
using graph::linear;

namespace {

// The epsilon is fixed here at 1e-5 for both the embedding norm and the final norm, so neither can
// drift from the other.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return transformer::layer_norm(ctx, x, w, b, 1e-5f);
}

// Flagging a tensor as an input makes the allocator give it storage of its own before the graph
// runs; the caller fills it after allocation and before compute.
ggml_tensor * input(ggml_tensor * t, const char * name) {
    named(t, name);
    ggml_set_input(t);
    return t;
}

// Token rows plus position rows under the embedding norm: [E, n].
ggml_tensor * embed(ggml_context * ctx, const StackView & v, StackGraph & out, ggml_tensor * ids, ggml_tensor * pos) {
    // Both lookups select rows by index, so n ids and n positions give two [E, n] tensors that add
    // element by element. A position must be below the row count of pos_enc.
    out.token_emb = named(ggml_get_rows(ctx, v.token_embd, ids), "dec.token_emb");
    out.pos_emb = named(ggml_get_rows(ctx, v.pos_enc, pos), "dec.pos_emb");
    out.embed_norm = named(norm(ctx, ggml_add(ctx, out.token_emb, out.pos_emb), v.embed_norm_w, v.embed_norm_b),
                           "dec.embed_norm");
    return out.embed_norm;
}

// Final norm and head over x [E, n]: the raw logits [V, n].
ggml_tensor * head(ggml_context * ctx, const StackView & v, StackGraph & out, ggml_tensor * x) {
    out.before_head = named(norm(ctx, x, v.final_norm_w, v.final_norm_b), "dec.out_before_head");
    out.logits_raw = named(linear(ctx, v.head_w, out.before_head, v.head_b), "dec.logits_raw");
    return out.logits_raw;
}

// Each layer's output feeds the next. Taps are requested only when an observer is set, and the
// observer sees layer l before layer l + 1 is built.
ggml_tensor * layers(ggml_context * ctx, const StackView & v, const KvCache & cache, ggml_tensor * x,
                     const PrenormArgs & a, const LayerObserver & observer) {
    for (size_t l = 0; l < v.layers.size(); ++l) {
        PrenormTaps taps;
        x = prenorm_layer(ctx, x, v.layers[l], cache, static_cast<int>(l), a, observer ? &taps : nullptr);
        if (observer) observer(static_cast<int>(l), x, taps);
    }
    return x;
}

// Fills only what all decoder graphs share. The builder still has to set n_kv, the masks, and
// either n_past or kv_idx to say where the new keys and values go.
PrenormArgs args_of(const StackView & v, ggml_cgraph * g, bool flash) {
    PrenormArgs a;
    a.graph = g;
    a.n_heads = v.n_heads;
    a.opts.use_flash = flash;
    a.ffn_act = v.relu ? graph::Act::relu : graph::Act::silu;
    return a;
}

}  // namespace

// Only the last position predicts the next token. With n_tokens = 4 the view starts at nb[1] * 3,
// the fourth row of V logits; with one token the logits already are that row. The result is a
// single id.
ggml_tensor * last_row_argmax(ggml_context * ctx, ggml_tensor * logits, int n_tokens) {
    ggml_tensor * last = n_tokens > 1 ? ggml_view_1d(ctx, logits, logits->ne[0], logits->nb[1] * (n_tokens - 1))
                                      : logits;
    ggml_tensor * argmax = named(ggml_argmax(ctx, ggml_cont(ctx, last)), "dec.argmax");
    ggml_set_output(argmax);
    return argmax;
}

// The stack takes one cache layer per view layer, at the view's width, so a cache that is
// unallocated or was sized for another model is refused.
bool stack_fits(const StackView & view, const KvCache & cache) {
    return cache.k_self != nullptr && cache.width == view.width &&
           cache.n_layers == static_cast<int32_t>(view.layers.size());
}

// The graph field is assigned only after the fill has been built, so an early return hands back
// the result without it. log_failure silences only the message for a failed graph allocation.
StackGraph build_cross_kv(ggml_context * ctx, const StackView & v, const KvCache & cache, int t_enc, int n_batch,
                          int n_nodes, bool log_failure) {
    StackGraph out;
    // A batch count of zero or less counts as one utterance.
    const int64_t E = v.width, B = n_batch > 1 ? n_batch : 1;
    out.encoder_out = input(B > 1 ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, E, t_enc, B)
                                  : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, t_enc),
                            "dec.encoder_out");
    ggml_cgraph * g = graph::new_graph(ctx, n_nodes);
    if (g == nullptr) {
        if (log_failure) log_msg(HARKWELL_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", v.label);
        return out;
    }
    const std::vector<CrossKvWeights> w = cross_kv_weights(v.layers);
    // The reshape gives the fill one [E, t_enc, B] layout in both cases; a single utterance's 2-D
    // input becomes [E, t_enc, 1].
    if (!build_cross_kv_fill(ctx, g, cache, ggml_reshape_3d(ctx, out.encoder_out, E, t_enc, B), w, v.label)) return out;
    out.graph = g;
    return out;
}

// Serves the prompt and single tokens alike. The cache length is part of the tensor shapes: a
// 10-token prompt at n_past = 0 has n_kv = 10, and the next token at n_past = 10 has n_kv = 11.
// Each position therefore needs a newly built graph.
StackGraph build_tokens(ggml_context * ctx, const StackView & v, const KvCache & cache, const TokenCall & c,
                        bool log_softmax, const LayerObserver & observer) {
    const int n_tokens = c.n_tokens, n_past = c.n_past;
    const bool argmax = c.argmax, flash = c.flash;
    StackGraph out;
    const int64_t E = v.width, n_kv = int64_t{n_past} + n_tokens;
    out.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    out.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_tensor * mask = nullptr;
    // A lone token may attend to everything cached and to itself, so it needs no mask. With more
    // tokens, each row must hide the positions after its own.
    if (n_tokens >= 2) {
        out.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
        // The host writes F32 values; the cast yields the F16 type that the step graphs take
        // directly as input.
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * g = graph::new_graph(ctx, 8192);
    if (g == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", v.label);
        return out;
    }
    PrenormArgs a = args_of(v, g, flash);
    a.n_past = n_past;
    a.n_kv = n_kv;
    a.self_mask = mask;
    ggml_tensor * x = ggml_reshape_3d(ctx, embed(ctx, v, out, out.token_ids, out.pos_ids), E, n_tokens, 1);
    x = layers(ctx, v, cache, x, a, observer);
    ggml_tensor * logits = head(ctx, v, out, ggml_reshape_2d(ctx, x, E, n_tokens));  // [V, n]
    // Marked as an output so that its memory is not reused by later nodes and the raw logits can
    // still be read after compute.
    ggml_set_output(logits);
    // With argmax set, log_softmax has no effect: softmax and log keep the order of the logits, so
    // the chosen id would be the same.
    if (argmax) {
        out.logits = logits;
        out.argmax = last_row_argmax(ctx, logits, n_tokens);
        ggml_build_forward_expand(g, out.argmax);
    } else {
        out.logits = log_softmax ? ggml_log(ctx, ggml_soft_max(ctx, logits)) : logits;
        if (log_softmax) named(out.logits, "dec.logits");
        ggml_set_output(out.logits);
        ggml_build_forward_expand(g, out.logits);
    }
    out.graph = g;
    return out;
}

// The shapes depend on max_n_kv, not on the position, so one graph can serve successive steps.
// Token, position, cache slot and mask are data to rewrite before each compute. With max_n_kv =
// 256 and the token at slot 10, the mask must leave slots 0 to 10 visible and hide 11 to 255,
// which hold nothing valid yet.
StackGraph build_step(ggml_context * ctx, const StackView & v, const KvCache & cache, int max_n_kv, bool flash) {
    StackGraph out;
    const int64_t E = v.width;
    out.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    out.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    out.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    out.self_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph * g = graph::new_graph(ctx, 8192);
    if (g == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s step: ggml_new_graph_custom failed", v.label);
        return out;
    }
    PrenormArgs a = args_of(v, g, flash);
    // Gives the single slot index the [1, n_batch] layout of the batched step, with a batch of
    // one.
    a.kv_idx = ggml_reshape_2d(ctx, out.kv_idx, 1, 1);
    a.n_kv = max_n_kv;
    a.self_mask = out.self_mask;
    ggml_tensor * x = ggml_reshape_3d(ctx, embed(ctx, v, out, out.token_ids, out.pos_ids), E, 1, 1);
    x = layers(ctx, v, cache, x, a, {});
    out.argmax = named(ggml_argmax(ctx, head(ctx, v, out, ggml_reshape_2d(ctx, x, E, 1))), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(g, out.argmax);
    out.graph = g;
    return out;
}

// One token per utterance, each with its own position, cache slot and masks, so utterances of
// different lengths advance together. Flash attention is always on here, and a failed graph
// allocation returns without a log line.
StackGraph build_step_batched(ggml_context * ctx, const StackView & v, const KvCache & cache, int max_n_kv, int t_enc,
                              int n_batch) {
    StackGraph out;
    const int64_t E = v.width;
    out.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.token_ids");
    out.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.pos_ids");
    out.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_batch), "step.kv_idx");
    out.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch), "step.self_mask");
    // The utterances share one t_enc, so each needs its own mask over the encoder frames.
    out.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_enc, 1, 1, n_batch), "step.cross_mask");
    ggml_cgraph * g = graph::new_graph(ctx, 16384);
    if (g == nullptr) return out;
    PrenormArgs a = args_of(v, g, true);
    a.kv_idx = out.kv_idx;
    a.n_kv = max_n_kv;
    a.self_mask = out.self_mask;
    a.cross_mask = out.cross_mask;
    // Utterances go in the third dimension, with a sequence length of 1. Left in the second, they
    // would look like successive tokens of one sequence.
    ggml_tensor * x = ggml_reshape_3d(ctx, embed(ctx, v, out, out.token_ids, out.pos_ids), E, 1, n_batch);
    x = layers(ctx, v, cache, x, a, {});
    // Back to [E, n_batch] for the head; argmax then runs over the vocabulary of each row and
    // gives n_batch ids, in utterance order.
    out.argmax = named(ggml_argmax(ctx, head(ctx, v, out, ggml_reshape_2d(ctx, x, E, n_batch))), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(g, out.argmax);
    out.graph = g;
    return out;
}

}  // namespace harkwell::encdec
