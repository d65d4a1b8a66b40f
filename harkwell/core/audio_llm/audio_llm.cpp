// The shared audio-LLM decoder stack.
#include "core/audio_llm/audio_llm.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/backend.h"
#include "core/env.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-backend.h"

namespace harkwell::audio_llm {

// Names the outputs of the first, middle and last layer; 28 layers give blocks 0, 14 and 27. In a
// short stack one tensor can fill two of these places, so the pointer comparisons keep it from
// being renamed and marked twice.
void mark_blocks(ggml_tensor * first, ggml_tensor * mid, ggml_tensor * last, int n_layers) {
    if (first != nullptr) marked(first, "dec.block.0.out");
    if (mid != nullptr && mid != first) {
        ggml_format_name(mid, "dec.block.%d.out", n_layers / 2);
        debug::mark_tensor_for_dump(mid);
    }
    if (last != nullptr && last != mid && last != first) {
        ggml_format_name(last, "dec.block.%d.out", n_layers - 1);
        debug::mark_tensor_for_dump(last);
    }
}

ggml_tensor * embed(ggml_context * ctx, const DecoderView & view, ggml_tensor * ids) {
    return ggml_get_rows(ctx, view.token_embd, ids);
}

// Replaces N rows of the embedded prompt, starting at row prefix_len, with the audio rows. With
// prefix 4, N 10 and suffix 3, the result is rows 0 to 3, the 10 audio rows, then rows 14 to 16.
// It may return emb or audio itself, so a caller that wants to name the result needs a node of its
// own.
ggml_tensor * splice_audio(ggml_context * ctx, ggml_tensor * emb, ggml_tensor * audio, int prefix_len, int suffix_len) {
    if (audio == nullptr || audio->ne[1] == 0) return emb;
    const int64_t H = emb->ne[0];
    const int64_t N = audio->ne[1];
    ggml_tensor * x = nullptr;
    if (prefix_len >= 1) x = ggml_cont(ctx, ggml_view_2d(ctx, emb, H, prefix_len, emb->nb[1], 0));
    x = x == nullptr ? audio : ggml_concat(ctx, x, audio, 1);
    if (suffix_len >= 1) {
        // The offset skips the prefix and the N placeholder rows, whose embeddings are dropped.
        ggml_tensor * tail =
            ggml_cont(ctx, ggml_view_2d(ctx, emb, H, suffix_len, emb->nb[1], (prefix_len + N) * emb->nb[1]));
        x = ggml_concat(ctx, x, tail, 1);
    }
    return x;
}

// Does the splice by arithmetic, so that the graph has one shape wherever the audio sits in each
// utterance. keep holds one factor per row, broadcast over H: 1 with a zero row in added leaves
// the token embedding, 0 with an audio row puts the audio in its place.
ggml_tensor * splice_audio_batched(ggml_context * ctx, ggml_tensor * emb, ggml_tensor * keep, ggml_tensor * added) {
    return ggml_add(ctx, ggml_mul(ctx, emb, keep), added);
}

ggml_tensor * final_norm(ggml_context * ctx, const DecoderView & view, ggml_tensor * x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, view.params.rms_eps), view.output_norm);
}

// Maps normed rows to vocabulary scores. A null view.output means the head is tied, and the token
// embedding matrix is used instead.
ggml_tensor * head_logits(ggml_context * ctx, const DecoderView & view, ggml_tensor * normed) {
    // A tied head keeps the embedding's own precision.
    ggml_tensor * logits = view.output == nullptr
                               ? ggml_mul_mat(ctx, view.token_embd, normed)
                               : graph::linear(ctx, view.output, normed, nullptr, view.raise_head_precision);
    // A divisor of 1 adds no node to the graph.
    return view.logits_divisor == 1.0f ? logits : ggml_scale(ctx, logits, 1.0f / view.logits_divisor);
}

namespace {

// The rows entering the first layer, scaled where the view asks for it.
ggml_tensor * layer_input(ggml_context * ctx, const DecoderView & view, ggml_tensor * x) {
    // Callers apply this after any splice, so audio rows are scaled along with the token rows.
    return view.input_scale == 1.0f ? x : ggml_scale(ctx, x, view.input_scale);
}

}  // namespace

