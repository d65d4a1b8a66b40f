// Voxtral Realtime graphs: the causal encoder (whole utterance, or a padded batch) with its projector, and the
// decoder's prefill, step, verify and batched graphs, every decoder layer's FFN norm taken from the time scales.
#include "core/audio_llm/audio_llm.h"
#include "core/blocks/conformer.h"
#include "core/frontends/frame_stack.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/mask_values.h"
#include "models/voxtral_realtime/voxtral_realtime.h"

namespace harkwell::voxtral_realtime {

namespace {

using graph::input;
using graph::last_row;
using graph::marked;

// Collects the tensor pointers of one encoder block in the form the shared layer code takes; no
// weights are copied. The query, value, output and down projections carry a bias, while the key
// and the joined gate/up matrix are given none.
causal_lm::BlockView enc_view(const EncBlock & b) {
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    v.wq = b.q_w;
    v.wk = b.k_w;
    v.wv = b.v_w;
    v.wo = b.out_w;
    v.ffn_gate_up = b.gate_up;
    v.ffn_down = b.down_w;
    v.bq = b.q_b;
    v.bv = b.v_b;
    v.bo = b.out_b;
    v.b_down = b.down_b;
    return v;
}

// Decoder layer views; with time scales each layer's FFN norm is its row of them.
std::vector<causal_lm::BlockView> dec_views(ggml_context * ctx, const Model & m, ggml_tensor * ada) {
    // Works on a copy, so replacing the FFN norms for one graph leaves the model's own views as
    // they were.
    std::vector<causal_lm::BlockView> out = m.dec_views;
    const int64_t H = m.hp.dec.hidden_size;
    // ada holds one row of H scales per decoder layer, so layer l's row starts l * nb[1] bytes in
    // and ada needs as many rows as there are layers. When ada is null the layers keep the norms
    // the model's views already have.
    if (ada != nullptr)
        for (size_t l = 0; l < out.size(); ++l) out[l].ffn_norm = ggml_view_1d(ctx, ada, H, l * ada->nb[1]);
    return out;
}

// The result refers to the caller's layers instead of owning them, so that vector has to stay
// alive and unchanged for as long as the view is used.
audio_llm::DecoderView decoder(const Model & m, const std::vector<causal_lm::BlockView> & layers) {
    audio_llm::DecoderView v;
    v.token_embd = m.w.tok_embd;
    v.output_norm = m.w.dec_output_norm;
    v.output = nullptr;  // tied head
    v.layers = layers;
    v.params = m.dec_params();
    return v;
}

// Causal stem over mel [M, T_mel, B]: [d, T_enc, B].
ggml_tensor * stem(ggml_context * ctx, const Model & m, ggml_tensor * mel) {
    // Both convolutions run with no padding of their own; all padding is added by hand on the
    // left, so no output depends on mel frames that a symmetric padding would pull in from the
    // right. build_embedder_chunk_graph repeats this arithmetic for streaming and the two must
    // stay in step.
    const Weights & w = m.w;
    const int64_t d = m.hp.enc_d_model;
    // The convolution wants time on the first axis, and the copy makes the transposed data
    // contiguous.
    ggml_tensor * x = ggml_cont(ctx, ggml_transpose(ctx, mel));  // [T, M, B]
    // Two zero frames on the left equal kernel 3 minus stride 1, so T frames in give T frames out,
    // and output t reads inputs t-2 to t.
    x = ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0);
    x = conformer::conv_1d_f32(ctx, w.conv0_w, x, 1, 0, 1);  // [T, d, B]
    // The bias becomes [1, d, 1] so that it broadcasts over time and batch.
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv0_b, 1, d, 1)));
    // One zero frame equals kernel 3 minus stride 2. Output j reads frames 2j-1 to 2j+1, so 10
    // frames give (11 - 3) / 2 + 1 = 5. The padding comes after the activation, which is why a
    // zero conv1 cache reproduces it in the chunked graph.
    x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
    x = conformer::conv_1d_f32(ctx, w.conv1_w, x, 2, 0, 1);  // [T_enc, d, B]
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv1_b, 1, d, 1)));
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [d, T_enc, B]
}

// Both members stay null when a block is refused; the callers test proj before they use either.
struct EncoderOut {
    ggml_tensor * enc = nullptr;   // [d, T_enc]
    ggml_tensor * proj = nullptr;  // [H, T_enc / ds]
};

