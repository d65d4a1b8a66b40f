// Granite Speech NAR graphs: the encoder over the shared Granite conformer blocks (captures taken after the CTC
// self-conditioning, in list order), the windowed cross-attention projector and the one-pass text model.
#include <cmath>
#include <cstdio>

#include "core/blocks/conformer.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "models/granite_nar/granite_nar.h"

namespace harkwell::granite_nar {

namespace {

using graph::input;

// Scales and shifts ggml_norm's result with the learned w and b, since ggml_norm itself only
// normalizes. It works along dimension 0, so each frame or query vector is normalized on its own.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// The query and window position tables may be loaded as F16 or BF16, while the tensors they are
// added to are F32. A tensor that is already F32 comes back as it is, with no extra graph node.
ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

// Chains the input projection and the conformer blocks, then joins the chosen block outputs into
// cat_out for the projector. The graph is created last, so the earlier failure returns hand back
// an io for which no graph was built.
GraniteNarEncoderIO build_encoder_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp,
                                        int T, bool /*flash: the same graph either way*/) {
    GraniteNarEncoderIO io;
    if (ctx == nullptr || T < 1) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar encoder: invalid arg (T=%d)", T);
        return io;
    }
    const int n = hp.enc_n_layers;
    const granite_conformer::EncGeometry geo = granite_conformer::make_inputs(ctx, hp, T, io);

    const bool dumping = debug::enabled();
    // Adds nodes only while dumping, so an ordinary run carries no extra copies.
    auto keep = [ctx, &io, dumping](ggml_tensor * t, const char * name) {
        if (dumping) io.dumps.push_back(conformer::named(ggml_cont(ctx, t), name));  // a copy: t keeps its name
    };
    // One slot per entry of layer_indices, not per block. Filling by position lets the list name
    // blocks in any order, or twice, and still sets the order of the concatenation.
    std::vector<ggml_tensor *> slots(hp.layer_indices.size(), nullptr);
    ggml_tensor * x = graph::linear(ctx, w.enc_in_w, io.mel_in, w.enc_in_b);  // [H, T]
    keep(x, "enc.input_linear.out");
    for (int b = 0; b < n; ++b) {
        granite_conformer::BlockTaps taps{};
        // Only block 0 gets taps, and only while dumping. Otherwise the entries stay null and the
        // loop below keeps nothing.
        x = granite_conformer::encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(b)], geo,
                                             b == 0 && dumping ? &taps : nullptr);
        if (x == nullptr) return GraniteNarEncoderIO{};
        if (b == 0) {
            const char * stages[] = {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
                                     "enc.block.0.post_ff2"};
            for (size_t i = 0; i < taps.size(); ++i)
                if (taps[i] != nullptr) keep(taps[i], stages[i]);
        }
        // With n = 16 this keeps blocks 0, 7, 8 and 15. The dump is taken before the
        // self-conditioning below, so block 7 shows its plain output, unlike a capture of the same
        // block.
        if (b == 0 || b == n / 2 - 1 || b == n / 2 || b == n - 1) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%d.out", b);
            keep(x, name);
        }
        // Self-conditioning: after the first half of the blocks (b = 7 for n = 16) the CTC class
        // probabilities are projected back to the hidden width and added to x, so the later blocks
        // see the character guess.
        if (b + 1 == n / 2) {
            io.ctc_logits = conformer::named(graph::linear(ctx, w.ctc_proj_w, x, w.ctc_proj_b), "enc.ctc_logits");
            ggml_set_output(io.ctc_logits);
            ggml_tensor * probs = ggml_soft_max(ctx, io.ctc_logits);  // [C, T]
            // Transposing gives [T, C], whose first T values are class 0 over time, taken here as
            // the blank. The inner ggml_cont must come before the view, because a transpose
            // changes only the strides and not the memory order.
            io.mid_blank_probs = conformer::named(
                ggml_cont(ctx, ggml_view_1d(ctx, ggml_cont(ctx, ggml_transpose(ctx, probs)), T, 0)), "enc.mid_blank_probs");
            ggml_set_output(io.mid_blank_probs);
            x = ggml_add(ctx, x, graph::linear(ctx, w.ctc_bypass_w, probs, w.ctc_bypass_b));
        }
        // Runs after the bypass add, so capturing the middle block includes the self-conditioning.
        // All slots are scanned because two entries can map to one block, as 1 and 0 both do.
        for (size_t p = 0; p < slots.size(); ++p)
            if (block_index(hp.layer_indices[p], n) == b) slots[p] = x;
    }
    // The BPE head is optional and reads the last block's output. Without its weight
    // ctc_bpe_logits is left unset, and the expansion loop below skips null outputs.
    if (w.ctc_bpe_w != nullptr) {
        io.ctc_bpe_logits = conformer::named(graph::linear(ctx, w.ctc_bpe_w, x, w.ctc_bpe_b), "enc.ctc_bpe_logits");
        ggml_set_output(io.ctc_bpe_logits);
    }
    ggml_tensor * cat = nullptr;
    for (size_t p = 0; p < slots.size(); ++p) {
        // An index that maps outside 0..n-1 matched no block in the loop, so its slot is still
        // null.
        if (slots[p] == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[p]);
            return GraniteNarEncoderIO{};
        }
        // Joins along the feature dimension: four captures of [1024, T] become [4096, T]. The
        // projector slices them apart again in the same order.
        cat = cat == nullptr ? slots[p] : ggml_concat(ctx, cat, slots[p], 0);
    }
    // Reached with an empty layer_indices, which gives no slot to join.
    if (cat == nullptr) return GraniteNarEncoderIO{};
    io.cat_out = conformer::named(ggml_cont(ctx, cat), "enc.cat_out");
    ggml_set_output(io.cat_out);
    io.graph = graph::new_graph(ctx, 16384, "granite_nar encoder: ggml_new_graph_custom failed");
    if (io.graph == nullptr) return io;
    for (ggml_tensor * t : {io.cat_out, io.ctc_logits, io.ctc_bpe_logits, io.mid_blank_probs})
        if (t != nullptr) ggml_build_forward_expand(io.graph, t);
    // Dump copies are side branches that no output depends on, so each must be expanded by itself
    // or it would not be computed.
    for (ggml_tensor * t : io.dumps) {
        debug::mark_tensor_for_dump(t);
        ggml_build_forward_expand(io.graph, t);
    }
    return io;
}