// Runs a whole prompt of T rows through the layers and reduces it to the logits of its last row.
// When a layer returns null the result is an empty PromptOut, which build_prefill recognises by
// its null logits.
PromptOut prompt_layers(ggml_context * ctx, ggml_cgraph * gf, const DecoderView & view, const causal_lm::KvCache & cache,
                        ggml_tensor * x, const causal_lm::LayerInputs & rows,
                        std::initializer_list<ggml_tensor *> keep) {
    PromptOut o;
    const int T = static_cast<int>(x->ne[1]);
    const int n_layers = static_cast<int>(view.layers.size());
    const bool last_only = rows.last_only;
    x = layer_input(ctx, view, x);
    causal_lm::LayerInputs in{.T = T, .mask = rows.mask, .positions = rows.positions, .use_flash = rows.use_flash};
    for (int il = 0; il < n_layers; ++il) {
        in.il = il;
        // Only the final layer may drop to the last row. The layers before it must put out all T
        // rows, because the next layer's attention reads them.
        in.last_only = last_only && il == n_layers - 1;
        x = causal_lm::block_prefill(ctx, gf, x, view.layers[il], view.params, cache, in);
        if (x == nullptr) return {};
        if (il == 0 || il == n_layers / 2 || il == n_layers - 1) ggml_format_name(x, "dec.block.%d.out", il);
        if (il == 0) o.first_block = x;
        // The il > 0 tests leave mid_block and last_block null in a one-layer stack, where
        // first_block already stands for the output. With two layers, layer 1 is both middle and
        // last.
        if (il == n_layers / 2 && il > 0) o.mid_block = x;
        if (il == n_layers - 1 && il > 0) o.last_block = x;
    }
    o.normed = ggml_set_name(final_norm(ctx, view, x), "dec.out_before_head");  // [H, T] or [H, 1]
    // With last_only set, normed already has a single row; otherwise the last of the T rows is
    // picked here.
    ggml_tensor * logits = head_logits(ctx, view, last_only ? o.normed : last_row(ctx, o.normed));
    o.logits = ggml_set_name(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw");
    // Marking it as an output keeps the allocator from reusing its memory, so it can be read after
    // the compute.
    ggml_set_output(o.logits);
    ggml_build_forward_expand(gf, o.logits);
    // These may lie off the path to the logits: when audio fills the whole prompt, nothing else
    // reads the token embeddings. Expanding them brings them, and the ids input they depend on,
    // into the graph. A tensor that is already in the graph is not added again.
    for (ggml_tensor * t : keep)
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    for (ggml_tensor * t : {o.first_block, o.mid_block, o.last_block, o.normed})
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    return o;
}

// Runs C rows through the layers as a continuation: rows.kv_idx and rows.n_kv place them in the
// cache, in contrast to prompt_layers, which passes neither. Returns the logits of the last row
// when want_logits is set, otherwise the last layer's output, and null when a layer refuses.
ggml_tensor * chunk_layers(ggml_context * ctx, ggml_cgraph * gf, const DecoderView & view,
                           const causal_lm::KvCache & cache, ggml_tensor * x, const causal_lm::LayerInputs & rows,
                           bool want_logits) {
    const int C = static_cast<int>(x->ne[1]);
    x = layer_input(ctx, view, x);
    causal_lm::LayerInputs in{.T = C, .n_kv = rows.n_kv, .mask = rows.mask, .positions = rows.positions,
                              .kv_idx = rows.kv_idx, .use_flash = rows.use_flash};
    for (int il = 0; il < static_cast<int>(view.layers.size()); ++il) {
        in.il = il;
        x = causal_lm::block_step(ctx, gf, x, view.layers[il], view.params, cache, in);
        if (x == nullptr) return nullptr;
    }
    if (want_logits) {
        ggml_tensor * logits = head_logits(ctx, view, last_row(ctx, final_norm(ctx, view, x)));
        x = marked(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw");  // [V]
        ggml_set_output(x);
    }
    // Done in both cases, so that the chain of layers is in the graph even when no logits are
    // wanted.
    ggml_build_forward_expand(gf, x);
    return x;
}

// Creates the inputs, embeds the ids, splices in the audio and hands the rows to prompt_layers.
// The arguments are taken as valid here; checked_prefill tests them first.
PrefillGraph build_prefill(ggml_context * ctx, const DecoderView & view, const causal_lm::KvCache & cache,
                           const PrefillSpec & s) {
    PrefillGraph g;
    const int64_t H = view.token_embd->ne[0];
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, s.T, 0, "dec.input_ids");
    // Without audio there is no such tensor, and upload_prompt skips its upload on the null
    // pointer.
    ggml_tensor * audio = s.N > 0 ? input(ctx, GGML_TYPE_F32, H, s.N, "dec.audio_in") : nullptr;
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, s.T, 0, "dec.positions");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, s.T, s.T, "dec.attn_mask");
    ggml_cgraph * gf = new_graph(ctx, s.max_nodes);
    // Failure is reported by returning g unfilled, which checked_prefill detects by its null
    // graph. The handles are filled in only at the end, so a failed build exposes none of them.
    if (gf == nullptr) return g;

    ggml_tensor * emb = ggml_set_name(embed(ctx, view, ids), "dec.token_emb");  // [H, T]
    ggml_tensor * x = splice_audio(ctx, emb, audio, s.prefix_len, s.suffix_len);
    // Its own node, so the splice point can be named and dumped without renaming an input.
    if (x == emb || x == audio) x = ggml_cont(ctx, x);
    ggml_tensor * with_audio = ggml_set_name(x, "dec.inputs_embeds.with_audio");
    const causal_lm::LayerInputs rows{
        .mask = mask, .positions = positions, .use_flash = s.use_flash, .last_only = s.last_only};
    const PromptOut o = prompt_layers(ctx, gf, view, cache, with_audio, rows, {emb, with_audio});
    if (o.logits == nullptr) return g;
    return {.input_ids = ids, .audio_in = audio, .positions = positions, .mask = mask, .logits = o.logits,
            .token_emb = emb, .with_audio = with_audio, .first_block = o.first_block, .mid_block = o.mid_block,
            .last_block = o.last_block, .normed = o.normed, .graph = gf, .T = s.T, .N = s.N,
            .prefix_len = s.prefix_len, .suffix_len = s.suffix_len};
}