// Blocks, final norm and projector of one utterance x [d, in.T], the blocks reading in's T, mask, positions and
// use_flash.
template <class OnBlock>
EncoderOut encoder_body(ggml_context * ctx, ggml_cgraph * gf, const Model & m, ggml_tensor * x,
                        const causal_lm::LayerInputs & in, OnBlock && on_block) {
    const causal_lm::BlockParams p = m.enc_params();
    for (size_t l = 0; l < m.w.enc_blocks.size(); ++l) {
        // How far a frame may look back is decided by the mask and positions in the inputs, so the
        // same loop serves the single graph and every lane of the batched one.
        x = causal_lm::block_noncausal(ctx, gf, x, enc_view(m.w.enc_blocks[l]), p, in);
        if (x == nullptr) return {};
        on_block(static_cast<int>(l), x);
    }
    EncoderOut o;
    // ggml_rms_norm has no weights of its own; the multiplication applies the learned scale.
    o.enc = ggml_mul(ctx, ggml_rms_norm(ctx, x, m.hp.enc_rms_norm_eps), m.w.enc_final_norm);
    // The projector takes a lane axis, so the single utterance is passed as a batch of one. It
    // joins each run of downsample frames into one row of the decoder's width.
    o.proj = frame_stack::project(ctx, ggml_reshape_3d(ctx, o.enc, o.enc->ne[0], o.enc->ne[1], 1), m.hp.downsample,
                                  m.w.proj_linear_1, m.w.proj_linear_2);
    return o;
}

}  // namespace

// Length of the stem's output, from its second convolution: one padded frame, kernel 3, stride 2.
// 10 and 11 mel frames both give 5. The guard matters for a single frame, where the integer
// division would round (1 - 2) / 2 to 0 and report one output. Change this together with stem.
int encoder_frames(int n_mel_frames) { return n_mel_frames < 2 ? 0 : (n_mel_frames - 2) / 2 + 1; }

// Row i belongs to the querying frame and column j to the frame it looks at. Each row opens its
// own frame and up to window - 1 before it, and hides the rest. With T = 4 and window = 2, row 3
// opens columns 2 and 3, and row 0 opens only column 0.
void fill_sliding_mask(std::vector<ggml_fp16_t> & out, int T, int window) {
    out.assign(static_cast<size_t>(T) * T, mask::hidden_f16());
    for (int i = 0; i < T; ++i)
        for (int j = i; j >= 0 && i - j < window; --j) out[static_cast<size_t>(i) * T + j] = mask::open_f16();
}

// Fills the two constant inputs of an encoder graph; the tensors must already have backend memory,
// with room for T positions and T * T mask values. The batched graph has inputs of the same
// shapes, shared by its lanes, so one call serves a whole batch.
void set_encoder_inputs(ggml_tensor * positions, ggml_tensor * mask, int T, int window) {
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> values;
    fill_sliding_mask(values, T, window);
    ggml_backend_tensor_set(mask, values.data(), 0, values.size() * sizeof(ggml_fp16_t));
}

