// Whisper's encoder, cache-free decoder, cross-attention cache fill and decoder-with-cache graphs, assembled
// from the core's transformer pieces and encoder-decoder cache.
#include "models/whisper/graphs.h"

#include <algorithm>
#include <cstdio>

#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"

namespace harkwell::whisper {

using graph::input;
using graph::linear;

namespace {

// Added to the variance in each layer norm here. The encoder and both decoder forms share it, so
// their results stay comparable.
constexpr float kNormEps = 1e-5f;
// Node capacity of the encoder and decoder graphs. ggml can't grow a graph, so a deeper model or
// more operations per layer must still fit.
constexpr int kGraphNodes = 8192;

// Returns its argument so that it can wrap an expression, and lets null through for steps that
// produced nothing.
ggml_tensor * named(ggml_tensor * t, const char * name) {
    if (t != nullptr) ggml_set_name(t, name);
    return t;
}

// Puts the layer number into the name. A result longer than ggml's name limit is cut off by
// snprintf, not written past the buffer.
ggml_tensor * named_layer(ggml_tensor * t, const char * format, int layer) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, format, layer);
    return named(t, name);
}

// The first n rows of a [D, rows] table, as a view (never the weight itself, whose name must not change).
ggml_tensor * first_rows(ggml_context * ctx, ggml_tensor * table, int64_t n) {
    // Shares the table's memory and starts at row 0, so n must not exceed its rows. The callers
    // ensure this by checking their length against the maximum positions first.
    return ggml_view_2d(ctx, table, table->ne[0], n, table->nb[1], 0);
}

// One attention of the cache-free decoder: its pre-norm and projections, and what it attends.
struct DecoderAttn {
    ggml_tensor * norm_w = nullptr;
    ggml_tensor * norm_b = nullptr;
    // A reference into the decoder block, not a copy, so the block must outlive this struct. The
    // decoder builds one for each call and drops it right after.
    const encdec::AttnProj & p;
    ggml_tensor * source = nullptr;  // null: the normed x itself
    ggml_tensor * mask = nullptr;    // [Lk, Lq] or null
};

// Pre-norm attention of x over the source with freshly projected keys and values: the cache-free decoder's
// self- and cross-attention, residual added. x [D, Lq].
ggml_tensor * mha_decoder(ggml_context * ctx, ggml_tensor * x, const DecoderAttn & at, int64_t H, bool flash) {
    const encdec::AttnProj & p = at.p;
    ggml_tensor * source = at.source;
    ggml_tensor * mask = at.mask;
    ggml_tensor * h = transformer::layer_norm(ctx, x, at.norm_w, at.norm_b, kNormEps);
    // Self-attention takes keys and values from the normed x, the same tensor as the queries. A
    // given source, the encoder output, is used as it is, because the encoder has already applied
    // its final norm.
    if (source == nullptr) source = h;
    // The width per head, such as 384 / 6 = 64. H must divide D, or the split into heads wouldn't
    // cover the row.
    const int64_t D = h->ne[0], hd = D / H;
    ggml_tensor * q = transformer::split_heads(ctx, linear(ctx, p.q_w, h, p.q_b), hd, H);  // [hd, Lq, H, 1]
    ggml_tensor * k = transformer::split_heads(ctx, linear(ctx, p.k_w, source, p.k_b), hd, H);
    ggml_tensor * v = transformer::split_heads(ctx, linear(ctx, p.v_w, source, p.v_b), hd, H);
    ggml_tensor * a = transformer::attend(ctx, q, k, v, mask, {flash, 0});  // [D, Lq, 1]
    // The reshape drops the trailing dimension of 1 so the output projection sees [D, Lq]. The
    // residual adds the x from before the norm, as pre-norm blocks require.
    return ggml_add(ctx, x, linear(ctx, p.out_w, ggml_reshape_2d(ctx, a, D, a->ne[1]), p.out_b));
}

