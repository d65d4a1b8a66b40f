// Voxtral graphs: the windowed encoder with its projector, and the decoder's prefill, chunked prefill and step
// over the shared causal-LM layers.
#include "core/frontends/frame_stack.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "models/voxtral/voxtral.h"

namespace harkwell::voxtral {

namespace {

using graph::input;
using graph::last_row;
using graph::marked;

// Shared by the plain and batched prefill and step builders below; the chunk builder makes its own
// checks instead. The `bad_sum` format consumes a string, an int, a string and three more ints, so
// its placeholders must stay in step with the code that prints it.
constexpr audio_llm::GraphChecks k_checks{.family = "voxtral",
                                          .audio_name = "T_enc",
                                          .min_audio = 1,
                                          .log_batched_failure = true,
                                          .bad_sum = "%s decoder: prefix(%d)+%s(%d)+suffix(%d) != T_prompt(%d)"};

// Stem, position embedding, blocks, final norm and projector over mel [M, N, W]. `each_block` sees every
// block output (null: none).
struct EncoderParts {
    // Both pointers stay null when a block fails to build, and callers test `proj_out` to detect
    // that.
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * proj_out = nullptr;
};

// `on_block` runs right after each block is built, before the next one consumes it, so the
// single-window builder can name and collect outputs while the batched one passes an empty lambda.
template <class OnBlock>
EncoderParts encoder_body(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp, ggml_tensor * mel,
                          bool use_flash, OnBlock && on_block) {
    const transformer::ConvStemView stem{w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b};
    // The stem halves the time axis: 3000 mel frames leave 1500 positions.
    ggml_tensor * x = transformer::build_conv_stem(ctx, mel, stem);  // [d, N/2, W]
    // ggml broadcasts the second operand, so one position table serves all W windows. Its length
    // is fixed, which is why both callers insist on an exact frame count first.
    x = ggml_add(ctx, x, w.pos_emb);
    transformer::EncoderBlockParams p;
    p.n_heads = hp.encoder_n_heads;
    p.head_dim = hp.encoder_head_dim;
    p.norm_eps = 1e-5f;
    // Fixed here rather than read from `hp`; the hparams reader refuses any encoder activation
    // other than "gelu", so the two must change together.
    p.activation = transformer::Activation::GeluErf;
    p.attn.use_flash = use_flash;
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = transformer::build_encoder_block(ctx, x, w.enc_blocks[i], p);
        if (x == nullptr) return {};
        on_block(static_cast<int>(i), x);
    }
    EncoderParts parts;
    parts.enc_out = transformer::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b, 1e-5f);  // [d, N/2, W]
    // Groups of `projector_downsample_factor` consecutive frames become one projector input. With
    // d = 1280, factor 4 and 1500 positions, that gives 375 rows of 5120 values before the linear
    // layers.
    parts.proj_out = frame_stack::project(ctx, parts.enc_out, hp.projector_downsample_factor, w.proj_linear_1,
                                          w.proj_linear_2);  // [h, N/2/ds, W]
    return parts;
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                 int n_mel_frames, bool use_flash) {
    EncoderBuild g;
    // An odd count could not be halved evenly by the stem, so it is refused along with zero and
    // negative counts.
    if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return g;
    }
    // This is an equality, not an upper limit: with 1500 source positions only 3000 frames pass,
    // and shorter audio has to be padded before it gets here.
    if (n_mel_frames / 2 != hp.encoder_max_source_positions) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                n_mel_frames / 2, hp.encoder_max_source_positions, 2 * hp.encoder_max_source_positions);
        return g;
    }
    ggml_tensor * mel = input(ctx, GGML_TYPE_F32, hp.encoder_num_mel_bins, n_mel_frames, "enc.mel.in");
    std::vector<ggml_tensor *> blocks;
    // The body expects a window axis, so the 2D input is viewed as a batch of one. `g.input` still
    // refers to the 2D tensor, which is the one to fill.
    const EncoderParts parts = encoder_body(ctx, w, hp, ggml_reshape_3d(ctx, mel, mel->ne[0], mel->ne[1], 1), use_flash,
                                            [&](int i, ggml_tensor * x) {
                                                ggml_format_name(x, "enc.block.%d.out", i);
                                                debug::mark_tensor_for_dump(x);
                                                blocks.push_back(x);
                                            });
    if (parts.proj_out == nullptr) return g;
    ggml_tensor * enc_out = marked(parts.enc_out, "enc.out");  // [d, N/2, 1]
    ggml_tensor * proj = marked(parts.proj_out, "proj.out");   // [h, N/2/ds, 1]
    // The output flag keeps ggml's allocator from reusing this buffer for later nodes, so the
    // result can be read after the run.
    ggml_set_output(proj);
    ggml_cgraph * gf = graph::new_graph(ctx, 8192, "voxtral encoder: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    ggml_build_forward_expand(gf, proj);
    ggml_build_forward_expand(gf, enc_out);
    // Each block output already feeds the projector, so expanding it again adds no computation.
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
    // Windows are batched only with flash attention; a request without it is an error, not a
    // fallback, which is why the body below is passed a literal `true`.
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
    // No per-block outputs are kept here, and `enc_out` is not handed back either, so a caller
    // needing intermediates must use the single-window builder.
    const EncoderParts parts = encoder_body(ctx, w, hp, mel, true, [](int, ggml_tensor *) {});
    if (parts.proj_out == nullptr) return g;
    ggml_tensor * proj = ggml_set_name(parts.proj_out, "proj.out.batched");
    ggml_set_output(proj);
    ggml_cgraph * gf = graph::new_graph(ctx, 8192, "voxtral encoder(batched): ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    ggml_build_forward_expand(gf, proj);
    g.input = mel;
    g.output = proj;
    g.graph = gf;
    return g;
}

PrefillBuild build_prefill_graph(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv,
                                 const audio_llm::PrefillSpec & spec) {
    audio_llm::PrefillGraph g = audio_llm::checked_prefill(ctx, k_checks, m.decoder_view(), kv, spec);
    if (g.graph == nullptr) return {};
    ggml_set_name(g.audio_in, "dec.enc_out");
    ggml_set_name(g.with_audio, "dec.audio_injected");
    // Some of these tensors may be absent from a built graph, hence the null test before marking.
    for (ggml_tensor * t : {g.token_emb, g.with_audio, g.first_block, g.mid_block, g.last_block, g.normed, g.logits})
        if (t != nullptr) debug::mark_tensor_for_dump(t);
    return g;
}

PrefillChunkBuild build_prefill_chunk_graph(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv,
                                            const PrefillChunk & chunk) {
    const int C = chunk.T_chunk, K = chunk.max_n_kv, P = chunk.n_prefix, A = chunk.n_audio, S = chunk.n_suffix;
    const bool use_flash = chunk.use_flash, last_chunk = chunk.last_chunk;
    PrefillChunkBuild g;
    // Set before the checks, so a refused chunk also carries these sizes; they do not show that a
    // graph was built.
    g.C = C;
    g.K = K;
    // The mask is K wide with one row per chunk token, so K must at least cover the chunk itself:
    // 256 tokens against a K of 128 is refused.
    if (C <= 0 || ctx == nullptr || K < C) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", C, K);
        return g;
    }
    // The first term is widened so that three large counts cannot overflow. For C = 128, a split
    // of 4 + 100 + 24 passes.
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
    // The ids span all C rows, not just P + S, so rows under the audio need ids too, even though
    // the audio is spliced over them. Since C is positive and the segments add up to it, ids and
    // audio are never both null.
    ggml_tensor * ids = P + S > 0 ? input(ctx, GGML_TYPE_I32, C, 0, "dec.chunk.input_ids") : nullptr;
    ggml_tensor * audio = A >= 1 ? input(ctx, GGML_TYPE_F32, h, A, "dec.chunk.enc_out") : nullptr;
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, C, 0, "dec.chunk.positions");
    // Positions and cache rows are inputs, so where a chunk lands is data written per run, not
    // something built into the graph.
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, C, 0, "dec.chunk.kv_idx");
    // Whoever fills this must write half floats, K values for each of the C rows.
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, K, C, "dec.chunk.attn_mask");
    ggml_cgraph * gf = graph::new_graph(ctx, 16384, "voxtral decoder: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    // [h, C]; a chunk of audio alone has no ids
    ggml_tensor * x = ids != nullptr ? audio_llm::splice_audio(ctx, audio_llm::embed(ctx, view, ids), audio, P, S) : audio;
    const causal_lm::LayerInputs rows{
        .n_kv = K, .mask = mask, .positions = positions, .kv_idx = kv_idx, .use_flash = use_flash};
    // Only the last chunk yields logits. For earlier ones `end` merely shows that the layers were
    // built, and the result has null logits with a valid graph, so test `graph` for success.
    ggml_tensor * end = audio_llm::chunk_layers(ctx, gf, view, kv, x, rows, last_chunk);
    if (end == nullptr) return g;
    return {.input_ids = ids, .audio_in = audio, .positions = positions, .kv_idx = kv_idx, .mask = mask,
            .logits = last_chunk ? end : nullptr, .graph = gf, .C = C, .K = K};
}

StepBuild build_step_graph(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv, int max_n_kv,
                           bool use_flash) {
    // Goes through the same `k_checks` as prefill, so both report errors under the same family
    // name.
    return audio_llm::checked_step(ctx, k_checks, m.decoder_view(), kv, max_n_kv, use_flash);
}

PrefillBuildBatched build_prefill_graph_batched(ggml_context * ctx, const VoxtralModel & m,
                                                const causal_lm::KvCache & kv, int T, int A, int B, bool use_flash) {
    // The audio count is passed as a bound here, whereas the chunk builder requires its segments
    // to add up exactly.
    return audio_llm::checked_prefill_batched(ctx, k_checks, m.decoder_view(), kv,
                                              {.T = T, .audio_bound = A, .B = B, .use_flash = use_flash});
}

StepBuildBatched build_step_graph_batched(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv,
                                          int max_n_kv, int B, bool use_flash) {
    // `max_n_kv` and the batch size are handed on unchecked; validation happens in the shared
    // helper.
    return audio_llm::checked_step_batched(ctx, k_checks, m.decoder_view(), kv, max_n_kv, B, use_flash);
}

}  // namespace harkwell::voxtral