// A failed build returns a record whose graph is null, though t_enc and n_audio_tokens may already
// be set, so callers have to test graph and not the counts.
EncoderBuild build_encoder_graph(ggml_context * ctx, const Model & m, int n_mel_frames, bool use_flash) {
    EncoderBuild g;
    if (ctx == nullptr || n_mel_frames <= 4) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
        return g;
    }
    const int T = encoder_frames(n_mel_frames);
    g.t_enc = T;
    // Integer division counts whole groups only: 10 encoder frames with a downsample of 4 make 2
    // audio tokens. Fewer frames than one group make none, which is refused below.
    g.n_audio_tokens = T / m.hp.downsample;
    if (g.n_audio_tokens < 1) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T);
        return g;
    }
    ggml_tensor * mel = input(ctx, GGML_TYPE_F32, m.hp.enc_num_mel_bins, n_mel_frames, "enc.mel.in");
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, T, 0, "enc.positions");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, T, T, "enc.attn_mask");
    ggml_cgraph * gf = graph::new_graph(ctx, 8192, "voxtral_realtime encoder: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    // The stem works on batches, so the utterance goes in with a lane axis of 1 and that axis is
    // dropped again afterwards.
    ggml_tensor * emb = stem(ctx, m, ggml_reshape_3d(ctx, mel, mel->ne[0], mel->ne[1], 1));
    emb = marked(ggml_reshape_2d(ctx, emb, emb->ne[0], T), "enc.embedder.out");
    std::vector<ggml_tensor *> blocks;
    const causal_lm::LayerInputs in{.T = T, .mask = mask, .positions = positions, .use_flash = use_flash};
    // The callback runs as each block is built, naming its output and keeping it in layer order
    // for the record.
    const EncoderOut o = encoder_body(ctx, gf, m, emb, in, [&](int l, ggml_tensor * x) {
        ggml_format_name(x, "enc.block.%d.out", l);
        debug::mark_tensor_for_dump(x);
        blocks.push_back(x);
    });
    if (o.proj == nullptr) return g;
    ggml_tensor * proj = marked(ggml_reshape_2d(ctx, o.proj, o.proj->ne[0], o.proj->ne[1]), "proj.out");
    ggml_set_output(proj);
    marked(o.enc, "enc.out");
    ggml_build_forward_expand(gf, proj);
    ggml_build_forward_expand(gf, emb);
    for (ggml_tensor * b : blocks) ggml_build_forward_expand(gf, b);
    ggml_build_forward_expand(gf, o.enc);
    // The tensors are handed over only after the whole graph stands, so an early return leaves
    // them null.
    g.mel = mel;
    g.positions = positions;
    g.mask = mask;
    g.output = proj;
    g.embedder_out = emb;
    g.enc_out = o.enc;
    g.proj_out = proj;
    g.blocks = std::move(blocks);
    g.graph = gf;
    return g;
}

// All lanes have the same n_mel_frames and share one mask and one position list. As no frame
// attends to a later one, padding placed after a shorter utterance does not change the results of
// its real frames.
EncoderBuildBatched build_encoder_graph_batched(ggml_context * ctx, const Model & m, int n_mel_frames, int n_batch,
                                                bool use_flash) {
    EncoderBuildBatched g;
    if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                n_mel_frames, n_batch);
        return g;
    }
    const int T = encoder_frames(n_mel_frames);
    g.t_enc = T;
    g.n_audio_tokens = T / m.hp.downsample;
    g.n_batch = n_batch;
    if (g.n_audio_tokens < 1) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T);
        return g;
    }
    ggml_tensor * mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, m.hp.enc_num_mel_bins, n_mel_frames, n_batch);
    ggml_set_name(mel, "enc.mel.in.batched");
    ggml_set_input(mel);
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, T, 0, "enc.positions.batched");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, T, T, "enc.attn_mask.batched");
    // The node capacity is fixed, while each lane adds its own set of block nodes. The node count
    // therefore grows with n_batch times the number of layers and has to stay below this figure.
    ggml_cgraph * gf =
        graph::new_graph(ctx, 8192, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    ggml_tensor * emb = stem(ctx, m, mel);  // [d, T, n]
    // The blocks run per lane (the attention of one utterance never sees another), sharing the weights.
    ggml_tensor * out = nullptr;
    for (int b = 0; b < n_batch; ++b) {
        // Lane b starts b * nb[2] bytes into the stem's output; the view copies nothing.
        ggml_tensor * lane = ggml_view_2d(ctx, emb, emb->ne[0], T, emb->nb[1], static_cast<size_t>(b) * emb->nb[2]);
        const causal_lm::LayerInputs in{.T = T, .mask = mask, .positions = positions, .use_flash = use_flash};
        const EncoderOut o = encoder_body(ctx, gf, m, lane, in, [](int, ggml_tensor *) {});
        if (o.proj == nullptr) return g;
        // Each lane's projection has a last axis of 1, and joining on that axis gives [H, tokens,
        // n_batch] in lane order. The first lane starts the result, and the n_batch check above
        // ensures that there is one.
        out = out == nullptr ? o.proj : ggml_concat(ctx, out, o.proj, 2);
    }
    ggml_set_name(out, "proj.out.batched");
    ggml_set_output(out);
    ggml_build_forward_expand(gf, out);
    g.mel = mel;
    g.positions = positions;
    g.mask = mask;
    g.output = out;
    g.graph = gf;
    return g;
}