// Final norm, then a product with the token embedding, which doubles as the output matrix: [D,
// vocab] against [D, n] gives one score per vocabulary entry and position. The normed state is
// handed out through normed when the caller wants it.
ggml_tensor * head(ggml_context * ctx, const WhisperWeights & w, ggml_tensor * x, ggml_tensor ** normed) {
    ggml_tensor * h = transformer::layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b, kNormEps);
    if (normed != nullptr) *normed = h;
    return linear(ctx, w.token_embd, h);  // [vocab, n]
}

// How many rows cross-attention must span: the padded count if the cache has one, otherwise the
// encoder length itself. build_decoder_graph_kv masks the difference.
int64_t cross_rows(const WhisperKvCache & kv, int T_enc) { return kv.n_enc_padded >= 1 ? kv.n_enc_padded : T_enc; }

}  // namespace

// Sets what stays the same across decoder steps. The cache position, cache length and masks are
// left for the caller. The activation must be the erf form of GELU to agree with the cache-free
// decoder.
encdec::PrenormArgs layer_args(ggml_cgraph * graph, const WhisperHParams & hp, bool flash) {
    encdec::PrenormArgs a;
    a.graph = graph;
    a.n_heads = hp.decoder_n_heads;
    a.opts = {flash, 0};
    a.ffn_act = graph::Act::gelu_erf;
    return a;
}

// Allocates a tensor that holds an encoder result outside any graph's memory, so later graphs can
// read it. Whatever out held before is freed first, so tensors made from it must no longer be in
// use.
bool enc_out_init(WhisperEncOut & out, ggml_backend_t backend, int n_state, int n_frames) {
    out.free();
    // Room for the metadata of a single tensor and a little spare; the values live in the backend
    // buffer.
    out.ctx = graph::new_context(ggml_tensor_overhead() + 256);
    if (out.ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = named(ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, n_state, n_frames), "enc_out");
    // A null backend gives a null buffer and so takes the same failure path as a failed
    // allocation, which frees the context again.
    out.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(out.ctx, backend) : nullptr;
    if (out.buffer == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        out.free();
        return false;
    }
    // Set only on success, so these sizes describe a tensor that has memory.
    out.n_state = n_state;
    out.n_frames = n_frames;
    return true;
}

// Makes the cache for a single sequence. An encoder length of 1500 takes 1536 cross rows, and the
// 36 unused ones have to be hidden by the cross mask at decode time.
bool kv_cache_init(WhisperKvCache & kv, ggml_backend_t backend, int n_ctx, int n_enc, int D, int L, ggml_type type) {
    // Cross rows rounded up to 256 frames: windows of nearby encoder lengths share one layout.
    return encdec::kv_init(kv, backend, {n_ctx, n_enc, D, L, 1, 256, type}, k_default_variant);
}

bool kv_cache_init_batched(WhisperKvCache & kv, ggml_backend_t backend, int n_ctx, int n_enc, int D, int L, int B,
                           ggml_type type) {
    // One sequence or fewer takes the unbatched path and its 256-row rounding. A real batch passes
    // 1 instead, which means no rounding, so the two layouts can differ for the same n_enc.
    if (B <= 1) return kv_cache_init(kv, backend, n_ctx, n_enc, D, L, type);
    return encdec::kv_init(kv, backend, {n_ctx, n_enc, D, L, B, 1, type}, k_default_variant);
}

