// Voxtral graphs: the windowed encoder with its projector, and the decoder's prefill, chunked prefill and step
// over the shared causal-LM layers.
#include "core/frame_stack.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/transformer.h"
#include "models/voxtral/voxtral.h"

namespace harkwell::voxtral {

namespace {

using audio_llm::input;
using audio_llm::last_row;
using audio_llm::marked;

constexpr audio_llm::GraphChecks k_checks{.family = "voxtral", .log_batched_failure = true};

// Stem, position embedding, blocks, final norm and projector over mel [M, N, W]. `each_block` sees every
// block output (null: none).
struct EncoderParts {
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * proj_out = nullptr;
};

template <class OnBlock>
EncoderParts encoder_body(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp, ggml_tensor * mel,
                          bool use_flash, OnBlock && on_block) {
    const transformer::ConvStemView stem{w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b};
    ggml_tensor * x = transformer::build_conv_stem(ctx, mel, stem);  // [d, N/2, W]
    x = ggml_add(ctx, x, w.pos_emb);
    transformer::EncoderBlockParams p;
    p.n_heads = hp.encoder_n_heads;
    p.head_dim = hp.encoder_head_dim;
    p.norm_eps = 1e-5f;
    p.activation = transformer::Activation::GeluErf;
    p.attn.use_flash = use_flash;
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = transformer::build_encoder_block(ctx, x, w.enc_blocks[i], p);
        if (x == nullptr) return {};
        on_block(static_cast<int>(i), x);
    }
    EncoderParts parts;
    parts.enc_out = transformer::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b, 1e-5f);  // [d, N/2, W]
    parts.proj_out = frame_stack::project(ctx, parts.enc_out, hp.projector_downsample_factor, w.proj_linear_1,
                                          w.proj_linear_2);  // [h, N/2/ds, W]
    return parts;
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                 int n_mel_frames, bool use_flash) {
    EncoderBuild g;
    if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return g;
    }
    if (n_mel_frames / 2 != hp.encoder_max_source_positions) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                n_mel_frames / 2, hp.encoder_max_source_positions, 2 * hp.encoder_max_source_positions);
        return g;
    }
    ggml_tensor * mel = input(ctx, GGML_TYPE_F32, hp.encoder_num_mel_bins, n_mel_frames, "enc.mel.in");
    std::vector<ggml_tensor *> blocks;
    const EncoderParts parts = encoder_body(ctx, w, hp, ggml_reshape_3d(ctx, mel, mel->ne[0], mel->ne[1], 1), use_flash,
                                            [&](int i, ggml_tensor * x) {
                                                ggml_format_name(x, "enc.block.%d.out", i);
                                                debug::mark_tensor_for_dump(x);
                                                blocks.push_back(x);
                                            });
    if (parts.proj_out == nullptr) return g;
    ggml_tensor * enc_out = marked(parts.enc_out, "enc.out");  // [d, N/2, 1]
    ggml_tensor * proj = marked(parts.proj_out, "proj.out");   // [h, N/2/ds, 1]
    ggml_set_output(proj);
    ggml_cgraph * gf = audio_llm::new_graph(ctx, 8192);
    if (gf == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(gf, proj);
    ggml_build_forward_expand(gf, enc_out);
    for (ggml_tensor * b : blocks) ggml_build_forward_expand(gf, b);
    g.input = mel;
    g.output = proj;
    g.enc_out = enc_out;
    g.proj_out = proj;
    g.blocks = std::move(blocks);
    g.graph = gf;
    return g;
}

EncoderBuildBatched build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                                int n_mel_frames, int n_windows, bool use_flash) {
    EncoderBuildBatched g;
    if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0 || n_windows <= 0 || !use_flash) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                n_mel_frames, n_windows, use_flash ? 1 : 0);
        return g;
    }
    if (n_mel_frames / 2 != hp.encoder_max_source_positions) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", n_mel_frames / 2,
                hp.encoder_max_source_positions);
        return g;
    }
    ggml_tensor * mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.encoder_num_mel_bins, n_mel_frames, n_windows);
    ggml_set_name(mel, "enc.mel.in.batched");
    ggml_set_input(mel);
    const EncoderParts parts = encoder_body(ctx, w, hp, mel, true, [](int, ggml_tensor *) {});
    if (parts.proj_out == nullptr) return g;
    ggml_tensor * proj = ggml_set_name(parts.proj_out, "proj.out.batched");
    ggml_set_output(proj);
    ggml_cgraph * gf = audio_llm::new_graph(ctx, 8192);
    if (gf == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(gf, proj);
    g.input = mel;
    g.output = proj;
    g.graph = gf;
    return g;
}