// Streaming form of stem: the left context comes from caches instead of zero padding. Zero caches
// at the start of an utterance give what stem gives, and carrying the caches from chunk to chunk
// continues it. n_new_mel must be even so that the stride of 2 stays in phase across chunks.
EmbedderChunkBuild build_embedder_chunk_graph(ggml_context * ctx, const Model & m, int n_new_mel) {
    EmbedderChunkBuild g;
    if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
        return g;
    }
    const Weights & w = m.w;
    const int64_t d = m.hp.enc_d_model, M = m.hp.enc_num_mel_bins;
    g.n_out = n_new_mel / 2;
    ggml_tensor * mel = input(ctx, GGML_TYPE_F32, M, n_new_mel, "enc.mel.chunk.in");
    // The last two mel frames before this chunk. The graph returns no successor for this cache, so
    // the caller keeps those frames from its own mel data.
    ggml_tensor * c0 = input(ctx, GGML_TYPE_F32, M, 2, "enc.conv0.cache");
    ggml_tensor * c1 = input(ctx, GGML_TYPE_F32, d, 1, "enc.conv1.cache");
    ggml_cgraph * gf = graph::new_graph(ctx, 2048, "voxtral_realtime embedder chunk: graph alloc failed");
    if (gf == nullptr) return g;
    ggml_tensor * x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, c0, mel, 1)));  // [2 + n, M]
    x = conformer::conv_1d_f32(ctx, w.conv0_w, x, 1, 0, 1);                               // [n, d]
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv0_b, 1, d)));
    // The last time step of the activated first convolution, turned to [d, 1], becomes the next
    // chunk's conv1 cache. With 8 new frames this is step 7.
    ggml_tensor * next = ggml_cont(ctx, ggml_transpose(ctx, ggml_view_2d(ctx, x, 1, d, x->nb[1],
                                                                           (n_new_mel - 1) * x->nb[0])));
    next = ggml_set_name(ggml_reshape_2d(ctx, next, d, 1), "enc.conv1.cache.next");
    // The cached step goes in front on the time axis. 8 new frames make 9 steps, and kernel 3 with
    // stride 2 turns them into (9 - 3) / 2 + 1 = 4 outputs.
    x = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, c1)), x, 0);  // [1 + n, d]
    x = conformer::conv_1d_f32(ctx, w.conv1_w, x, 2, 0, 1);               // [n / 2, d]
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, d)));
    ggml_tensor * out = ggml_set_name(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.embedder.chunk.out");
    ggml_set_output(out);
    // The next cache is a side branch that the chunk's output does not depend on. It needs its own
    // output flag to keep its memory from being reused, and its own expand below to be computed at
    // all.
    ggml_set_output(next);
    ggml_build_forward_expand(gf, out);
    ggml_build_forward_expand(gf, next);
    g.mel = mel;
    g.conv0_cache = c0;
    g.conv1_cache = c1;
    g.output = out;
    g.conv1_cache_next = next;
    g.graph = gf;
    return g;
}