// Builds the graph for one token. Its shapes depend on max_n_kv and not on the current position,
// so one graph serves successive tokens: StepRunner changes just the contents of the four inputs.
// The mask has one column per cache row in the window.
StepGraph build_step(ggml_context * ctx, const DecoderView & view, const causal_lm::KvCache & cache, int max_n_kv,
                     bool use_flash, int max_nodes) {
    StepGraph g;
    ggml_tensor * id = input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    ggml_tensor * pos = input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
    ggml_cgraph * gf = new_graph(ctx, max_nodes);
    if (gf == nullptr) return g;
    ggml_tensor * x = layer_input(ctx, view, embed(ctx, view, id));
    causal_lm::LayerInputs in{.n_kv = max_n_kv, .mask = mask, .positions = pos, .kv_idx = kv_idx, .use_flash = use_flash};
    for (int il = 0; il < static_cast<int>(view.layers.size()); ++il) {
        in.il = il;
        x = causal_lm::block_step(ctx, gf, x, view.layers[il], view.params, cache, in);
    }
    // A null return means that step_head does not take this case, and the ordinary norm and head
    // are built instead. A tied head passes the embedding matrix here too.
    ggml_tensor * logits = causal_lm::step_head(ctx, x, view.output_norm, view.params.rms_eps,
                                                view.output != nullptr ? view.output : view.token_embd, cache);
    if (logits == nullptr) logits = head_logits(ctx, view, final_norm(ctx, view, x));
    logits = ggml_set_name(ggml_reshape_1d(ctx, logits, logits->ne[0]), "step.logits");
    // Taking the argmax inside the graph lets a greedy step read back one integer instead of a
    // full row of scores.
    ggml_tensor * best = ggml_set_name(ggml_argmax(ctx, ggml_reshape_2d(ctx, logits, logits->ne[0], 1)), "step.argmax");
    ggml_set_output(logits);
    ggml_set_output(best);
    ggml_build_forward_expand(gf, best);
    ggml_build_forward_expand(gf, logits);
    g = StepGraph{id, pos, kv_idx, mask, logits, best, gf, max_n_kv};
    // When the cache has a thread pool and the graph qualifies, the step runs with the scheduler
    // at one thread. The pool's thread count is stored so that StepRunner can put it back after
    // each compute.
    if (cache.pool != nullptr && step_pool::one_thread_suffices(gf)) {
        g.one_thread = true;
        g.threads = cache.pool->threads();
    }
    return g;
}