// Builds the graph for one mel window without computing it. The checks and a failed block return
// before a graph is assigned, so callers must look at g.graph before using the rest.
WhisperEncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int n_mel_frames, bool flash) {
    WhisperEncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return g;
    }
    if (n_mel_frames % 2 != 0) {
        log_msg(HARKWELL_LOG_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                n_mel_frames);
        return g;
    }
    const int T_enc = n_mel_frames / 2;
    // The second convolution halves the frames, so 3000 give 1500. More than max_source_positions
    // would make the view of the position table run past its last row.
    if (T_enc > hp.max_source_positions) {
        log_msg(HARKWELL_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
                hp.max_source_positions);
        return g;
    }
    const int64_t D = hp.encoder_d_model;
    g.input = input(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames, "enc.mel.in");
    debug::mark_tensor_for_dump(g.input);
    g.mel_in = g.input;

    // The first convolution's output is only made (as a copy) while dumping.
    ggml_tensor * x = transformer::build_conv_stem(ctx, g.input, w.stem, debug::enabled() ? &g.conv1_out : nullptr);
    // The first convolution has stride 1 and keeps the frame count, unlike the second, whose
    // output is reshaped to T_enc below.
    if (g.conv1_out != nullptr) g.conv1_out = named(ggml_reshape_2d(ctx, g.conv1_out, D, n_mel_frames), "enc.conv1.out");
    g.conv2_out = named(ggml_reshape_2d(ctx, x, D, T_enc), "enc.conv2.out");
    g.pos_emb = named(first_rows(ctx, w.enc_pos_emb, T_enc), "enc.pos_emb");
    x = g.embed_out = named(ggml_add(ctx, g.conv2_out, g.pos_emb), "enc.embed.out");
    // Kept after the compute for the dumps (a no-op unless dumping).
    for (ggml_tensor * t : {g.conv1_out, g.conv2_out, g.pos_emb, g.embed_out}) debug::mark_tensor_for_dump(t);

    transformer::EncoderBlockParams params;
    params.n_heads = hp.encoder_n_heads;
    params.norm_eps = kNormEps;
    params.activation = transformer::Activation::GeluErf;
    params.attn = {flash, 0};
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = transformer::build_encoder_block(ctx, x, w.enc_blocks[i], params);  // [D, T_enc, 1]
        // Returns without a graph when a block can't be built, which the caller sees as a failed
        // build.
        if (x == nullptr) return g;
        named_layer(x, "enc.block.%d.out", static_cast<int>(i));
        debug::mark_tensor_for_dump(x);
        g.block_outs.push_back(x);
    }
    // front() and back() are undefined on an empty vector, which is what a model without encoder
    // blocks would leave.
    if (!g.block_outs.empty()) {
        g.first_block_out = g.block_outs.front();
        g.last_block_out = g.block_outs.back();
    }
    x = ggml_reshape_2d(ctx, x, D, T_enc);
    g.final = g.output = named(transformer::layer_norm(ctx, x, w.enc_norm_w, w.enc_norm_b, kNormEps), "enc.final");
    // Keeps the allocator from reusing this tensor's memory, so the result can be read after the
    // compute.
    ggml_set_output(g.output);

    g.graph = graph::new_graph(ctx, kGraphNodes, "whisper encoder: ggml_new_graph_custom failed");
    if (g.graph == nullptr) return g;
    // Nothing on the way to the final output reads this copy, so without its own expansion it
    // would never be computed.
    if (g.conv1_out != nullptr) ggml_build_forward_expand(g.graph, g.conv1_out);  // a side branch: dumps only
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Decodes a whole sequence from position 0 in one pass and recomputes the keys and values, so it
// needs no cache. The caller fills the token ids, the encoder output and, for two or more tokens,
// the causal mask.
WhisperDecoderGraph build_decoder_prefill_graph(ggml_context * ctx, const WhisperWeights & w,
                                                const WhisperHParams & hp, int seq_len, int T_enc, bool flash) {
    WhisperDecoderGraph g;
    if (T_enc <= 0 || seq_len <= 0 || ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                static_cast<void *>(ctx), seq_len, T_enc);
        return g;
    }
    if (seq_len > hp.max_target_positions) {
        log_msg(HARKWELL_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                hp.max_target_positions);
        return g;
    }
    const int64_t D = hp.decoder_d_model, H = hp.decoder_n_heads;
    g.token_ids = input(ctx, GGML_TYPE_I32, seq_len, 0, "dec.token_ids");
    g.encoder_out = input(ctx, GGML_TYPE_F32, D, T_enc, "dec.encoder_out");
    // A single token can attend only to itself, so it needs no mask and the caller must expect a
    // null one.
    if (seq_len >= 2) g.causal_mask = input(ctx, GGML_TYPE_F32, seq_len, seq_len, "dec.causal_mask");

    g.token_emb = named(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");  // [D, seq]
    // The sequence starts at position 0, so the first seq_len rows are the right ones and no
    // position input is needed.
    g.pos_emb = named(first_rows(ctx, w.dec_pos_emb, seq_len), "dec.pos_emb");
    g.embed_sum = named(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");
    for (ggml_tensor * t : {g.token_emb, g.pos_emb, g.embed_sum}) debug::mark_tensor_for_dump(t);

    ggml_tensor * x = g.embed_sum;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock & b = w.dec_blocks[l];
        // The order is fixed: self-attention under the causal mask, then cross-attention over the
        // encoder output without a mask, then feed-forward. Each adds its residual before the next
        // one norms x.
        x = mha_decoder(ctx, x, {b.norm_self_w, b.norm_self_b, b.self_attn, nullptr, g.causal_mask}, H, flash);
        x = mha_decoder(ctx, x, {b.norm_cross_w, b.norm_cross_b, b.cross_attn, g.encoder_out, nullptr}, H, flash);
        ggml_tensor * h = transformer::layer_norm(ctx, x, b.norm_ff_w, b.norm_ff_b, kNormEps);
        h = ggml_gelu_erf(ctx, linear(ctx, b.ff_in_w, h, b.ff_in_b));  // [F, T]
        x = ggml_add(ctx, x, linear(ctx, b.ff_out_w, h, b.ff_out_b));
        named_layer(x, "dec.block.%d.out", static_cast<int>(l));
        debug::mark_tensor_for_dump(x);
        g.block_outs.push_back(x);
    }
    g.logits_raw = named(head(ctx, w, x, &g.out_before_head), "dec.logits_raw");
    named(g.out_before_head, "dec.out_before_head");
    // Softmax runs over the vocabulary dimension, so each position gets its own log-probabilities.
    // The raw scores stay available in logits_raw.
    g.logits = g.output = named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    ggml_set_output(g.output);

    g.graph = graph::new_graph(ctx, kGraphNodes, "whisper decoder: ggml_new_graph_custom failed");
    if (g.graph == nullptr) return g;
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Builds the graph that projects the encoder output to each layer's cross-attention keys and
// values and stores them in the cache. It must be computed before the cached decoder runs on that
// audio, and once is enough for all its steps.
WhisperDecoderGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                         const WhisperKvCache & kv, ggml_tensor * encoder_out, int T_enc) {
    WhisperDecoderGraph g;
    if (encoder_out == nullptr || ctx == nullptr || T_enc <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void *>(ctx), static_cast<void *>(encoder_out), T_enc);
        return g;
    }
    const int64_t D = hp.decoder_d_model;
    // A view of the first T_enc rows, so the graph reads the existing tensor without a copy. It
    // also takes the new name, leaving the original's unchanged.
    g.encoder_out = named(ggml_view_2d(ctx, encoder_out, D, T_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    g.graph = graph::new_graph(ctx, 4096, "whisper cross_kv: ggml_new_graph_custom failed");
    if (g.graph == nullptr) return g;
    const std::vector<encdec::CrossKvWeights> layers = encdec::cross_kv_weights(w.dec_blocks);
    // A failed fill resets the graph to null, so callers have one test for every failure here.
    if (!encdec::build_cross_kv_fill(ctx, g.graph, kv, g.encoder_out, layers, k_default_variant)) g.graph = nullptr;
    return g;
}

// Decodes n_tokens new tokens after n_past cached ones. It serves both the prompt, with n_past =
// 0, and the later steps, and reads the cross-attention data that build_cross_kv_graph stored.
WhisperDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                           const WhisperKvCache & kv, const DecoderCall & c) {
    const int n_tokens = c.n_tokens, n_past = c.n_past, T_enc = c.T_enc, pad = c.pad;
    const bool raw_logits = c.raw_logits, flash = c.flash;
    WhisperDecoderGraph g;
    if (T_enc <= 0 || n_tokens <= 0 || ctx == nullptr || n_past < 0 || kv.k_self == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, T_enc);
        return g;
    }
    const int n_kv = n_tokens + n_past;
    // The new tokens are written behind the old ones, so their sum must fit in the cache.
    if (n_kv > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
        return g;
    }
    int A = n_kv;
    // Rounds the visible cache length up to a multiple of pad, capped at the cache size. With pad
    // = 32, lengths 1 to 32 all give 32 and 33 gives 64, or 50 if n_ctx is 50. Steps with equal A
    // have the same attention width, and the slots beyond n_kv must be masked.
    if (pad > 1) A = std::min(std::max((n_kv + pad - 1) / pad * pad, pad), kv.n_ctx);
    const int64_t D = hp.decoder_d_model, W = cross_rows(kv, T_enc);
    // The intermediate tensors are exposed and marked for dumping just for the prompt pass.
    const bool first = n_past == 0;

    g.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.token_ids");
    // Positions are an input here because a step starts at n_past and not at 0. The tensor isn't
    // kept in g, so the caller has to find it by its name to fill it.
    ggml_tensor * pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.pos_ids");
    // Even a single token needs a mask when A was padded, since the slots from n_kv to A hold no
    // valid entries. Without padding one token may see everything, and the mask stays null.
    if (n_tokens > 1 || n_kv < A) g.causal_mask = input(ctx, GGML_TYPE_F32, A, n_tokens, "dec.causal_mask");
    // Needed when the cache has more rows than this audio filled, such as 1536 against 1500; the
    // extra rows would otherwise take a share of the attention.
    if (T_enc < W) g.cross_mask = input(ctx, GGML_TYPE_F32, W, n_tokens, "dec.cross_mask");

    ggml_tensor * tok = named(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    ggml_tensor * pos = named(ggml_get_rows(ctx, w.dec_pos_emb, pos_ids), "dec.pos_emb");
    ggml_tensor * x = named(ggml_add(ctx, tok, pos), "dec.embed_sum");  // [D, n]
    if (first) {
        g.token_emb = tok;
        g.pos_emb = pos;
        g.embed_sum = x;
        for (ggml_tensor * t : {tok, pos, x}) debug::mark_tensor_for_dump(t);
    }

    // Created before the layers, unlike in the other decoder, because the layer arguments carry
    // the graph into prenorm_layer.
    g.graph = graph::new_graph(ctx, kGraphNodes, "whisper decoder_kv: ggml_new_graph_custom failed");
    if (g.graph == nullptr) return g;
    encdec::PrenormArgs a = layer_args(g.graph, hp, flash);
    a.n_past = n_past;
    a.n_kv = A;
    a.self_mask = g.causal_mask;
    a.cross_mask = g.cross_mask;
    // The cached layers work on [D, n, batch], with a batch of 1 here; the matching reshape after
    // the loop drops it again for the head.
    x = ggml_reshape_3d(ctx, x, D, n_tokens, 1);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const int layer = static_cast<int>(l);
        x = encdec::prenorm_layer(ctx, x, w.dec_blocks[l], kv, layer, a);  // [D, n, 1]
        named_layer(x, "dec.block.%d.out", layer);
        if (first) {
            debug::mark_tensor_for_dump(x);
            g.block_outs.push_back(x);
        }
    }
    x = ggml_reshape_2d(ctx, x, D, n_tokens);
    ggml_tensor * normed = nullptr;
    ggml_tensor * logits_raw = named(head(ctx, w, x, &normed), "dec.logits_raw");
    named(normed, "dec.out_before_head");
    if (first) {
        g.out_before_head = normed;
        g.logits_raw = logits_raw;
        debug::mark_tensor_for_dump(normed);
        debug::mark_tensor_for_dump(logits_raw);
    }
    // Raw scores skip the softmax and log nodes for callers that don't need normalised values.
    // g.output is set either way, while g.logits is set just for log-probabilities of the first
    // pass.
    if (raw_logits) {
        g.output = logits_raw;
    } else {
        g.output = named(ggml_log(ctx, ggml_soft_max(ctx, logits_raw)), "dec.logits");
        if (first) g.logits = g.output;
    }
    ggml_set_output(g.output);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

}  // namespace harkwell::whisper