// Runs n_new embedded frames through the encoder blocks against a cache of earlier frames. The
// read window is built into the graph through read_start and read_len. write_slot is only checked
// for range here; the rows written are those the caller puts into kv_idx.
EncoderChunkBuild build_encoder_chunk_graph(ggml_context * ctx, const Model & m, const causal_lm::KvCache & ring,
                                            const EncoderChunk & chunk) {
    const int n_new = chunk.n_new, write_slot = chunk.write_slot, read_start = chunk.read_start;
    const int read_len = chunk.read_len;
    const bool use_flash = chunk.use_flash;
    EncoderChunkBuild g;
    g.n_new = n_new;
    g.read_len = read_len;
    const int ds = m.hp.downsample;
    // n_new must fill whole audio tokens, since no partial group is carried over. Neither range
    // may run past the cache's end: with n_ctx = 100 and read_len = 40, a read_start of 60 passes
    // and 61 is refused, so a wrapped window cannot be expressed.
    if (ctx == nullptr || n_new <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 || n_new % ds != 0 ||
        ring.k == nullptr || ring.n_ctx < read_start + read_len || ring.n_ctx < write_slot + n_new) {
        log_msg(HARKWELL_LOG_ERROR,
                "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                n_new, write_slot, read_start, read_len, ring.n_ctx);
        return g;
    }
    g.n_audio_tokens = n_new / ds;
    ggml_cgraph * gf = graph::new_graph(ctx, 8192, "voxtral_realtime enc-chunk: graph alloc failed");
    if (gf == nullptr) return g;
    ggml_tensor * x = input(ctx, GGML_TYPE_F32, m.hp.enc_d_model, n_new, "enc.chunk.embed_in");
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, n_new, 0, "enc.chunk.positions");
    // One row per new frame and one column per row of the read window, so column 0 stands for
    // cache row read_start, not cache row 0.
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, read_len, n_new, "enc.chunk.mask");
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, n_new, 0, "enc.chunk.kv_idx");
    // Recorded now because x is overwritten by the layer loop. A later failure therefore returns a
    // record with embed set and graph null.
    g.embed = x;
    const causal_lm::BlockParams p = m.enc_params();
    causal_lm::LayerInputs in{
        .T = n_new, .n_kv = read_len, .first_row = read_start, .mask = mask, .positions = positions, .kv_idx = kv_idx,
        .use_flash = use_flash};
    for (size_t l = 0; l < m.w.enc_blocks.size(); ++l) {
        // Tells the block which layer's part of the cache it works on, so it has to change with
        // every pass.
        in.il = static_cast<int>(l);
        x = causal_lm::block_step_window(ctx, gf, x, enc_view(m.w.enc_blocks[l]), p, ring, in);
        if (x == nullptr) return g;
    }
    ggml_tensor * enc = ggml_set_name(ggml_mul(ctx, ggml_rms_norm(ctx, x, m.hp.enc_rms_norm_eps), m.w.enc_final_norm),
                                      "enc.chunk.enc_out");
    ggml_tensor * proj = frame_stack::project(ctx, ggml_reshape_3d(ctx, enc, enc->ne[0], n_new, 1), ds,
                                              m.w.proj_linear_1, m.w.proj_linear_2);
    proj = ggml_set_name(ggml_reshape_2d(ctx, proj, proj->ne[0], proj->ne[1]), "enc.chunk.proj_out");
    ggml_set_output(proj);
    ggml_build_forward_expand(gf, proj);
    ggml_build_forward_expand(gf, enc);
    g.positions = positions;
    g.mask = mask;
    g.kv_idx = kv_idx;
    g.proj_out = proj;
    g.enc_out = enc;
    g.graph = gf;
    return g;
}

namespace {

// A decoder graph under construction: its graph and layer views (the FFN norms taken from ada). Built in place:
// the view borrows the layers.
struct DecoderGraph {
    ggml_cgraph * gf = nullptr;
    std::vector<causal_lm::BlockView> layers;
    audio_llm::DecoderView view;

    // False (logged as "<what>: graph alloc failed") when ggml cannot make the graph.
    bool open(ggml_context * ctx, const Model & m, ggml_tensor * ada, int max_nodes, const char * what) {
        gf = graph::new_graph(ctx, max_nodes);
        if (gf == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime %s: graph alloc failed", what);
            return false;
        }
        // The layers come first because the view refers to them. They must not be reassigned once
        // the view exists.
        layers = dec_views(ctx, m, ada);
        view = decoder(m, layers);
        return true;
    }

    // x through every layer, layer(l, x) running layer l; null when a layer is refused.
    template <class Layer>
    ggml_tensor * stack(ggml_tensor * x, Layer && layer) const {
        // A refused layer returns null, which ends the loop and reaches the builder as the result.
        for (int l = 0; l < static_cast<int>(layers.size()) && x != nullptr; ++l) x = layer(l, x);
        return x;
    }

    // Logits [V, n] of the last hidden rows [H, n].
    ggml_tensor * logits(ggml_context * ctx, ggml_tensor * x) const {
        return audio_llm::head_logits(ctx, view, audio_llm::final_norm(ctx, view, x));
    }

    // The arg-max of logits, named, as the graph's output.
    ggml_tensor * pick(ggml_context * ctx, ggml_tensor * logits, const char * name) const {
        // Picking inside the graph lets a greedy caller read back one integer per row instead of V
        // floats.
        ggml_tensor * best = ggml_set_name(ggml_argmax(ctx, logits), name);
        ggml_set_output(best);
        ggml_build_forward_expand(gf, best);
        return best;
    }
};

}  // namespace

