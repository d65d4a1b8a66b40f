// Moss decoder graphs over the shared causal-LM layers: the single-shot and chunked prefills with the audio
// rows injected at their placeholder positions, the one-token step, and the batched forms.
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

using graph::input;
using graph::marked;

}  // namespace

// Builds one graph that runs the whole prompt at once: ids are embedded, the audio rows are
// spliced over the placeholder rows, and the decoder layers turn the result into logits. Each
// failed check returns a graph whose pointers are all null, so a caller must test graph before it
// touches an input.
MossPrefillGraph build_prefill_graph(ggml_context * ctx, const MossModel & m, const causal_lm::KvCache & kv,
                                     int T, bool use_flash, bool last_only_allowed) {
    MossPrefillGraph g;
    if (ctx == nullptr || T <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "moss decoder: invalid T_prompt=%d", T);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return g;
    }
    // The cache must have room for every prompt row; T equal to n_ctx still passes.
    if (T > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T, kv.n_ctx);
        return g;
    }
    const audio_llm::DecoderView view = m.decoder_view();
    const int64_t H = m.hp.dec.hidden_size;
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    // dense and keep span all T prompt rows, not just the audio ones, so the caller fills both at
    // full prompt length: H floats and one keep value per row.
    ggml_tensor * dense = input(ctx, GGML_TYPE_F32, H, T, "dec.audio_dense");
    ggml_tensor * keep = input(ctx, GGML_TYPE_F32, 1, T, "dec.keep_mask");
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    // The mask is square because the rows of this graph attend only among themselves; no earlier
    // cache content takes part. With T = 100 it is [100, 100].
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    ggml_cgraph * gf = graph::new_graph(ctx, 16384, "moss decoder: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    ggml_tensor * emb = marked(audio_llm::embed(ctx, view, ids), "dec.token_emb");  // [H, T]
    ggml_tensor * injected = marked(audio_llm::splice_audio_batched(ctx, emb, keep, dense), "dec.audio_injected");
    const causal_lm::LayerInputs rows{
        .mask = mask, .positions = positions, .use_flash = use_flash, .last_only = last_only_allowed};
    // emb and injected are handed over beside the inputs as the tensors to keep for dumping. Null
    // logits are the failure signal of the layer builder.
    const audio_llm::PromptOut o = audio_llm::prompt_layers(ctx, gf, view, kv, injected, rows, {emb, injected});
    if (o.logits == nullptr) return {};
    // Only logits is known to be set here; the other three may be null and are then skipped.
    for (ggml_tensor * t : {o.first_block, o.last_block, o.normed, o.logits})
        if (t != nullptr) debug::mark_tensor_for_dump(t);
    // logits and logits_raw are the same tensor, so a change to one in the graph is a change to
    // both.
    return {.input_ids = ids, .audio_dense = dense, .keep = keep, .positions = positions, .mask = mask,
            .logits = o.logits, .token_emb = emb, .injected = injected, .first_block = o.first_block,
            .last_block = o.last_block, .normed = o.normed, .logits_raw = o.logits, .graph = gf, .T_prompt = T};
}

