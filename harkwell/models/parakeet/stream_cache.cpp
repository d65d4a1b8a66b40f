// Parakeet cache-aware chunks: the per-layer caches of a stream, one chunk through the streaming encoder with
// the caches carried to the next chunk, and the memoized positional projections.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/graph_util.h"
#include "core/backend.h"
#include "core/blocks/fastconformer_stream.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/parakeet/parakeet.h"

namespace harkwell::parakeet {

namespace {

ggml_tensor * named_2d(ggml_context * ctx, int64_t ne0, int64_t ne1, const char * fmt, int layer) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    if (t != nullptr) ggml_format_name(t, fmt, layer);
    return t;
}

harkwell_status ensure_sched(ParakeetSession & s, const ParakeetModel & m) {
    if (s.sched != nullptr) return HARKWELL_OK;
    s.sched = scratch::new_sched(s, m.weights.plan.backends, 8192);
    if (s.sched == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet stream: sched_new failed");
        return HARKWELL_ERR_BACKEND;
    }
    return HARKWELL_OK;
}

// Also the cleanup for a failed fill: clearing pos_proj removes pointers into the freed context,
// and a length of -1 matches no row count, so a later chunk can fill the cache again.
void free_pos_proj(ParakeetStreamingCaches & c) {
    if (c.pos_proj_buffer != nullptr) safe_buffer_free(c.pos_proj_buffer);
    if (c.pos_proj_ctx != nullptr) ggml_free(c.pos_proj_ctx);
    c.pos_proj_buffer = nullptr;
    c.pos_proj_ctx = nullptr;
    c.pos_proj.clear();
    c.pos_proj_len = -1;
}

// Wpos x table for every layer at P rows, kept until P changes.
harkwell_status ensure_pos_proj_cache(ParakeetSession & s, const ParakeetModel & m, int64_t P) {
    ParakeetStreamingCaches & c = s.caches;
    const int64_t D = m.hp.d_model;
    // Reads the table that emit_streaming_chunk has just left in pos_emb_host, so it must run
    // after that upload and with the same P.
    if (static_cast<int64_t>(s.pos_emb_host.size()) < D * P) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %lld*%lld)",
                s.pos_emb_host.size(), static_cast<long long>(D), static_cast<long long>(P));
        return HARKWELL_ERR_BACKEND;
    }
    free_pos_proj(c);
    const size_t n_layer = m.w.blocks.size();
    c.pos_proj_ctx = graph::new_context((n_layer + 2) * ggml_tensor_overhead());
    if (c.pos_proj_ctx == nullptr) return HARKWELL_ERR_OUT_OF_MEMORY;
    c.pos_proj.assign(n_layer, nullptr);
    for (size_t l = 0; l < n_layer; ++l) {
        c.pos_proj[l] = named_2d(c.pos_proj_ctx, D, P, "stream.pos_proj.%d", static_cast<int>(l));
        if (c.pos_proj[l] == nullptr) {
            free_pos_proj(c);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }
    // These tensors get their own buffer, outside the scheduler, so they outlive the temporary
    // graph that fills them.
    c.pos_proj_buffer = ggml_backend_alloc_ctx_tensors(c.pos_proj_ctx, m.weights.plan.primary);
    if (c.pos_proj_buffer == nullptr) {
        free_pos_proj(c);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_context * tmp = graph::new_context(4u << 20);
    if (tmp == nullptr) {
        free_pos_proj(c);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_tensor * in = ggml_new_tensor_2d(tmp, GGML_TYPE_F32, D, P);
    ggml_set_name(in, "pos_proj.pos_emb.in");
    ggml_set_input(in);
    ggml_cgraph * gf = graph::new_graph(tmp, 512);
    // No single result ties the layers together, so each copy into its persistent tensor is added
    // to the graph as a root of its own.
    for (size_t l = 0; gf != nullptr && l < n_layer; ++l)
        ggml_build_forward_expand(gf, ggml_cpy(tmp, ggml_mul_mat(tmp, m.w.blocks[l].view.linear_pos_w, in), c.pos_proj[l]));
    // Gives up the allocation of the chunk's graph, after which that graph's tensors must not be
    // read. emit_streaming_chunk therefore calls this function after it has fetched the output and
    // carried the caches.
    ggml_backend_sched_reset(s.sched);
    harkwell_status st = HARKWELL_OK;
    if (gf == nullptr || !ggml_backend_sched_alloc_graph(s.sched, gf)) {
        st = HARKWELL_ERR_BACKEND;
    } else {
        ggml_backend_tensor_set(in, s.pos_emb_host.data(), 0, static_cast<size_t>(D * P) * sizeof(float));
        configure_sched_n_threads(s.sched, s.n_threads);
        if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) st = HARKWELL_ERR_BACKEND;
    }
    // Reset before tmp is freed, so the scheduler is not left with an allocation for tensors that
    // are gone.
    ggml_backend_sched_reset(s.sched);
    ggml_free(tmp);
    if (st != HARKWELL_OK) {
        free_pos_proj(c);
        return st;
    }
    c.pos_proj_len = static_cast<int32_t>(P);
    return HARKWELL_OK;
}

// "stream.chunk.<chunk>.<what>" (what may hold a %d for the layer).
void dump_chunk(int chunk, const char * what, int layer, const float * data, std::vector<int64_t> shape,
                const char * stage) {
    char tail[64], name[96];
    // The argument what is itself the format, so cache_lc_in_%d with layer 11 in chunk 3 ends as
    // stream.chunk.3.cache_lc_in_11; a name without %d leaves the layer unused.
    std::snprintf(tail, sizeof tail, what, layer);
    std::snprintf(name, sizeof name, "stream.chunk.%d.%s", chunk, tail);
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    debug::dump_host_f32(name, data, n, shape.data(), static_cast<int>(shape.size()), stage);
}

void dump_cache(int chunk, const char * what, int layer, const ggml_tensor * t, const char * stage) {
    if (t == nullptr || t->buffer == nullptr) return;
    std::vector<float> host(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, host.data(), 0, host.size() * sizeof(float));
    // ggml puts the fastest-varying dimension in ne[0], so the shape is reversed into the usual
    // row-major order.
    dump_chunk(chunk, what, layer, host.data(), {t->ne[1], t->ne[0]}, stage);
}

// The first, middle and last layer.
std::vector<int> dump_layers(int n_layer) {
    // 24 layers give 0, 12 and 23; a single layer gives 0 three times, which the sort and unique
    // reduce to one.
    std::vector<int> out = {0, n_layer / 2, n_layer - 1};
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Values past the tensor's length are ignored and missing ones become after: 5 values for 7
// entries with after = 1 leave the last two at 1.
void fill_masks(ggml_tensor * t, const float * values, int n, float after) {
    if (t == nullptr) return;
    const int64_t M = ggml_nelements(t);
    std::vector<float> v(static_cast<size_t>(M), after);
    for (int64_t i = 0; i < std::min<int64_t>(n, M); ++i) v[static_cast<size_t>(i)] = values[i];
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

}  // namespace

// Works on a half-built set as well, which init_streaming_caches relies on when a tensor or the
// buffer cannot be had. The layer vectors are cleared because they point into the freed context.
void ParakeetStreamingCaches::release() {
    if (buffer != nullptr) safe_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    last_channel.clear();
    last_time.clear();
    last_k.clear();
    last_v.clear();
    initialized = false;
    free_pos_proj(*this);
}

// Allocates the caches once; later calls return at once, and the sizes depend on the model alone.
// Contents are not zeroed here, so begin_cache_aware follows with clear_streaming_caches.
harkwell_status init_streaming_caches(ParakeetSession & s, const ParakeetModel & m) {
    ParakeetStreamingCaches & c = s.caches;
    if (c.initialized) return HARKWELL_OK;
    const ParakeetHParams & hp = m.hp;
    const int n_layer = static_cast<int>(m.w.blocks.size()), D = hp.d_model, T = hp.att_context_left;
    // A negative left context selects the fully causal kernel - 1: a kernel of 9 keeps 8 past
    // frames.
    const int K1 = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
    if (n_layer <= 0 || D <= 0 || T <= 0 || K1 <= 0) {
        log_msg(HARKWELL_LOG_ERROR,
                "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n_layer,
                D, T, K1);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    c.ctx = graph::new_context((4 * static_cast<size_t>(n_layer) + 8) * ggml_tensor_overhead());
    if (c.ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    for (auto * v : {&c.last_channel, &c.last_time, &c.last_k, &c.last_v}) v->assign(static_cast<size_t>(n_layer), nullptr);
    for (int l = 0; l < n_layer; ++l) {
        const size_t i = static_cast<size_t>(l);
        // Channel, key and value caches hold a row of D values for each of T past frames; the
        // convolution cache is turned round, with its K1 time steps running fastest for each of D
        // channels. Both attention forms are allocated, though a chunk writes back either keys and
        // values or channels.
        c.last_channel[i] = named_2d(c.ctx, D, T, "stream.cache.last_channel.%d", l);
        c.last_time[i] = named_2d(c.ctx, K1, D, "stream.cache.last_time.%d", l);
        c.last_k[i] = named_2d(c.ctx, D, T, "stream.cache.last_k.%d", l);
        c.last_v[i] = named_2d(c.ctx, D, T, "stream.cache.last_v.%d", l);
        if (!c.last_channel[i] || !c.last_time[i] || !c.last_k[i] || !c.last_v[i]) {
            c.release();
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }
    // One buffer for the four kinds lets clear_streaming_caches zero them in a single call.
    c.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, m.weights.plan.primary);
    if (c.buffer == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        c.release();
        return HARKWELL_ERR_BACKEND;
    }
    c.channel_len = 0;
    c.mel_consumed = 0;
    c.initialized = true;
    return HARKWELL_OK;
}

// The positional projections have a buffer of their own and survive this, so a new stream can use
// them again.
void clear_streaming_caches(ParakeetStreamingCaches & c) {
    if (c.buffer != nullptr) ggml_backend_buffer_clear(c.buffer, 0);
}

// Used by both stream modes. The LSTM state is sized from the decoder's layers, -1 stands for no
// token yet, and frame_offset restarts the token times at 0.
void reset_streaming_decoder_state(ParakeetSession & s, const ParakeetModel & m) {
    s.decoder.lstm.reset(static_cast<int>(m.host_decoder.layers.size()), m.host_decoder.pred_hidden);
    s.decoder.last_token = -1;
    s.decoder.frame_offset = 0;
}

// Runs one chunk from mel to tokens: build the graph, allocate it, upload the inputs, compute,
// fetch the output, copy the caches, decode. n_frames includes the repeated pre-encode frames,
// drop_frames goes to the encoder builder as drop_extra, and advance_frames is what mel_consumed
// grows by. Both masks may be null.
harkwell_status emit_streaming_chunk(ParakeetSession & s, const ParakeetModel & m, const float * mel, int n_frames,
                                     int drop_frames, int advance_frames, const float * spk_mask, const float * bg_mask,
                                     int n_mask) {
    const ParakeetHParams & hp = m.hp;
    ParakeetStreamingCaches & c = s.caches;
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = graph::new_context(16u << 20);
    if (s.compute_ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    if (!c.initialized || mel == nullptr || n_frames <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                static_cast<void *>(s.compute_ctx), n_frames);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (hp.subsampling_factor != 8) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (hp.att_context_style != kChunkedLimited) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const bool dumps = debug::enabled();
    const int n_layer = static_cast<int>(m.w.blocks.size());
    if (dumps) {
        dump_chunk(c.chunk_index, "mel_in", 0, mel, {hp.num_mels, n_frames}, "streaming.mel_in");
        for (int l : dump_layers(n_layer)) {
            dump_cache(c.chunk_index, "cache_lc_in_%d", l, c.last_channel[static_cast<size_t>(l)], "streaming.cache_in");
            dump_cache(c.chunk_index, "cache_lt_in_%d", l, c.last_time[static_cast<size_t>(l)], "streaming.cache_in");
        }
    }
    // The in_ members are the persistent cache tensors; the out_ members come back from the
    // builder as tensors of this graph and are copied into the persistent ones after the
    // computation.
    fastconformer::StreamCacheIO io;
    io.in_channel = c.last_channel;
    io.in_time = c.last_time;
    io.in_k = c.last_k;
    io.in_v = c.last_v;
    io.pos_proj = c.pos_proj;
    io.pos_proj_len = c.pos_proj_len;
    fastconformer::StreamEncoderParams ep;
    ep.d_model = hp.d_model;
    ep.n_heads = hp.n_heads;
    ep.conv_kernel = hp.conv_kernel;
    ep.xscaling = hp.xscaling;
    ep.conv_left = hp.conv_context_left;
    ep.conv_right = hp.conv_context_right;
    ep.batch_norm = hp.conv_norm_type == 0;
    ep.policy = conformer::default_conv_policy(m.backend_name.c_str(), true);
    ep.drop_extra = drop_frames;
    // Dumps read the attention inputs, which only the channel caches hold.
    ep.kv_cache = !debug::enabled();
    ep.label = "parakeet stream";
    ggml_tensor * spk_in = nullptr;
    ggml_tensor * bg_in = nullptr;
    if (hp.has_spk_kernel) {
        const bool with_masks = spk_mask != nullptr && bg_mask != nullptr;
        const ParakeetWeights * w = &m.w;
        // spk_in and bg_in are captured by reference so that the code after the builder can upload
        // the masks. Unless both masks are given they stay null, and the injection is applied with
        // null inputs.
        ep.after_subsampling = [w, with_masks, &spk_in, &bg_in](ggml_context * ctx, ggml_tensor * x) {
            if (with_masks) {
                spk_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]);
                ggml_set_name(spk_in, "stream.spk_mask.in");
                ggml_set_input(spk_in);
                bg_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]);
                ggml_set_name(bg_in, "stream.bg_mask.in");
                ggml_set_input(bg_in);
            }
            return apply_spk_kernel_injection(ctx, *w, x, spk_in, bg_in);
        };
    }
    const fastconformer::StreamEncoderGraph g =
        fastconformer::build_encoder_streaming(s.compute_ctx, {m.w.pre_encode, m.w.blocks}, ep, io, n_frames, hp.num_mels);
    if (g.mel_in == nullptr || g.enc_final == nullptr || g.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_tensor * out = g.enc_final;
    ggml_tensor * one_hot = nullptr;
    if (hp.has_prompt) {
        one_hot = ggml_new_tensor_4d(s.compute_ctx, GGML_TYPE_F32, hp.num_prompts, g.T, 1, 1);
        if (one_hot == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
            return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_set_name(one_hot, "prompt.one_hot.in");
        ggml_set_input(one_hot);
        out = apply_prompt_network(s.compute_ctx, m, g.enc_final, one_hot);
        // Marked as an output so the allocator does not reuse its memory for later tensors of the
        // graph.
        ggml_set_output(g.enc_final);
        ggml_build_forward_expand(g.graph, g.enc_final);
    }
    ggml_set_output(out);
    ggml_build_forward_expand(g.graph, out);

    if (harkwell_status st = ensure_sched(s, m); st != HARKWELL_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet stream: alloc_graph failed");
        return HARKWELL_ERR_BACKEND;
    }
    ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(hp.num_mels) * n_frames * sizeof(float));
    // K counts key positions, the full left cache plus the new frames; Q counts the queries. With
    // a left context of 56 and K = 60, n_new below is 4.
    const int64_t K = g.chunked_mask->ne[0], Q = g.chunked_mask->ne[1];
    if (spk_in != nullptr && bg_in != nullptr && spk_mask != nullptr && bg_mask != nullptr) {
        fill_masks(spk_in, spk_mask, n_mask, 1.0f);
        fill_masks(bg_in, bg_mask, n_mask, 0.0f);
    }
    if (g.pos_emb != nullptr) {
        const int64_t P = g.pos_emb->ne[1];
        // Kept in the session, not in a local, because ensure_pos_proj_cache reads it after the
        // computation.
        s.pos_emb_host = fastconformer::rel_pos_table(hp.d_model, {P, K - 1});
        ggml_backend_tensor_set(g.pos_emb, s.pos_emb_host.data(), 0, s.pos_emb_host.size() * sizeof(float));
    }
    // Built anew for each chunk, since channel_len says how much of the cache is filled and grows
    // during the first chunks. att_left and att_right are the pair chosen at stream start, while
    // hp.att_context_left is the allocated width.
    const std::vector<float> mask =
        fastconformer::streaming_chunk_mask(K, Q, hp.att_context_left, c.channel_len, c.att_left, c.att_right);
    ggml_backend_tensor_set(g.chunked_mask, mask.data(), 0, mask.size() * sizeof(float));
    if (one_hot != nullptr) {
        const char * lang = s.stream_run_params.language;
        // An unknown language ends the chunk here, before the computation, with the caches, the
        // decoder state and mel_consumed unchanged.
        const int32_t p = resolve_prompt_id(hp, lang);
        if (p < 0) {
            const char * q = lang != nullptr ? "\"" : "";
            log_msg(HARKWELL_LOG_ERROR, "parakeet stream: language %s%s%s not in prompt dictionary", q,
                    lang != nullptr ? lang : "<null>", q);
            return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;
        }
        std::vector<float> oh;
        if (!fill_prompt_one_hot(oh, static_cast<int>(one_hot->ne[0]), static_cast<int>(one_hot->ne[1]), 1, {p})) {
            log_msg(HARKWELL_LOG_ERROR, "parakeet stream: prompt_id %d out of range [0, %d)", p,
                    static_cast<int>(one_hot->ne[0]));
            return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(one_hot, oh.data(), 0, oh.size() * sizeof(float));
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    if (const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, g.graph); gs != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet stream: graph_compute failed (%d)", static_cast<int>(gs));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int64_t D = hp.d_model, n_new = K - hp.att_context_left;
    // The clamp keeps a negative count from turning into a huge size_t.
    s.enc_out_host.resize(static_cast<size_t>(std::max<int64_t>(n_new, 0) * D));
    ggml_backend_tensor_get(out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    if (dumps) {
        dump_chunk(c.chunk_index, "enc_out", 0, s.enc_out_host.data(),
                   n_new == 1 ? std::vector<int64_t>{D} : std::vector<int64_t>{n_new, D}, "streaming.enc_out");
        for (int l : dump_layers(n_layer)) {
            dump_cache(c.chunk_index, "cache_lc_out_%d", l, io.out_channel[static_cast<size_t>(l)], "streaming.cache_out");
            dump_cache(c.chunk_index, "cache_lt_out_%d", l, io.out_time[static_cast<size_t>(l)], "streaming.cache_out");
        }
    }

    // Carry the caches to the next chunk.
    const auto carry = [&](ggml_tensor * from, ggml_tensor * to, size_t layer) {
        if (from == nullptr || from->buffer == nullptr || to == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                    static_cast<int>(layer), hp.att_context_right);
            return false;
        }
        ggml_backend_tensor_copy(from, to);
        return true;
    };
    // Starts after the whole graph has run, so the computation reads the caches as the previous
    // chunk left them. A non-empty out_k means keys and values were produced and are carried;
    // otherwise the channel cache is.
    for (size_t l = 0; l < m.w.blocks.size(); ++l) {
        bool ok = true;
        if (!io.out_k.empty()) {
            ok = carry(io.out_k[l], c.last_k[l], l) && carry(io.out_v[l], c.last_v[l], l);
        } else {
            ok = carry(io.out_channel[l], c.last_channel[l], l);
        }
        // Only a causal convolution reads (and so writes) its cache.
        if (ok && io.out_time[l] != nullptr) ok = carry(io.out_time[l], c.last_time[l], l);
        if (!ok) return HARKWELL_ERR_BACKEND;
    }
    // Grows until the cache is full: with 4 new frames a chunk and a left context of 56, it goes
    // 4, 8, 12 and so on, and stays at 56 from the 14th chunk.
    c.channel_len = static_cast<int32_t>(std::min<int64_t>(c.channel_len + n_new, hp.att_context_left));
    // Has to follow the copies above, as the fill resets the scheduler. It is needed just when the
    // row count differs from the stored one, and a failure is logged without ending the chunk,
    // whose output is already on the host.
    if (g.pos_emb != nullptr && g.pos_emb->ne[1] != c.pos_proj_len) {
        if (harkwell_status st = ensure_pos_proj_cache(s, m, g.pos_emb->ne[1]); st != HARKWELL_OK)
            log_msg(HARKWELL_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                    harkwell_status_string(st));
    }
    if (dumps) {
        const float len = static_cast<float>(c.channel_len);
        dump_chunk(c.chunk_index, "channel_len", 0, &len, {1}, "streaming.channel_len");
    }
    ++c.chunk_index;
    if (n_new <= 0) return HARKWELL_ERR_GGUF_LOAD;
    const int64_t t0 = ggml_time_us();
    // Decoding works on the fetched host copy and starts from the LSTM state and last token of the
    // previous chunk. New tokens land in raw_tokens, whose growth stream_feed and stream_finalize
    // watch.
    if (harkwell_status st = decode_rnnt_greedy_streaming(m.host_decoder, s.enc_out_host.data(), static_cast<int>(n_new),
                                                          hp.d_model, s.decoder.lstm, s.decoder.last_token,
                                                          static_cast<int32_t>(s.decoder.frame_offset), s.raw_tokens);
        st != HARKWELL_OK)
        return st;
    s.decode_us += ggml_time_us() - t0;
    s.decoder.frame_offset += n_new;
    // Raised last, so a chunk that fails leaves it alone. It counts new mel frames without the
    // repeated ones: of a chunk 41 wide, 32 are consumed, and the next chunk reads the last 9 of
    // them again.
    c.mel_consumed += advance_frames;
    return HARKWELL_OK;
}

}  // namespace harkwell::parakeet