// Builds the pass over a whole prompt of T positions, for which the cache needs at least T rows.
// With all_logits the head runs on every position and fills logits_all as well; otherwise it runs
// on the last row only, which saves the large vocabulary product for the others.
PrefillBuild build_prefill_graph(ggml_context * ctx, const Model & m, const causal_lm::KvCache & kv,
                                 ggml_tensor * ada, int T, bool use_flash, bool all_logits) {
    PrefillBuild g;
    g.n_tokens = T;
    if (ctx == nullptr || T <= 0 || kv.k == nullptr || kv.n_ctx < T) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return g;
    }
    const int L = m.hp.dec.n_layers;
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    // Audio is added to the token embedding at every position instead of replacing it. The caller
    // must fill all T rows; a row of zeros leaves that position with its token embedding alone.
    ggml_tensor * audio = input(ctx, GGML_TYPE_F32, m.hp.dec.hidden_size, T, "dec.audio_in");
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    DecoderGraph d;
    if (!d.open(ctx, m, ada, 16384, "prefill")) return g;
    ggml_tensor * emb = marked(audio_llm::embed(ctx, d.view, ids), "dec.token_emb");
    causal_lm::LayerInputs in{.T = T, .mask = mask, .positions = positions, .use_flash = use_flash};
    ggml_tensor * x = d.stack(marked(ggml_add(ctx, emb, audio), "dec.audio_injected"), [&](int l, ggml_tensor * h) {
        in.il = l;
        ggml_tensor * x = causal_lm::block_prefill(ctx, d.gf, h, d.layers[static_cast<size_t>(l)], d.view.params, kv, in);
        if (l == 0) g.block_first = x;
        // The three tests are independent because one layer can match several: with L = 26 they
        // pick layers 0, 13 and 25, while with L = 1 all three pick layer 0.
        if (l == L / 2) g.block_mid = x;
        if (l == L - 1) g.block_last = x;
        return x;
    });
    // Returns a fresh record, so the block pointers collected before the refusal do not reach the
    // caller.
    if (x == nullptr) return PrefillBuild{.n_tokens = T};
    audio_llm::mark_blocks(g.block_first, g.block_mid, g.block_last, L);
    ggml_tensor * normed = marked(audio_llm::final_norm(ctx, d.view, x), "dec.out_before_head");
    ggml_tensor * logits = nullptr;
    if (all_logits) {
        logits = marked(audio_llm::head_logits(ctx, d.view, normed), "dec.logits_all");  // [V, T]
        g.logits_all = logits;
    } else {
        logits = audio_llm::head_logits(ctx, d.view, last_row(ctx, normed));
        logits = marked(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw");  // [V]
    }
    ggml_set_output(logits);
    ggml_build_forward_expand(d.gf, logits);
    for (ggml_tensor * t : {emb, g.block_first, g.block_mid, g.block_last, normed})
        if (t != nullptr) ggml_build_forward_expand(d.gf, t);
    g.ids = ids;
    g.audio = audio;
    g.positions = positions;
    g.mask = mask;
    g.logits = logits;
    g.token_emb = emb;
    // The sum was built inside the call to stack and has no variable, so it is fetched by the name
    // given there; the two strings must match.
    g.audio_injected = ggml_get_tensor(ctx, "dec.audio_injected");
    g.out_before_head = normed;
    g.graph = d.gf;
    return g;
}

// Decodes one token against the first n_kv cache rows. The token, its audio row, its position and
// its cache row are all inputs, so one built graph can serve many steps by refilling them, as long
// as the cache row written stays below n_kv.
StepBuild build_step_graph(ggml_context * ctx, const Model & m, const causal_lm::KvCache & kv, ggml_tensor * ada,
                           int n_kv, bool use_flash) {
    if (ctx == nullptr || n_kv <= 0 || kv.k == nullptr || kv.n_ctx < n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", n_kv);
        return StepBuild{.n_kv = n_kv};
    }
    ggml_tensor * id = input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    ggml_tensor * audio = input(ctx, GGML_TYPE_F32, m.hp.dec.hidden_size, 1, "step.audio_in");
    ggml_tensor * position = input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, n_kv, 1, "step.mask");
    DecoderGraph d;
    if (!d.open(ctx, m, ada, 8192, "step")) return StepBuild{.n_kv = n_kv};
    causal_lm::LayerInputs in{.n_kv = n_kv, .mask = mask, .positions = position, .kv_idx = kv_idx, .use_flash = use_flash};
    ggml_tensor * x = d.stack(ggml_add(ctx, audio_llm::embed(ctx, d.view, id), audio), [&](int l, ggml_tensor * h) {
        in.il = l;
        return causal_lm::block_step(ctx, d.gf, h, d.layers[static_cast<size_t>(l)], d.view.params, kv, in);
    });
    if (x == nullptr) return StepBuild{.n_kv = n_kv};
    ggml_tensor * logits = d.logits(ctx, x);  // [V, 1]
    ggml_tensor * best = d.pick(ctx, logits, "step.argmax");
    logits = ggml_set_name(ggml_reshape_1d(ctx, logits, logits->ne[0]), "step.logits");
    ggml_set_output(logits);
    // The reshaped logits are not an ancestor of the arg-max, so they need an expand of their own
    // to be part of the graph.
    ggml_build_forward_expand(d.gf, logits);
    // Filled by position, so the order here must follow the members of StepBuild; the other
    // decoder builders end the same way.
    return StepBuild{id, audio, position, kv_idx, mask, best, logits, d.gf, n_kv};
}

