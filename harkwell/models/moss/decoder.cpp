// Moss decoder graphs over the shared causal-LM layers: the single-shot and chunked prefills with the audio
// rows injected at their placeholder positions, the one-token step, and the batched forms.
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

using audio_llm::input;

ggml_tensor * marked(ggml_tensor * t) {
    debug::mark_tensor_for_dump(t);
    return t;
}

}  // namespace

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
    if (T > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T, kv.n_ctx);
        return g;
    }
    const audio_llm::DecoderView view = m.decoder_view();
    const int64_t H = m.hp.dec.hidden_size;
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    ggml_tensor * dense = input(ctx, GGML_TYPE_F32, H, T, "dec.audio_dense");
    ggml_tensor * keep = input(ctx, GGML_TYPE_F32, 1, T, "dec.keep_mask");
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    ggml_cgraph * gf = audio_llm::new_graph(ctx, 16384);
    if (gf == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor * emb = marked(ggml_set_name(audio_llm::embed(ctx, view, ids), "dec.token_emb"));  // [H, T]
    ggml_tensor * x = audio_llm::splice_audio_batched(ctx, emb, keep, dense);
    ggml_tensor * injected = marked(ggml_set_name(x, "dec.audio_injected"));
    const int n_layers = static_cast<int>(view.layers.size());
    for (int il = 0; il < n_layers; ++il) {
        causal_lm::BlockOpts opts;
        opts.use_flash = use_flash;
        opts.last_only = il == n_layers - 1 && last_only_allowed;
        x = causal_lm::block_prefill(ctx, gf, x, view.layers[static_cast<size_t>(il)], view.params, kv, il, T, mask,
                                     positions, opts);
        if (x == nullptr) return {};
        if (il == 0) g.first_block = marked(ggml_set_name(x, "dec.block.0.out"));
        if (il == n_layers - 1 && il > 0) g.last_block = marked(ggml_format_name(x, "dec.block.%d.out", il));
    }
    ggml_tensor * o = marked(ggml_set_name(audio_llm::final_norm(ctx, view, x), "dec.out_before_head"));
    ggml_tensor * logits = audio_llm::head_logits(ctx, view, last_only_allowed ? o : audio_llm::last_row(ctx, o));
    logits = marked(ggml_set_name(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw"));
    ggml_set_output(logits);
    ggml_build_forward_expand(gf, logits);
    for (ggml_tensor * t : {emb, injected, g.first_block, g.last_block, o})
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.input_ids = ids;
    g.audio_dense = dense;
    g.keep = keep;
    g.positions = positions;
    g.mask = mask;
    g.logits = g.logits_raw = logits;
    g.token_emb = emb;
    g.injected = injected;
    g.normed = o;
    g.graph = gf;
    g.T_prompt = T;
    return g;
}

MossPrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const MossModel & m,
                                                const causal_lm::KvCache & kv, int T, int max_n_kv, bool use_flash,
                                                bool want_logits) {
    MossPrefillChunkGraph g;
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
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, T, 0, "dec.chunk.kv_idx");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, max_n_kv, T, "dec.chunk.attn_mask");
    ggml_cgraph * gf = audio_llm::new_graph(ctx, 16384);
    if (gf == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor * x = audio_llm::splice_audio_batched(ctx, audio_llm::embed(ctx, view, ids), keep, dense);
    for (int il = 0; il < static_cast<int>(view.layers.size()); ++il) {
        x = causal_lm::block_step_n(ctx, gf, x, view.layers[static_cast<size_t>(il)], view.params, kv, il, T, max_n_kv,
                                    mask, positions, kv_idx, use_flash);
        if (x == nullptr) return {};
    }
    if (want_logits) {
        ggml_tensor * logits = audio_llm::head_logits(ctx, view, audio_llm::last_row(ctx, audio_llm::final_norm(ctx, view, x)));
        logits = marked(ggml_set_name(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw"));
        ggml_set_output(logits);
        ggml_build_forward_expand(gf, logits);
        g.logits = logits;
    } else {
        ggml_build_forward_expand(gf, x);
    }
    g.input_ids = ids;
    g.audio_dense = dense;
    g.keep = keep;
    g.positions = positions;
    g.kv_idx = kv_idx;
    g.mask = mask;
    g.graph = gf;
    g.T_chunk = T;
    g.max_n_kv = max_n_kv;
    return g;
}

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
    return MossStepGraph{s.input_id, s.position, s.kv_idx, s.mask, s.argmax, s.logits, s.graph, n_kv};
}

audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const MossModel & m,
                                                           const causal_lm::KvCache & kv, int T, int B,
                                                           bool use_flash) {
    if (T <= 0 || ctx == nullptr || B <= 0 || !use_flash) {
        log_msg(HARKWELL_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
        return {};
    }
    if (kv.k == nullptr || kv.n_seq != B || kv.n_ctx < T) {
        log_msg(HARKWELL_LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
        return {};
    }
    audio_llm::PrefillBatchedGraph g = audio_llm::build_prefill_batched(ctx, m.decoder_view(), kv, T, B, use_flash);
    if (g.graph == nullptr) return {};
    ggml_set_name(g.ids, "prefill.input_ids");
    ggml_set_name(g.added, "prefill.audio_dense");
    ggml_set_name(g.keep, "prefill.keep_mask");
    ggml_set_name(g.positions, "prefill.positions");
    ggml_set_name(g.mask, "prefill.mask");
    ggml_set_name(g.kv_idx, "prefill.kv_idx");
    ggml_set_name(g.last_rows, "prefill.last_idx");
    ggml_set_name(g.logits, "prefill.logits");
    ggml_set_name(g.argmax, "prefill.argmax");
    return g;
}

audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const MossModel & m,
                                                     const causal_lm::KvCache & kv, int n_kv, int B, bool use_flash) {
    if (ctx == nullptr || n_kv <= 0 || B <= 0 || !use_flash || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
        return {};
    }
    audio_llm::StepBatchedGraph g = audio_llm::build_step_batched(ctx, m.decoder_view(), kv, n_kv, B, use_flash);
    if (g.graph == nullptr) return {};
    ggml_set_name(g.tokens, "step.input_ids");
    ggml_set_name(g.positions, "step.position");
    ggml_set_name(g.kv_idx, "step.kv_idx");
    ggml_set_name(g.mask, "step.mask");
    ggml_set_name(g.logits, "step.logits");
    ggml_set_name(g.argmax, "step.argmax");
    return g;
}

}  // namespace harkwell::moss