// Builds the graph for one piece of a longer prompt. Unlike the single-shot form, its rows also
// attend to cache cells written by earlier pieces, so the mask is max_n_kv wide and T high: 512
// rows against 2048 cells give [2048, 512].
MossPrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const MossModel & m,
                                                const causal_lm::KvCache & kv, int T, int max_n_kv, bool use_flash,
                                                bool want_logits) {
    MossPrefillChunkGraph g;
    // The chunk's own rows need cells inside the visible window too, which is why a window
    // narrower than T is refused.
    if (T <= 0 || ctx == nullptr || max_n_kv < T) {
        log_msg(HARKWELL_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T, max_n_kv);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return g;
    }
    if (max_n_kv > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", max_n_kv, kv.n_ctx);
        return g;
    }
    const audio_llm::DecoderView view = m.decoder_view();
    const int64_t H = m.hp.dec.hidden_size;
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, T, 0, "dec.chunk.input_ids");
    ggml_tensor * dense = input(ctx, GGML_TYPE_F32, H, T, "dec.chunk.audio_dense");
    ggml_tensor * keep = input(ctx, GGML_TYPE_F32, 1, T, "dec.chunk.keep_mask");
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.chunk.positions");
    // One I64 cache index per row of the chunk, kept apart from positions so that the two can be
    // set independently.
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, T, 0, "dec.chunk.kv_idx");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, max_n_kv, T, "dec.chunk.attn_mask");
    ggml_cgraph * gf = graph::new_graph(ctx, 16384, "moss decoder: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    ggml_tensor * x = audio_llm::splice_audio_batched(ctx, audio_llm::embed(ctx, view, ids), keep, dense);
    // A null result means failure whether or not logits were wanted.
    ggml_tensor * end =
        audio_llm::chunk_layers(ctx, gf, view, kv, x,
                                {.n_kv = max_n_kv, .mask = mask, .positions = positions, .kv_idx = kv_idx,
                                 .use_flash = use_flash},
                                want_logits);
    if (end == nullptr) return {};
    // Without want_logits the end tensor is not a logits tensor, so the field stays null and the
    // caller must not read it.
    return {.input_ids = ids, .audio_dense = dense, .keep = keep, .positions = positions, .kv_idx = kv_idx,
            .mask = mask, .logits = want_logits ? end : nullptr, .graph = gf, .T_chunk = T, .max_n_kv = max_n_kv};
}

// Builds the graph that feeds one token against n_kv cache cells and offers both argmax and full
// logits. The width is fixed at build time and returned in n_kv, so the caller's mask has to match
// it.
MossStepGraph build_step_graph(ggml_context * ctx, const MossModel & m, const causal_lm::KvCache & kv, int n_kv,
                               bool use_flash) {
    if (ctx == nullptr || n_kv <= 0 || kv.k == nullptr || n_kv > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", n_kv);
        return {};
    }
    const audio_llm::StepGraph s = audio_llm::build_step(ctx, m.decoder_view(), kv, n_kv, use_flash);
    if (s.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "moss step: ggml_new_graph_custom failed");
        return {};
    }
    debug::mark_tensor_for_dump(s.logits);
    // The fields are filled by position, in the order MossStepGraph declares them. Most are tensor
    // pointers, so reordering the struct would still compile and silently swap them.
    return MossStepGraph{s.input_id, s.position, s.kv_idx, s.mask, s.argmax, s.logits, s.graph, n_kv};
}

// Prefills B sequences of a common length T in one graph. This form exists only with flash
// attention, so a false use_flash is an error here rather than a slower path.
audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const MossModel & m,
                                                           const causal_lm::KvCache & kv, int T, int B,
                                                           bool use_flash) {
    if (T <= 0 || ctx == nullptr || B <= 0 || !use_flash) {
        log_msg(HARKWELL_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
        return {};
    }
    // The cache's sequence count must equal B exactly: one made for 4 sequences is refused for a
    // batch of 3.
    if (kv.k == nullptr || kv.n_seq != B || kv.n_ctx < T) {
        log_msg(HARKWELL_LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
        return {};
    }
    audio_llm::PrefillBatchedGraph g = audio_llm::build_prefill_batched(ctx, m.decoder_view(), kv, T, B, use_flash);
    // Naming touches the tensors of the graph, so it has to follow this null test.
    if (g.graph == nullptr) return {};
    audio_llm::name_tensors(g);
    return g;
}

// The batched counterpart of the one-token step: B sequences advance together over n_kv cells
// each. Arguments and cache fit are tested together, so one log message covers a bad width, a
// wrong sequence count and missing flash attention.
audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const MossModel & m,
                                                     const causal_lm::KvCache & kv, int n_kv, int B, bool use_flash) {
    if (ctx == nullptr || n_kv <= 0 || B <= 0 || !use_flash || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
        return {};
    }
    audio_llm::StepBatchedGraph g = audio_llm::build_step_batched(ctx, m.decoder_view(), kv, n_kv, B, use_flash);
    if (g.graph == nullptr) return {};
    audio_llm::name_tensors(g);
    return g;
}

}  // namespace harkwell::moss