// Runs t_verify tokens in one pass through the same layer step as a single token. Entry t of the
// arg-max is the greedy successor of token t, so one run can test a series of guessed tokens, each
// against the entry before it.
VerifyBuild build_verify_graph(ggml_context * ctx, const Model & m, const causal_lm::KvCache & kv, ggml_tensor * ada,
                               int t_verify, int n_kv, bool use_flash) {
    if (ctx == nullptr || t_verify <= 0 || n_kv <= 0 || kv.k == nullptr || kv.n_ctx < n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", t_verify, n_kv);
        return VerifyBuild{.t_verify = t_verify, .n_kv = n_kv};
    }
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, t_verify, 0, "verify.input_ids");
    ggml_tensor * audio = input(ctx, GGML_TYPE_F32, m.hp.dec.hidden_size, t_verify, "verify.audio");
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, t_verify, 0, "verify.positions");
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, t_verify, 0, "verify.kv_idx");
    // One row per token over n_kv cache rows. Each row has to hide the cache rows of the later
    // tokens in this pass, or its pick would depend on tokens that follow it.
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, n_kv, t_verify, "verify.mask");
    DecoderGraph d;
    if (!d.open(ctx, m, ada, 8192, "verify")) return VerifyBuild{.t_verify = t_verify, .n_kv = n_kv};
    causal_lm::LayerInputs in{
        .T = t_verify, .n_kv = n_kv, .mask = mask, .positions = positions, .kv_idx = kv_idx, .use_flash = use_flash};
    ggml_tensor * x = d.stack(ggml_add(ctx, audio_llm::embed(ctx, d.view, ids), audio), [&](int l, ggml_tensor * h) {
        in.il = l;
        return causal_lm::block_step(ctx, d.gf, h, d.layers[static_cast<size_t>(l)], d.view.params, kv, in);
    });
    if (x == nullptr) return VerifyBuild{.t_verify = t_verify, .n_kv = n_kv};
    ggml_tensor * logits = ggml_set_name(d.logits(ctx, x), "verify.logits");  // [V, T]
    ggml_tensor * best = d.pick(ctx, logits, "verify.argmax");
    // The arg-max consumes the logits, so without the output flag their memory could be reused
    // before the caller reads them.
    ggml_set_output(logits);
    ggml_build_forward_expand(d.gf, logits);
    return VerifyBuild{ids, audio, positions, kv_idx, mask, best, logits, d.gf, t_verify, n_kv};
}