// Builds the prompt pass for B utterances of T rows each. It exists for flash attention only, so
// without it the result has a null graph.
PrefillBatchedGraph build_prefill_batched(ggml_context * ctx, const DecoderView & view,
                                          const causal_lm::KvCache & cache, int T, int B, bool use_flash,
                                          int max_nodes) {
    PrefillBatchedGraph g;
    if (!use_flash) return g;
    const int64_t H = view.token_embd->ne[0];
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, T, B, nullptr);
    ggml_tensor * added = input(ctx, GGML_TYPE_F32, H, static_cast<int64_t>(T) * B, nullptr);
    ggml_tensor * keep = input(ctx, GGML_TYPE_F32, 1, static_cast<int64_t>(T) * B, nullptr);
    // Positions and mask have no B dimension: one set serves the whole batch.
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, T, 0, nullptr);
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, T, T, nullptr);
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, T, B, nullptr);
    // Prompts may differ in length within T: one with 15 rows in a T of 20 has 14 here.
    ggml_tensor * last = input(ctx, GGML_TYPE_I32, 1, B, nullptr);
    ggml_cgraph * gf = new_graph(ctx, max_nodes);
    if (gf == nullptr) return g;

    // The ids are flattened to T*B rows because the splice works row by row with keep and added in
    // that same layout. The next line restores the utterance dimension for the attention.
    ggml_tensor * emb = embed(ctx, view, ggml_reshape_1d(ctx, ids, static_cast<int64_t>(T) * B));  // [H, T*B]
    ggml_tensor * x = ggml_reshape_3d(ctx, layer_input(ctx, view, splice_audio_batched(ctx, emb, keep, added)), H, T, B);
    causal_lm::LayerInputs in{.T = T, .B = B, .mask = mask, .positions = positions, .kv_idx = kv_idx};
    for (int il = 0; il < static_cast<int>(view.layers.size()); ++il) {
        in.il = il;
        x = causal_lm::block_prefill_batched(ctx, gf, x, view.layers[il], view.params, cache, in);
        if (x == nullptr) return g;
    }
    // Each utterance's last prompt row: row last[b] of utterance b.
    ggml_tensor * rows = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, last), H, B);
    ggml_tensor * logits = head_logits(ctx, view, final_norm(ctx, view, rows));  // [V, B]
    ggml_tensor * best = ggml_argmax(ctx, logits);
    // Only the argmax is marked as an output, so only its contents are sure to survive the
    // compute; the logits handle carries no such promise.
    ggml_set_output(best);
    ggml_build_forward_expand(gf, best);
    g = PrefillBatchedGraph{ids, added, keep, positions, mask, kv_idx, last, logits, best, gf, T, B};
    return g;
}

// Builds the step that feeds one token to each of B utterances. In contrast to the batched prompt
// pass, positions and mask are given per utterance, since the sequences may stand at different
// lengths.
StepBatchedGraph build_step_batched(ggml_context * ctx, const DecoderView & view, const causal_lm::KvCache & cache,
                                    int max_n_kv, int B, bool use_flash, int max_nodes) {
    StepBatchedGraph g;
    if (!use_flash) return g;
    ggml_tensor * tokens = input(ctx, GGML_TYPE_I32, B, 0, nullptr);
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, B, 0, nullptr);
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, 1, B, nullptr);
    // The four dimensions give each utterance its own row of max_n_kv columns. The tensor is
    // created directly, so it has to be marked as an input by hand.
    ggml_tensor * mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B);
    ggml_set_input(mask);
    ggml_cgraph * gf = new_graph(ctx, max_nodes);
    if (gf == nullptr) return g;
    ggml_tensor * x = layer_input(ctx, view, embed(ctx, view, tokens));  // [H, B]
    causal_lm::LayerInputs in{.n_kv = max_n_kv, .B = B, .mask = mask, .positions = positions, .kv_idx = kv_idx};
    for (int il = 0; il < static_cast<int>(view.layers.size()); ++il) {
        in.il = il;
        x = causal_lm::block_step_batched(ctx, gf, x, view.layers[il], view.params, cache, in);
        if (x == nullptr) return g;
    }
    ggml_tensor * logits = head_logits(ctx, view, final_norm(ctx, view, x));  // [V, B]
    ggml_tensor * best = ggml_argmax(ctx, logits);
    ggml_set_output(best);
    ggml_build_forward_expand(gf, best);
    g = StepBatchedGraph{tokens, positions, kv_idx, mask, logits, best, gf, max_n_kv, B};
    return g;
}

