// One cache-aware chunk through the FastConformer encoder, and its attention mask.
#include "core/blocks/fastconformer_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/blocks/mask_values.h"
#include "core/graph_util.h"
#include "core/log.h"

namespace harkwell::fastconformer {

namespace {

// Builds the graph that runs one chunk of audio through the encoder with state carried over from
// earlier chunks, and computes a matching attention mask. The chunk's mel frames go through causal
// subsampling, optional scaling, dropping of leading frames and the hook, then through the blocks.
// Each block reads its layer's caches from io and gets fresh output tensors, which the builder
// stores back in io for the caller. Attention state travels either as keys and values or as
// channel frames, depending on what io supplies. streaming_chunk_mask then decides which cached
// and new frames each new frame may attend to.
bool sized(const std::vector<ggml_tensor *> & v, size_t n) {
    return v.size() == n && std::all_of(v.begin(), v.end(), [](const ggml_tensor * t) { return t != nullptr; });
}

// fmt must hold a single %d for the layer. Marking the tensor as an output keeps the ggml
// allocator from reusing its memory before the caller has read it.
ggml_tensor * cache_out(ggml_context * ctx, int64_t ne0, int64_t ne1, const char * fmt, size_t layer) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    if (t == nullptr) return nullptr;
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, fmt, static_cast<int>(layer));
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

}  // namespace

// enc_final is assigned last, after all blocks were built. On an earlier return the io outputs may
// be partly filled and must not be carried into the next chunk.
StreamEncoderGraph build_encoder_streaming(ggml_context * ctx, const EncoderWeights & weights,
                                           const StreamEncoderParams & params, StreamCacheIO & io,
                                           int64_t n_mel_frames, int64_t n_mels) {
    StreamEncoderGraph g;
    const char * label = params.label != nullptr ? params.label : "conformer stream";
    const size_t n_layers = weights.blocks.size();
    if (ctx == nullptr || n_mel_frames <= 0 || n_mels <= 0 || params.d_model <= 0 || params.n_heads <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%lld)", label,
                static_cast<void *>(ctx), static_cast<long long>(n_mel_frames));
        return g;
    }
    // Both cache lists are required for every layer, even if the convolution cache ends up unused
    // or key / value caching is on: the cache length is read from the first channel cache below.
    // That is also why an encoder without blocks is refused.
    if (n_layers == 0 || !sized(io.in_channel, n_layers) || !sized(io.in_time, n_layers)) {
        log_msg(HARKWELL_LOG_ERROR,
                "%s encoder: cache_io.in vectors must be sized to n_layers=%zu (got channel=%zu, time=%zu)", label,
                n_layers, io.in_channel.size(), io.in_time.size());
        return g;
    }
    g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, n_mels);
    ggml_set_name(g.mel_in, "stream.mel.in");
    ggml_set_input(g.mel_in);
    // Changed on a copy, so params stays as given; subsampling and blocks both use the causal
    // version.
    conformer::ConvPolicy policy = params.policy;
    policy.causal_pre_encode = true;
    ggml_tensor * x = conformer::build_pre_encode(ctx, weights.pre_encode,
                                                  ggml_reshape_4d(ctx, g.mel_in, n_mel_frames, n_mels, 1, 1), policy,
                                                  params.name_prefix, label, nullptr);  // [D, T, 1]
    if (x == nullptr) return g;
    g.pre_encode_out = x;
    if (params.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(params.d_model)));
    if (params.drop_extra > 0) {
        // At least one frame must remain, or the blocks would get an empty input.
        if (params.drop_extra >= x->ne[1]) {
            log_msg(HARKWELL_LOG_ERROR, "%s encoder: drop_extra=%d >= T_pre_enc=%lld", label, params.drop_extra,
                    static_cast<long long>(x->ne[1]));
            return g;
        }
        const int64_t keep = x->ne[1] - params.drop_extra;
        // Skips the first drop_extra frames by starting the view that many rows in: 6 frames with
        // drop_extra = 2 keep frames 2 to 5. pre_encode_out above still holds all 6.
        x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], keep, 1, x->nb[1], x->nb[2], params.drop_extra * x->nb[1]));
    }
    if (params.after_subsampling) {
        x = params.after_subsampling(ctx, x);
        if (x == nullptr) return g;
    }
    const int64_t D = params.d_model, T = x->ne[1];
    // Layer 0 speaks for all layers: the mask, the positions and every output cache are sized from
    // its length, so the input caches must share it.
    const int64_t Tc = io.in_channel[0]->ne[1];
    g.T = T;
    g.Tc = Tc;
    // If any key or value tensor is missing, the build falls back to channel caches without an
    // error; callers should read g.kv_mode to know which outputs exist.
    g.kv_mode = params.kv_cache && sized(io.in_k, n_layers) && sized(io.in_v, n_layers);
    // Queries are the T new frames, keys the Tc cached ones plus the T new. Distances run from Tc
    // + T - 1 down to -(T - 1): Tc = 70 and T = 2 give 73 rows, from +71 to -1.
    const int64_t P = Tc + 2 * T - 1;
    // Projected positions can be reused only if they were made for this same row count; a chunk of
    // another length falls back to the table input. On reuse g.pos_emb is not created, so there is
    // nothing to upload.
    const bool memo = io.pos_proj_len == P && sized(io.pos_proj, n_layers);
    if (!memo) {
        g.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, P);
        ggml_set_name(g.pos_emb, "stream.pos_emb.in");
        ggml_set_input(g.pos_emb);
    }
    g.chunked_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tc + T, T, 1, 1);
    ggml_set_name(g.chunked_mask, "stream.attn.chunked_mask.in");
    ggml_set_input(g.chunked_mask);
    // Needed before the block loop, because the blocks receive the graph through bp.cache_graph.
    g.graph = graph::new_graph(ctx, params.graph_size);
    if (g.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", label);
        return g;
    }

    conformer::BlockParams bp;
    bp.d_model = params.d_model;
    bp.n_heads = params.n_heads;
    bp.conv_kernel = params.conv_kernel;
    bp.use_flash = false;
    bp.set_policy(policy);
    bp.use_chunked_mask = 1;
    bp.chunked_mask = g.chunked_mask;
    bp.conv_left = params.conv_left;
    bp.conv_right = params.conv_right;
    bp.conv_norm = params.batch_norm ? 0 : 1;
    bp.chunk_len = static_cast<int32_t>(T);
    bp.cache_graph = g.graph;
    // The convolution cache takes part only where the module pads unequal sides with it.
    const bool conv_cache = params.conv_left >= 0 && params.conv_right >= 0 && params.conv_left != params.conv_right &&
                            params.conv_left > 0;
    // Clears pointers left from an earlier chunk's graph. Entries this mode doesn't produce stay
    // null, and the key and value lists are empty without kv_mode. Convolution padding of 8 left
    // and 0 right fills out_time; 4 and 4 leaves it null.
    io.out_channel.assign(n_layers, nullptr);
    io.out_time.assign(n_layers, nullptr);
    io.out_k.assign(g.kv_mode ? n_layers : 0, nullptr);
    io.out_v.assign(g.kv_mode ? n_layers : 0, nullptr);
    for (size_t j = 0; j < n_layers; ++j) {
        // bp is shared by all layers, so each per-layer cache pointer is set again on every pass;
        // a stale one would tie this block to the previous layer's cache.
        bp.cache_tm_in = bp.cache_tm_out = nullptr;
        if (conv_cache) {
            // Time comes first here, [conv_left, D], while the attention caches below are [D, Tc].
            io.out_time[j] = cache_out(ctx, params.conv_left, D, "stream.cache_tm_out.%d", j);
            if (io.out_time[j] == nullptr) return g;
            bp.cache_tm_in = io.in_time[j];
            bp.cache_tm_out = io.out_time[j];
        }
        bp.cache_ch_in = io.in_channel[j];
        bp.cache_ch_out = nullptr;
        bp.cache_k_in = bp.cache_v_in = bp.cache_k_out = bp.cache_v_out = nullptr;
        if (g.kv_mode) {
            io.out_k[j] = cache_out(ctx, D, Tc, "stream.cache_k_out.%d", j);
            io.out_v[j] = cache_out(ctx, D, Tc, "stream.cache_v_out.%d", j);
            if (io.out_k[j] == nullptr || io.out_v[j] == nullptr) return g;
            bp.cache_k_in = io.in_k[j];
            bp.cache_v_in = io.in_v[j];
            bp.cache_k_out = io.out_k[j];
            bp.cache_v_out = io.out_v[j];
        } else {
            io.out_channel[j] = cache_out(ctx, D, Tc, "stream.cache_ch_out.%d", j);
            if (io.out_channel[j] == nullptr) return g;
            bp.cache_ch_out = io.out_channel[j];
        }
        bp.pos_proj = memo ? io.pos_proj[j] : nullptr;
        x = conformer::build_conformer_block(ctx, x, g.pos_emb, weights.blocks[j].view, bp, nullptr);
        if (x == nullptr) return g;
    }
    g.enc_final = conformer::named(x, "enc.final");
    return g;
}