// Prefills B prompts of a common length T in one pass. The cache must have been made for exactly B
// sequences, and a call without use_flash is refused.
PrefillBuildBatched build_prefill_graph_batched(ggml_context * ctx, const Model & m, const causal_lm::KvCache & kv,
                                                ggml_tensor * ada, int T, int B, bool use_flash) {
    if (ctx == nullptr || T <= 0 || B <= 0 || !use_flash || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < T) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, B);
        return PrefillBuildBatched{.t_prompt = T, .n_batch = B};
    }
    const int64_t H = m.hp.dec.hidden_size;
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, T, B, "dec.batched.input_ids");
    // The lanes lie one after another, so position t of lane b is row b * T + t: with T = 10,
    // position 3 of lane 2 is row 23. The ids are flattened the same way below, which lets the two
    // be added row by row.
    ggml_tensor * audio = input(ctx, GGML_TYPE_F32, H, static_cast<int64_t>(T) * B, "dec.batched.audio_dense");
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.batched.positions");
    ggml_tensor * mask = input(ctx, GGML_TYPE_F16, T, T, "dec.batched.mask");
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, T, B, "dec.batched.kv_idx");
    // Index of each lane's last real token, counted within its lane. A prompt of 7 tokens padded
    // to T = 10 has 6 here.
    ggml_tensor * last = input(ctx, GGML_TYPE_I32, 1, B, "dec.batched.last_idx");
    DecoderGraph d;
    if (!d.open(ctx, m, ada, 16384, "prefill(batched)")) return PrefillBuildBatched{.t_prompt = T, .n_batch = B};
    ggml_tensor * emb = audio_llm::embed(ctx, d.view, ggml_reshape_1d(ctx, ids, static_cast<int64_t>(T) * B));
    causal_lm::LayerInputs in{.T = T, .B = B, .mask = mask, .positions = positions, .kv_idx = kv_idx};
    ggml_tensor * x = d.stack(ggml_reshape_3d(ctx, ggml_add(ctx, emb, audio), H, T, B), [&](int l, ggml_tensor * h) {
        in.il = l;
        return causal_lm::block_prefill_batched(ctx, d.gf, h, d.layers[static_cast<size_t>(l)], d.view.params, kv, in);
    });
    if (x == nullptr) return PrefillBuildBatched{.t_prompt = T, .n_batch = B};
    // Takes one hidden row per lane before the head, so each lane's logits follow its own last
    // token and not its padding, and the head runs on B rows instead of T * B.
    ggml_tensor * logits = d.logits(ctx, ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, last), H, B));  // [V, B]
    ggml_tensor * best = d.pick(ctx, logits, "dec.batched.argmax");
    return PrefillBuildBatched{ids, audio, positions, mask, kv_idx, last, best, logits, d.gf, T, B};
}

// Advances every lane by one token. Ids, audio, positions and cache rows are given per lane, so
// lanes with prompts of different lengths can move on together.
StepBuildBatched build_step_graph_batched(ggml_context * ctx, const Model & m, const causal_lm::KvCache & kv,
                                          ggml_tensor * ada, int n_kv, int B, bool use_flash) {
    if (ctx == nullptr || n_kv <= 0 || B <= 0 || !use_flash || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, B);
        return StepBuildBatched{.n_kv = n_kv, .n_batch = B};
    }
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, B, 0, "step.batched.input_ids");
    ggml_tensor * audio = input(ctx, GGML_TYPE_F32, m.hp.dec.hidden_size, B, "step.batched.audio_in");
    ggml_tensor * positions = input(ctx, GGML_TYPE_I32, B, 0, "step.batched.position");
    ggml_tensor * kv_idx = input(ctx, GGML_TYPE_I64, 1, B, "step.batched.kv_idx");
    // The last axis gives each lane its own mask row, since lanes may have different cache rows
    // filled. The tensor is made by hand because it has four axes.
    ggml_tensor * mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B);
    ggml_set_name(mask, "step.batched.mask");
    ggml_set_input(mask);
    DecoderGraph d;
    if (!d.open(ctx, m, ada, 8192, "step(batched)")) return StepBuildBatched{.n_kv = n_kv, .n_batch = B};
    causal_lm::LayerInputs in{.n_kv = n_kv, .B = B, .mask = mask, .positions = positions, .kv_idx = kv_idx};
    ggml_tensor * x = d.stack(ggml_add(ctx, audio_llm::embed(ctx, d.view, ids), audio), [&](int l, ggml_tensor * h) {
        in.il = l;
        return causal_lm::block_step_batched(ctx, d.gf, h, d.layers[static_cast<size_t>(l)], d.view.params, kv, in);
    });
    if (x == nullptr) return StepBuildBatched{.n_kv = n_kv, .n_batch = B};
    ggml_tensor * logits = d.logits(ctx, x);  // [V, B]
    ggml_tensor * best = d.pick(ctx, logits, "step.batched.argmax");
    return StepBuildBatched{ids, audio, positions, kv_idx, mask, best, logits, d.gf, n_kv, B};
}

}  // namespace harkwell::voxtral_realtime