// Turns T encoder frames into Q audio embeddings per window of Bw frames. Each window is a
// separate batch entry, so its queries attend only to frames of that window.
GraniteNarProjectorIO build_projector_graph(ggml_context * ctx, const GraniteNarWeights & w,
                                            const GraniteNarHParams & hp, int T) {
    GraniteNarProjectorIO io;
    const int P = hp.prj_hidden, Np = hp.prj_n_heads;
    // Checked first because d = P / Np below would divide by zero, or drop features when the heads
    // do not split P evenly.
    if (Np <= 0 || P % Np != 0) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", P, Np);
        return io;
    }
    const int G = hp.prj_encoder_dim, Nl = hp.prj_num_encoder_layers, Bw = hp.prj_block_size, R = hp.prj_downsample_rate;
    if (ctx == nullptr || T < 1 || Bw < 1 || R < 1 || Bw % R != 0) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar projector: invalid arg (T=%d)", T);
        return io;
    }
    // With Bw = 15, R = 5 and T = 50: Q is 3, n_windows is 64 / 15 = 4, n_added is 60 - 50 = 10
    // and n_audio is 12.
    const int Q = Bw / R, d = P / Np;
    const float eps = hp.prj_layernorm_eps;
    io.n_windows = (T + Bw - 1) / Bw;
    io.n_added = io.n_windows * Bw - T;
    io.n_audio = Q * io.n_windows;
    io.enc_in = input(ctx, GGML_TYPE_F32, static_cast<int64_t>(G) * Nl, T, "proj.enc_in");
    ggml_tensor * normed = nullptr;
    // Each capture has its own layer norm, so the stacked input is cut at i * G floats, normalized
    // part by part and joined again. The ggml_cont packs a slice whose rows lie G * Nl floats
    // apart.
    for (int i = 0; i < Nl; ++i) {
        ggml_tensor * part = ggml_cont(ctx, ggml_view_2d(ctx, io.enc_in, G, T, io.enc_in->nb[1],
                                                         static_cast<size_t>(i) * G * sizeof(float)));
        part = norm(ctx, part, w.layer_norm_w[static_cast<size_t>(i)], w.layer_norm_b[static_cast<size_t>(i)], eps);
        normed = normed == nullptr ? part : ggml_concat(ctx, normed, part, 0);
    }
    ggml_tensor * x = ggml_gelu(ctx, graph::linear(ctx, w.layer_projector_w, normed, w.layer_projector_b));  // [P, T]
    // Fills the last window up to Bw frames. The caller must write this input before computing. It
    // joins after the projection and GELU, so the padding does not pick up the projector's bias.
    if (io.n_added > 0) {
        io.t_pad_zero = input(ctx, GGML_TYPE_F32, P, io.n_added, "proj.t_pad_zero");
        x = ggml_concat(ctx, x, io.t_pad_zero, 1);
    }
    ggml_tensor * w3 = ggml_reshape_3d(ctx, graph::contiguous(ctx, x), P, Bw, io.n_windows);  // [P, Bw, Nw]
    // Positions go into the keys and values only; the query means below are taken from w3 without
    // them.
    ggml_tensor * k0 = ggml_add(ctx, w3, as_f32(ctx, w.window_positions));
    // Mean of each run of R frames: [P, R, Q, Nw] -> [R, P, Q, Nw] -> mean over R.
    ggml_tensor * runs = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, w3, P, R, Q, io.n_windows), 1, 0, 2, 3));
    // ggml_mean leaves [1, P, Q, Nw], and the reshape drops the leading 1. For R = 5, query 0
    // starts as the mean of frames 0 to 4 of its window.
    ggml_tensor * q = ggml_reshape_3d(ctx, ggml_mean(ctx, runs), P, Q, io.n_windows);
    q = ggml_add(ctx, q, as_f32(ctx, w.query));  // [P, Q, Nw]
    transformer::AttnOpts opts;
    // Pre-norm blocks of cross-attention and feed-forward, each with a residual add. Only q
    // changes from block to block; the keys and values are projected from the same k0 each time.
    for (const GraniteNarProjBlock & b : w.proj_blocks) {
        ggml_tensor * h = norm(ctx, q, b.norm_attn_w, b.norm_attn_b, eps);
        ggml_tensor * qh = transformer::split_heads(ctx, graph::linear(ctx, b.q_w, h, b.q_b), d, Np);  // [d, Q, Np, Nw]
        ggml_tensor * kh = transformer::split_heads(ctx, graph::linear(ctx, b.k_w, k0, b.k_b), d, Np);
        ggml_tensor * vh = transformer::split_heads(ctx, graph::linear(ctx, b.v_w, k0, b.v_b), d, Np);
        ggml_tensor * a = transformer::attend(ctx, qh, kh, vh, nullptr, opts);  // [P, Q, Nw]
        q = ggml_add(ctx, q, graph::linear(ctx, b.out_w, a, b.out_b));
        h = norm(ctx, q, b.norm_ffn_w, b.norm_ffn_b, eps);
        q = ggml_add(ctx, q, graph::linear(ctx, b.fc2_w, ggml_silu(ctx, graph::linear(ctx, b.fc1_w, h, b.fc1_b)), b.fc2_b));
    }
    io.qformer_out = ggml_set_name(q, "proj.qformer.out");
    debug::mark_tensor_for_dump(io.qformer_out);
    ggml_tensor * y = graph::linear(ctx, w.out_linear_w, norm(ctx, q, w.out_norm_w, w.out_norm_b, eps), w.out_linear_b);
    // Flattens [dim, Q, Nw] to one row per audio embedding. Q is the inner dimension, so rows stay
    // in time order: window 0's queries first, then window 1's.
    io.out = ggml_set_name(ggml_reshape_2d(ctx, graph::contiguous(ctx, y), hp.prj_llm_dim, io.n_audio), "proj.out");
    ggml_set_output(io.out);
    io.graph = graph::new_graph(ctx, 4096, "granite_nar projector: ggml_new_graph_custom failed");
    if (io.graph == nullptr) return io;
    ggml_build_forward_expand(io.graph, io.out);
    ggml_build_forward_expand(io.graph, io.qformer_out);
    return io;
}