std::vector<float> streaming_chunk_mask(int64_t K, int64_t Q, int64_t cache_len, int64_t valid_cache, int32_t att_left,
                                        int32_t att_right) {
    std::vector<float> out(static_cast<size_t>(std::max<int64_t>(K * Q, 0)), mask::kHidden);
    // Past this point att_right is at least 0, so the chunk length used as a divisor is at least
    // 1.
    if (att_right < 0) return out;
    const int64_t chunk = static_cast<int64_t>(att_right) + 1;
    const int64_t left_chunks = att_left / chunk;
    // Valid cache frames sit at the end of the cache, next to the new ones; the unfilled slots
    // before them stay hidden.
    const int64_t first_valid = cache_len - valid_cache;
    for (int64_t r = 0; r < Q; ++r) {
        // Query r is key K - Q + r, and chunks are counted from key 0, the start of the cache. New
        // frames therefore line up with chunk borders when K - Q is a multiple of the chunk
        // length.
        const int64_t c = (K - Q + r) / chunk;
        // With K = 6, Q = 2, a cache of 4 with 1 valid frame, att_left = 4 and att_right = 1,
        // query 0 is key 4 in chunk 2. Two chunks back would reach key 0, but first_valid raises
        // the start to 3, so it sees keys 3 to 5.
        const int64_t from = std::max({first_valid, std::max<int64_t>(0, c - left_chunks) * chunk, int64_t{0}});
        const int64_t to = std::min((c + 1) * chunk, K);
        for (int64_t k = from; k < to; ++k) out[static_cast<size_t>(r * K + k)] = 0.0f;
    }
    return out;
}

}  // namespace harkwell::fastconformer
