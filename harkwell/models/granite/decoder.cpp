// Granite Speech decoder graphs: the core causal-LM layers with this decoder's four multipliers (input
// embedding scale, softmax scale, residual branch scale, logits divisor).
#include "core/audio_llm.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

using audio_llm::input;

audio_llm::DecoderView view_of(const GraniteModel & m) {
    const GraniteHParams & hp = m.hp;
    audio_llm::DecoderView v;
    v.token_embd = m.w.token_embd;
    v.output_norm = m.w.output_norm;
    v.output = m.w.output;
    v.layers = m.dec_views;
    v.params.n_heads = hp.dec.n_heads;
    v.params.n_kv_heads = hp.dec.n_kv_heads;
    v.params.head_dim = hp.dec.head_dim;
    v.params.n_ctx_orig = hp.dec.max_position_embeddings;
    v.params.rms_eps = hp.dec.rms_norm_eps;
    v.params.rope_theta = hp.dec.rope_theta;
    v.params.attn_scale = hp.dec_attention_multiplier;
    v.params.residual_scale = hp.dec_residual_multiplier;
    return v;
}

// Normed rows [D, n] -> logits [V, n] divided by logits_scaling.
ggml_tensor * head(ggml_context * ctx, const GraniteModel & m, const audio_llm::DecoderView & v, ggml_tensor * normed) {
    ggml_tensor * logits = audio_llm::head_logits(ctx, v, normed);
    return m.hp.dec_logits_scaling == 1.0f ? logits : ggml_scale(ctx, logits, 1.0f / m.hp.dec_logits_scaling);
}

}  // namespace

GranitePrefillIO build_prefill_graph(ggml_context * ctx, const GraniteModel & m, const causal_lm::KvCache & kv, int T,
                                     int n_audio, int prefix, int suffix, bool flash) {
    GranitePrefillIO io;
    if (ctx == nullptr || n_audio <= 0 || T <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T, n_audio);
        return io;
    }
    if (prefix < 0 || suffix < 0 || prefix + n_audio + suffix != T) {
        log_msg(HARKWELL_LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix, n_audio,
                suffix, T);
        return io;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "granite decoder: kv_cache not initialized");
        return io;
    }
    if (kv.n_ctx < T) {
        log_msg(HARKWELL_LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, kv.n_ctx);
        return io;
    }
    const audio_llm::DecoderView v = view_of(m);
    const int D = m.hp.dec.hidden_size, n_layers = m.hp.dec.n_layers;
    io.input_ids = input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    io.audio = input(ctx, GGML_TYPE_F32, D, n_audio, "dec.audio_features");
    io.positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    io.mask = input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    io.graph = audio_llm::new_graph(ctx, 16384);
    if (io.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "granite decoder: ggml_new_graph_custom failed");
        return GranitePrefillIO{};
    }
    io.token_emb = ggml_set_name(audio_llm::embed(ctx, v, io.input_ids), "dec.token_emb");  // [D, T]
    ggml_tensor * x = audio_llm::splice_audio(ctx, io.token_emb, io.audio, prefix, suffix);
    if (x == io.audio) x = ggml_cont(ctx, x);  // a prompt of audio alone: keep the input's own name
    io.injected = ggml_set_name(x, "dec.audio_injected");
    x = ggml_scale(ctx, x, m.hp.dec_embedding_multiplier);
    for (int il = 0; il < n_layers; ++il) {
        causal_lm::BlockOpts opts;
        opts.use_flash = flash;
        opts.last_only = il == n_layers - 1;
        x = causal_lm::block_prefill(ctx, io.graph, x, v.layers[il], v.params, kv, il, T, io.mask, io.positions, opts);
        if (il == 0) io.block_first = ggml_format_name(x, "dec.block.%d.out", il);
        else if (il == n_layers / 2) io.block_mid = ggml_format_name(x, "dec.block.%d.out", il);
        else if (il == n_layers - 1) io.block_last = ggml_format_name(x, "dec.block.%d.out", il);
    }
    io.normed = ggml_set_name(audio_llm::final_norm(ctx, v, x), "dec.out_before_head");  // [D, 1]
    ggml_tensor * logits = head(ctx, m, v, io.normed);
    io.logits = ggml_set_name(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw");
    io.logits_raw = io.logits;
    ggml_set_output(io.logits);
    ggml_build_forward_expand(io.graph, io.logits);
    for (ggml_tensor * t : {io.token_emb, io.injected, io.block_first, io.block_mid, io.block_last, io.normed}) {
        if (t == nullptr) continue;
        debug::mark_tensor_for_dump(t);
        ggml_build_forward_expand(io.graph, t);
    }
    io.T = T;
    io.n_audio = n_audio;
    io.prefix = prefix;
    io.suffix = suffix;
    return io;
}