// Runs the audio embeddings followed by the text ids through the text model in a single pass, and
// returns logits for the text rows only. The caller fills audio_in, text_ids and positions, the
// last with n_audio + n_text entries.
GraniteNarForwardIO build_forward_graph(ggml_context * ctx, const GraniteNarModel & m, int n_audio, int n_text) {
    GraniteNarForwardIO io;
    if (ctx == nullptr || n_text <= 0 || n_audio <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return io;
    }
    const GraniteNarHParams & hp = m.hp;
    const int Ht = hp.text_hidden, N = n_audio + n_text;
    io.audio_in = input(ctx, GGML_TYPE_F32, Ht, n_audio, "dec.audio_in");
    io.text_ids = input(ctx, GGML_TYPE_I32, n_text, 1, "dec.text_ids");
    io.positions = input(ctx, GGML_TYPE_I32, N, 1, "dec.positions");
    // Created before the layers, unlike in the two builders above, because block_noncausal takes
    // the graph as an argument.
    io.graph = graph::new_graph(ctx, 16384, "granite_nar decoder: ggml_new_graph_custom failed");
    if (io.graph == nullptr) return GraniteNarForwardIO{};
    ggml_tensor * text = ggml_get_rows(ctx, m.w.token_embd, io.text_ids);  // [Ht, n_text]
    io.flat_embeds = ggml_set_name(ggml_concat(ctx, io.audio_in, text, 1), "dec.flat_embeds");
    // The multiplier applies to the audio rows as well as the text rows, so whatever fills
    // audio_in has to allow for it.
    ggml_tensor * x = ggml_scale(ctx, io.flat_embeds, hp.text_embedding_multiplier);
    causal_lm::BlockParams p;
    p.n_heads = hp.text_n_heads;
    p.n_kv_heads = hp.text_n_kv_heads;
    p.head_dim = hp.text_head_dim;
    p.n_ctx_orig = hp.text_max_pos;
    p.rms_eps = hp.text_rms_norm_eps;
    p.rope_theta = hp.text_rope_theta;
    p.attn_scale = hp.text_attention_multiplier;
    p.residual_scale = hp.text_residual_multiplier;
    const causal_lm::LayerInputs in{.T = N, .positions = io.positions, .use_flash = false};
    // dec_views is filled at the end of load_into; if it were empty, this loop would pass the
    // embeddings straight to the final norm.
    for (const causal_lm::BlockView & v : m.dec_views) x = causal_lm::block_noncausal(ctx, io.graph, x, v, p, in);
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.text_rms_norm_eps), m.w.output_norm);
    // Skips the audio rows: with n_audio = 12 and n_text = 8 it keeps rows 12 to 19. Cutting
    // before the vocabulary product avoids computing V logits for each audio row.
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, Ht, n_text, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]));
    // The embedding table doubles as the output matrix, so token ids and logit classes share one
    // numbering.
    ggml_tensor * logits = ggml_mul_mat(ctx, m.w.token_embd, x);  // [V, n_text]
    // Divides by the scaling, so 8 multiplies the logits by 0.125. A value of 1 would change
    // nothing and adds no node.
    if (hp.text_logits_scaling > 0.0f && hp.text_logits_scaling != 1.0f)
        logits = ggml_scale(ctx, logits, 1.0f / hp.text_logits_scaling);
    io.logits = ggml_set_name(logits, "dec.text_logits");
    ggml_set_output(io.logits);
    ggml_build_forward_expand(io.graph, io.logits);
    ggml_build_forward_expand(io.graph, io.flat_embeds);
    io.n_audio = n_audio;
    io.n_text = n_text;
    io.n_total = N;
    return io;
}

}  // namespace harkwell::granite_nar