// The batched builders create their inputs without names, and this puts them on afterwards. Call
// it only on a graph that was built, because an empty one holds null tensors.
void name_tensors(const PrefillBatchedGraph & g) {
    const std::pair<ggml_tensor *, const char *> names[] = {
        {g.ids, "prefill.input_ids"}, {g.added, "prefill.audio_dense"},   {g.keep, "prefill.keep_mask"},
        {g.positions, "prefill.positions"}, {g.mask, "prefill.mask"},     {g.kv_idx, "prefill.kv_idx"},
        {g.last_rows, "prefill.last_idx"},  {g.logits, "prefill.logits"}, {g.argmax, "prefill.argmax"}};
    for (const auto & [t, name] : names) ggml_set_name(t, name);
}

void name_tensors(const StepBatchedGraph & g) {
    const std::pair<ggml_tensor *, const char *> names[] = {
        {g.tokens, "step.input_ids"}, {g.positions, "step.position"}, {g.kv_idx, "step.kv_idx"},
        {g.mask, "step.mask"},        {g.logits, "step.logits"},      {g.argmax, "step.argmax"}};
    for (const auto & [t, name] : names) ggml_set_name(t, name);
}

// Checks a prompt request before building, and logs the reason for a refusal. Each refusal returns
// an empty PrefillGraph, so callers test its graph for null.
PrefillGraph checked_prefill(ggml_context * ctx, const GraphChecks & c, const DecoderView & view,
                             const causal_lm::KvCache & kv, const PrefillSpec & s) {
    // min_audio is the family's lower bound on N; with a bound of 0, a prompt without audio
    // passes.
    if (s.N < c.min_audio || s.T <= 0 || ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder: invalid arg (T_prompt=%d, %s=%d)", c.family, s.T, c.audio_name, s.N);
        return {};
    }
    // The three parts must cover the prompt exactly, as 4 + 10 + 3 does for T = 17; otherwise
    // splice_audio would read the wrong rows or change the row count. The sum is taken in 64 bits
    // so that it cannot overflow.
    if (s.prefix_len < 0 || s.suffix_len < 0 || static_cast<int64_t>(s.prefix_len) + s.N + s.suffix_len != s.T) {
        // bad_sum is a format string supplied by the family, so it must take these arguments in
        // this order and with these types.
        log_msg(HARKWELL_LOG_ERROR, c.bad_sum, c.family, s.prefix_len, c.audio_name, s.N, s.suffix_len, s.T);
        return {};
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder: kv_cache not initialized", c.family);
        return {};
    }
    // Every prompt row needs its own place in the cache.
    if (kv.n_ctx < s.T) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", c.family, s.T, kv.n_ctx);
        return {};
    }
    PrefillGraph g = build_prefill(ctx, view, kv, s);
    if (g.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder: ggml_new_graph_custom failed", c.family);
        return {};
    }
    return g;
}

StepGraph checked_step(ggml_context * ctx, const GraphChecks & c, const DecoderView & view,
                       const causal_lm::KvCache & kv, int max_n_kv, bool use_flash) {
    if (max_n_kv <= 0 || ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", c.family, max_n_kv);
        return {};
    }
    if (kv.k == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s step: kv_cache not initialized", c.family);
        return {};
    }
    // The window may be smaller than the cache but not larger, since the step attends over
    // max_n_kv cache rows.
    if (kv.n_ctx < max_n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", c.family, max_n_kv, kv.n_ctx);
        return {};
    }
    StepGraph g = build_step(ctx, view, kv, max_n_kv, use_flash);
    if (g.graph == nullptr) log_msg(HARKWELL_LOG_ERROR, "%s step: ggml_new_graph_custom failed", c.family);
    return g;
}