GraniteStepIO build_step_graph(ggml_context * ctx, const GraniteModel & m, const causal_lm::KvCache & kv, int n_kv,
                               bool flash) {
    GraniteStepIO io;
    if (ctx == nullptr || n_kv <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", n_kv);
        return io;
    }
    if (kv.k == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "granite step: kv_cache not initialized");
        return io;
    }
    if (kv.n_ctx < n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, kv.n_ctx);
        return io;
    }
    const audio_llm::DecoderView v = view_of(m);
    io.input_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    io.position = input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    io.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    io.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, "step.mask");
    io.graph = audio_llm::new_graph(ctx, 8192);
    if (io.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "granite step: ggml_new_graph_custom failed");
        return GraniteStepIO{};
    }
    ggml_tensor * x = ggml_scale(ctx, audio_llm::embed(ctx, v, io.input_id), m.hp.dec_embedding_multiplier);
    for (int il = 0; il < m.hp.dec.n_layers; ++il)
        x = causal_lm::block_step(ctx, io.graph, x, v.layers[il], v.params, kv, il, n_kv, io.mask, io.position, io.kv_idx,
                                  flash);
    ggml_tensor * logits = head(ctx, m, v, audio_llm::final_norm(ctx, v, x));
    io.logits = ggml_set_name(ggml_reshape_1d(ctx, logits, logits->ne[0]), "step.logits");
    io.argmax = ggml_set_name(ggml_argmax(ctx, ggml_reshape_2d(ctx, io.logits, io.logits->ne[0], 1)), "step.argmax");
    ggml_set_output(io.logits);
    ggml_set_output(io.argmax);
    ggml_build_forward_expand(io.graph, io.argmax);
    ggml_build_forward_expand(io.graph, io.logits);
    io.n_kv = n_kv;
    return io;
}

GranitePrefillBatchedIO build_prefill_graph_batched(ggml_context * ctx, const GraniteModel & m,
                                                    const causal_lm::KvCache & kv, int T, int n_audio_max, int B,
                                                    bool flash) {
    GranitePrefillBatchedIO io;
    if (ctx == nullptr || T <= 0 || n_audio_max <= 0 || B <= 0 || !flash || kv.k == nullptr || kv.n_seq != B ||
        kv.n_ctx < T) {
        log_msg(HARKWELL_LOG_ERROR, "granite prefill(batched): invalid arg");
        return io;
    }
    const audio_llm::DecoderView v = view_of(m);
    const int64_t D = m.hp.dec.hidden_size, rows = static_cast<int64_t>(T) * B;
    io.ids = input(ctx, GGML_TYPE_I32, T, B, nullptr);
    io.audio = input(ctx, GGML_TYPE_F32, D, rows, nullptr);
    io.text_mul = input(ctx, GGML_TYPE_F32, 1, rows, nullptr);
    io.positions = input(ctx, GGML_TYPE_I32, T, 0, nullptr);
    io.mask = input(ctx, GGML_TYPE_F16, T, T, nullptr);
    io.kv_idx = input(ctx, GGML_TYPE_I64, T, B, nullptr);
    io.last = input(ctx, GGML_TYPE_I32, 1, B, nullptr);
    ggml_cgraph * gf = audio_llm::new_graph(ctx, 16384);
    if (gf == nullptr) return io;
    ggml_tensor * emb = audio_llm::embed(ctx, v, ggml_reshape_1d(ctx, io.ids, rows));  // [D, T*B]
    ggml_tensor * x = audio_llm::splice_audio_batched(ctx, emb, io.text_mul, io.audio);
    x = ggml_reshape_3d(ctx, ggml_scale(ctx, x, m.hp.dec_embedding_multiplier), D, T, B);
    for (int il = 0; il < m.hp.dec.n_layers; ++il) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, v.layers[il], v.params, kv, il, T, B, io.mask, io.positions,
                                             io.kv_idx, true);
        if (x == nullptr) return io;
    }
    ggml_tensor * last_rows = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, io.last), D, B);
    io.logits = head(ctx, m, v, audio_llm::final_norm(ctx, v, last_rows));  // [V, B]
    io.next = ggml_argmax(ctx, io.logits);
    ggml_set_output(io.next);
    ggml_build_forward_expand(gf, io.next);
    io.graph = gf;
    io.T = T;
    io.n_audio_max = n_audio_max;
    io.B = B;
    return io;
}

GraniteStepBatchedIO build_step_graph_batched(ggml_context * ctx, const GraniteModel & m, const causal_lm::KvCache & kv,
                                              int n_kv, int B, bool flash) {
    GraniteStepBatchedIO io;
    if (ctx == nullptr || n_kv <= 0 || B <= 0 || !flash || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "granite step(batched): invalid arg");
        return io;
    }
    const audio_llm::DecoderView v = view_of(m);
    io.ids = input(ctx, GGML_TYPE_I32, B, 0, nullptr);
    io.positions = input(ctx, GGML_TYPE_I32, B, 0, nullptr);
    io.kv_idx = input(ctx, GGML_TYPE_I64, 1, B, nullptr);
    io.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B);
    ggml_set_input(io.mask);
    ggml_cgraph * gf = audio_llm::new_graph(ctx, 8192);
    if (gf == nullptr) return io;
    ggml_tensor * x = ggml_scale(ctx, audio_llm::embed(ctx, v, io.ids), m.hp.dec_embedding_multiplier);  // [D, B]
    for (int il = 0; il < m.hp.dec.n_layers; ++il) {
        x = causal_lm::block_step_batched(ctx, gf, x, v.layers[il], v.params, kv, il, n_kv, B, io.mask, io.positions,
                                          io.kv_idx, true);
        if (x == nullptr) return io;
    }
    io.logits = head(ctx, m, v, audio_llm::final_norm(ctx, v, x));  // [V, B]
    io.next = ggml_argmax(ctx, io.logits);
    ggml_set_output(io.next);
    ggml_build_forward_expand(gf, io.next);
    io.graph = gf;
    io.n_kv = n_kv;
    io.B = B;
    return io;
}

}  // namespace harkwell::granite