PrefillBuild build_prefill_graph(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv,
                                 int T, int A, int P, int S, bool use_flash, bool last_only) {
    PrefillBuild g;
    g.T = T;
    g.A = A;
    g.prefix = P;
    g.suffix = S;
    if (A <= 0 || T <= 0 || ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T, A);
        return g;
    }
    if (P < 0 || S < 0 || static_cast<int64_t>(P) + A + S != T) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", P, A, S, T);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    if (kv.n_ctx < T) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, kv.n_ctx);
        return g;
    }
    const audio_llm::DecoderView view = m.decoder_view();
    const int64_t h = m.hp.dec.hidden_size;
    const int L = m.hp.dec.n_layers;
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    ggml_tensor * audio = input(ctx, GGML_TYPE_F32, h, A, "dec.enc_out");
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    ggml_cgraph * gf = audio_llm::new_graph(ctx, 16384);
    if (gf == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor * emb = marked(audio_llm::embed(ctx, view, ids), "dec.token_emb");  // [h, T]
    // The placeholders' own embeddings are computed and dropped.
    ggml_tensor * x = audio_llm::splice_audio(ctx, emb, audio, P, S);  // [h, T]
    if (x == audio) x = ggml_cont(ctx, audio);  // its own node, so the name stays off the input
    ggml_tensor * injected = marked(x, "dec.audio_injected");
    for (int il = 0; il < L; ++il) {
        causal_lm::BlockOpts opts;
        opts.use_flash = use_flash;
        opts.last_only = last_only && il == L - 1;
        x = causal_lm::block_prefill(ctx, gf, x, view.layers[il], view.params, kv, il, T, mask, positions, opts);
        if (il == 0) g.block_first = x;
        if (il == L / 2) g.block_mid = x;
        if (il == L - 1) g.block_last = x;
    }
    audio_llm::mark_blocks(g.block_first, g.block_mid, g.block_last, L);
    ggml_tensor * normed = marked(audio_llm::final_norm(ctx, view, x), "dec.out_before_head");  // [h, T] or [h, 1]
    ggml_tensor * logits = audio_llm::head_logits(ctx, view, last_only ? normed : last_row(ctx, normed));
    logits = marked(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw");  // [V]
    ggml_set_output(logits);
    ggml_build_forward_expand(gf, logits);
    for (ggml_tensor * t : {emb, injected, g.block_first, g.block_mid, g.block_last, normed})
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.input_ids = ids;
    g.audio_in = audio;
    g.positions = positions;
    g.mask = mask;
    g.logits = logits;
    g.token_emb = emb;
    g.audio_injected = injected;
    g.out_before_head = normed;
    g.logits_raw = logits;
    g.graph = gf;
    return g;
}

PrefillChunkBuild build_prefill_chunk_graph(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv,
                                            int C, int K, int P, int A, int S, bool use_flash, bool last_chunk) {
    PrefillChunkBuild g;
    g.C = C;
    g.K = K;
    if (C <= 0 || ctx == nullptr || K < C) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", C, K);
        return g;
    }
    if (P < 0 || A < 0 || S < 0 || static_cast<int64_t>(P) + A + S != C) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", P, A, S, C);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    if (K > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", K, kv.n_ctx);
        return g;
    }
    const audio_llm::DecoderView view = m.decoder_view();
    const int64_t h = m.hp.dec.hidden_size;
    ggml_tensor * ids = P + S > 0 ? input(ctx, GGML_TYPE_I32, C, 0, "dec.chunk.input_ids") : nullptr;
    ggml_tensor * audio = A >= 1 ? input(ctx, GGML_TYPE_F32, h, A, "dec.chunk.enc_out") : nullptr;
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, C, 0, "dec.chunk.positions");
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, C, 0, "dec.chunk.kv_idx");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, K, C, "dec.chunk.attn_mask");
    ggml_cgraph * gf = audio_llm::new_graph(ctx, 16384);
    if (gf == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor * x = nullptr;
    if (ids != nullptr) {
        ggml_tensor * emb = audio_llm::embed(ctx, view, ids);  // [h, C]
        x = audio_llm::splice_audio(ctx, emb, audio, P, S);
        if (audio == nullptr) x = emb;
    } else {
        x = audio;  // only audio in this chunk
    }
    for (int il = 0; il < m.hp.dec.n_layers; ++il)
        x = causal_lm::block_step_n(ctx, gf, x, view.layers[il], view.params, kv, il, C, K, mask, positions, kv_idx,
                                    use_flash);
    if (last_chunk) {
        ggml_tensor * logits = audio_llm::head_logits(ctx, view, last_row(ctx, audio_llm::final_norm(ctx, view, x)));
        logits = marked(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw");
        ggml_set_output(logits);
        ggml_build_forward_expand(gf, logits);
        g.logits = logits;
    } else {
        ggml_build_forward_expand(gf, x);
    }
    g.input_ids = ids;
    g.audio_in = audio;
    g.positions = positions;
    g.kv_idx = kv_idx;
    g.mask = mask;
    g.graph = gf;
    return g;
}

StepBuild build_step_graph(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv, int max_n_kv,
                           bool use_flash) {
    return audio_llm::checked_step(ctx, k_checks, m.decoder_view(), kv, max_n_kv, use_flash);
}

PrefillBuildBatched build_prefill_graph_batched(ggml_context * ctx, const VoxtralModel & m,
                                                const causal_lm::KvCache & kv, int T, int A, int B, bool use_flash) {
    return audio_llm::checked_prefill_batched(ctx, k_checks, m.decoder_view(), kv, T, A, B, use_flash);
}

StepBuildBatched build_step_graph_batched(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv,
                                          int max_n_kv, int B, bool use_flash) {
    return audio_llm::checked_step_batched(ctx, k_checks, m.decoder_view(), kv, max_n_kv, B, use_flash);
}

}  // namespace harkwell::voxtral