// One test covers all arguments and one message reports them. The cache must have been made for
// exactly B sequences, and for at least T rows in each.
PrefillBatchedGraph checked_prefill_batched(ggml_context * ctx, const GraphChecks & c, const DecoderView & view,
                                            const causal_lm::KvCache & kv, const PrefillBatchedSpec & spec) {
    const int T = spec.T, audio_bound = spec.audio_bound, B = spec.B;
    const bool use_flash = spec.use_flash;
    if (ctx == nullptr || T <= 0 || audio_bound <= 0 || B <= 0 || !use_flash || kv.k == nullptr || kv.n_seq != B ||
        kv.n_ctx < T) {
        log_msg(HARKWELL_LOG_ERROR, "%s prefill(batched): invalid arg", c.family);
        return {};
    }
    PrefillBatchedGraph g = build_prefill_batched(ctx, view, kv, T, B, true);
    // The flag decides only whether the failure is logged here; the caller gets the null graph
    // either way.
    if (g.graph == nullptr && c.log_batched_failure)
        log_msg(HARKWELL_LOG_ERROR, "%s prefill(batched): ggml_new_graph_custom failed", c.family);
    return g;
}

StepBatchedGraph checked_step_batched(ggml_context * ctx, const GraphChecks & c, const DecoderView & view,
                                      const causal_lm::KvCache & kv, int max_n_kv, int B, bool use_flash) {
    // As for the batched prompt, n_seq must equal B, but here the cache has to hold the window
    // max_n_kv and not a prompt length.
    if (ctx == nullptr || max_n_kv <= 0 || B <= 0 || !use_flash || kv.k == nullptr || kv.n_seq != B ||
        kv.n_ctx < max_n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "%s step(batched): invalid arg", c.family);
        return {};
    }
    StepBatchedGraph g = build_step_batched(ctx, view, kv, max_n_kv, B, true);
    if (g.graph == nullptr && c.log_batched_failure)
        log_msg(HARKWELL_LOG_ERROR, "%s step(batched): ggml_new_graph_custom failed", c.family);
    return g;
}

// Fills a T by T mask in which row r may look at columns 0 to r. For T = 3 the open columns are 0,
// then 0 and 1, then 0 to 2. The values are added to attention scores, so 0 changes nothing and
// minus infinity leaves no weight after the softmax.
void fill_causal_mask(std::vector<ggml_fp16_t> & out, int T) {
    out.assign(static_cast<size_t>(T) * T, ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (int r = 0; r < T; ++r)
        for (int c = 0; c <= r; ++c) out[static_cast<size_t>(r) * T + c] = open;
}

// Writes the inputs of a prompt graph, whose tensors must already have been allocated. n_audio
// counts floats, not rows, so N rows of width H need H * N. Positions run from 0 to T - 1, so this
// suits a prompt that starts at the beginning of the sequence.
void upload_prompt(ggml_tensor * ids_in, ggml_tensor * audio_in, ggml_tensor * positions_in, ggml_tensor * mask_in,
                   const int32_t * ids, int T, const float * audio, size_t n_audio) {
    ggml_backend_tensor_set(ids_in, ids, 0, static_cast<size_t>(T) * sizeof(int32_t));
    if (audio_in != nullptr && n_audio > 0) ggml_backend_tensor_set(audio_in, audio, 0, n_audio * sizeof(float));
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(positions_in, positions.data(), 0, positions.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask;
    fill_causal_mask(mask, T);
    ggml_backend_tensor_set(mask_in, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

// The strict comparison keeps the first of equal maxima: 1, 3, 3 gives index 1. Null or empty
// input gives -1.
int32_t argmax(const float * values, int n) {
    if (values == nullptr || n < 1) return -1;
    int32_t best = 0;
    for (int i = 1; i < n; ++i)
        if (values[i] > values[best]) best = i;
    return best;
}

// HARKWELL_MAX_NEW_TOKENS=n (n > 0): no utterance writes more than n tokens, for benchmarks whose random weights
// never write the end token and must stop where real speech of their length would: reaching it ends the
// utterance as its end token would (not truncated, which would make callers split the audio and run again).
// Read at every utterance.
static int token_cap(int max_tokens) {
    const char * v = env::str("HARKWELL_MAX_NEW_TOKENS");
    if (v == nullptr) return max_tokens;
    char * end = nullptr;
    const long cap = std::strtol(v, &end, 10);
    // The whole value must be a number, and it can only lower the limit. With max_tokens 200, "50"
    // gives 50, while "50x", "0" and "500" leave 200. Comparing before the cast also ensures that
    // the value fits an int.
    return end != v && *end == '\0' && cap > 0 && cap < max_tokens ? static_cast<int>(cap) : max_tokens;
}

// Extends first, the token already chosen from the prompt, by feeding back the latest token until
// the end token, the token limit or the step budget is reached. The limit counts first, the budget
// counts steps: with max_tokens 3, a budget of 10 and no end token, two steps run and the result
// is marked truncated.
harkwell_status greedy_decode(int32_t first, int32_t start_position, int32_t eos_id, int max_tokens, int budget,
                              const StepFn & step, GreedyResult & out) {
    const int cap = token_cap(max_tokens);
    out.ids.assign(1, first);
    out.truncated = false;
    out.steps = 0;
    if (first == eos_id) return HARKWELL_OK;
    int32_t position = start_position;
    for (int j = 0;; ++j) {
        const bool capped = static_cast<int>(out.ids.size()) >= cap;
        if (capped || j == budget) {
            // False only when the environment's lower cap did the stopping. Reaching max_tokens
            // itself, or running out of budget below the cap, counts as truncated.
            out.truncated = !capped || cap == max_tokens;
            return HARKWELL_OK;
        }
        int32_t next = -1;
        // A failing step returns at once, and out keeps the tokens and the step count gathered so
        // far.
        if (harkwell_status s = step(out.ids.back(), position, j, next); s != HARKWELL_OK) return s;
        ++out.steps;
        out.ids.push_back(next);
        ++position;
        // Tested after the push, so the end token stays in ids, just as it does when first is the
        // end token.
        if (next == eos_id) return HARKWELL_OK;
    }
}

// The mask starts fully closed, with one entry per cache row in the window; the calls open it as
// the sequence grows.
StepRunner::StepRunner(ggml_backend_sched_t sched, const StepGraph & graph, StepClock * clock)
    : sched_(sched), graph_(graph), clock_(clock),
      mask_(static_cast<size_t>(graph.max_n_kv), ggml_fp32_to_fp16(-INFINITY)) {}

// Runs one token through the step graph and reads back the next one. Successive calls must move
// the position up by one, because after the first call only the current column is opened. A
// position outside the window is refused before any input is written.
harkwell_status StepRunner::operator()(int32_t token, int32_t position, int32_t & next) {
    if (position < 0 || position >= graph_.max_n_kv) return HARKWELL_ERR_INVALID_ARGUMENT;
    const int64_t t0 = clock_ != nullptr ? ggml_time_us() : 0;
    // The cache index input is 64-bit while the position input is 32-bit, so the same number is
    // needed in both widths.
    const int64_t row = position;
    ggml_backend_tensor_set(graph_.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(graph_.position, &position, 0, sizeof position);
    ggml_backend_tensor_set(graph_.kv_idx, &row, 0, sizeof row);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // The first call opens the prompt's columns as well as its own: starting at position 20 opens
    // 0 to 20, and the next call adds just 21.
    if (first_) {
        for (int c = 0; c <= position; ++c) mask_[static_cast<size_t>(c)] = open;
        first_ = false;
    } else {
        mask_[static_cast<size_t>(position)] = open;
    }
    ggml_backend_tensor_set(graph_.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
    const int64_t t1 = clock_ != nullptr ? ggml_time_us() : 0;
    if (graph_.one_thread) configure_sched_n_threads(sched_, 1);
    compute_status_ = ggml_backend_sched_graph_compute(sched_, graph_.graph);
    // Restored before the status is looked at, so a failed compute does not leave the scheduler at
    // one thread.
    if (graph_.one_thread) configure_sched_n_threads(sched_, graph_.threads);
    if (compute_status_ != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    const int64_t t2 = clock_ != nullptr ? ggml_time_us() : 0;
    ggml_backend_tensor_get(graph_.argmax, &next, 0, sizeof next);
    // Reached only after a successful step, so the three lists grow together and equal indexes
    // belong to the same step.
    if (clock_ != nullptr) {
        clock_->input_set.push_back(t1 - t0);
        clock_->compute.push_back(t2 - t1);
        clock_->argmax_get.push_back(ggml_time_us() - t2);
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::audio_llm
