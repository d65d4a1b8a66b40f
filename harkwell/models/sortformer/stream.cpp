// Sortformer streaming: parameters and presets, the per-chunk graphs (pre-encode, then the network over speaker
// cache + FIFO + chunk) and the host update of the cache and FIFO between chunks.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/backend.h"
#include "core/env.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/sortformer/sortformer.h"

namespace harkwell::sortformer {

namespace {

// Computes speaker probabilities chunk by chunk. For each chunk, run_diar_streaming_core cuts a
// mel window, pre-encodes it in one graph, then runs a second graph over speaker cache, FIFO and
// chunk joined in that order. streaming_update_sync relies on this order to slice the
// probabilities, moves the chunk's core frames into the FIFO, passes old FIFO frames on to the
// cache and appends the core's rows to the output. Between chunks everything lives in host
// vectors, because each chunk discards the previous graph context. resolve_stream_params settles
// the lengths beforehand, from the model, a preset and the environment.
struct Preset {
    const char * name;
    int32_t chunk_len, right_context, fifo_len, update_period, spkcache_len;
};

// Row order matters: presets 1 to 3 index the first three rows, while "small" can be chosen only
// by name through the environment. Lengths are in encoder frames, so at u = 8 a chunk_len of 340
// spans 2720 mel frames.
constexpr Preset k_presets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// Left context is not part of a preset and keeps the value it had.
void apply_preset(SortformerStreamParams & p, const Preset & row) {
    p.chunk_len = row.chunk_len;
    p.chunk_right_context = row.right_context;
    p.fifo_len = row.fifo_len;
    p.spkcache_update_period = row.update_period;
    p.spkcache_len = row.spkcache_len;
}

// A value that cannot work is ignored with a warning, so a stray variable never breaks a run.
void env_override(const char * name, int32_t & field, int32_t min) {
    const char * text = env::str(name);
    if (text == nullptr) return;
    char * end = nullptr;
    // strtol sets errno only on failure, so a stale value has to be cleared before the call.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Text that does not start with a number is passed over without a warning; a number out of
    // range is reported. The upper bound is 1 << 20, or 1048576.
    if (end == text) return;
    if (errno == ERANGE || v < min || v > (1 << 20)) {
        log_msg(HARKWELL_LOG_WARN, "sortformer: %s=%s ignored (must be at least %d)", name, text, min);
        return;
    }
    field = static_cast<int32_t>(v);
}

bool name_has(const char * name, const char * part) { return name != nullptr && std::strstr(name, part) != nullptr; }

// Direct depthwise convolution is the default in the blocks on every backend, but in the
// pre-encode only where the backend name does not contain Metal. One pair of variables overrides
// both choices. A null name counts as not Metal.
conformer::ConvPolicy chunk_policy(const char * backend_name) {
    conformer::ConvPolicy p;
    p.direct_pw = conformer::detect_direct_pw(backend_name);
    p.direct_dw = conformer::resolve_conv_direct("HARKWELL_CONV_DIRECT_DW", "HARKWELL_CONV_NO_DIRECT_DW", true);
    p.pre_encode_direct_dw = conformer::resolve_conv_direct(
        "HARKWELL_CONV_DIRECT_DW", "HARKWELL_CONV_NO_DIRECT_DW",
        !name_has(backend_name, "Metal") && !name_has(backend_name, "metal"));
    return p;
}

harkwell_status compute(ggml_backend_sched * sched, ggml_cgraph * graph, int32_t n_threads, const char * what) {
    configure_sched_n_threads(sched, n_threads);
    if (ggml_backend_sched_graph_compute(sched, graph) != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "sortformer streaming: %s compute failed", what);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    return HARKWELL_OK;
}

// Pops the debug name prefix on every way out of a chunk.
struct NamePrefix {
    explicit NamePrefix(const char * p) { debug::push_name_prefix(p); }
    ~NamePrefix() { debug::pop_name_prefix(); }
};

}  // namespace

// Each chunk frees only the context before it, so the last one is still held here.
DiarStreamScratch::~DiarStreamScratch() {
    if (ctx != nullptr) ggml_free(ctx);
}

// Later sources win: the model's values, then the caller's preset, then a preset named in the
// environment, then single variables. The buffered-mode fields stay 0, so the result always
// describes regular mode.
SortformerStreamParams resolve_stream_params(const SortformerHParams & hp, int32_t preset) {
    SortformerStreamParams p;
    p.chunk_len = hp.stream_chunk_len > 0 ? hp.stream_chunk_len : 188;
    p.spkcache_len = hp.stream_spkcache_len > 0 ? hp.stream_spkcache_len : 188;
    p.spkcache_update_period = hp.stream_spkcache_update_period > 0 ? hp.stream_spkcache_update_period : 188;
    // Taken as it is, without a fallback, because 0 is a meaningful length: every core frame then
    // moves straight on to the speaker cache.
    p.fifo_len = hp.stream_fifo_len;
    p.chunk_left_context = 1;
    p.chunk_right_context = 1;
    if (preset >= 1 && preset <= 3) apply_preset(p, k_presets[preset - 1]);
    if (const char * name = env::str("HARKWELL_SORTFORMER_STREAM_PRESET")) {
        // A name that matches no row leaves the parameters unchanged.
        for (const Preset & row : k_presets)
            if (std::strcmp(row.name, name) == 0) apply_preset(p, row);
    }
    env_override("HARKWELL_SORTFORMER_STREAM_CHUNK_LEN", p.chunk_len, 1);
    env_override("HARKWELL_SORTFORMER_STREAM_FIFO_LEN", p.fifo_len, 0);
    env_override("HARKWELL_SORTFORMER_STREAM_SPKCACHE_LEN", p.spkcache_len, 1);
    env_override("HARKWELL_SORTFORMER_STREAM_UPDATE_PERIOD", p.spkcache_update_period, 1);
    env_override("HARKWELL_SORTFORMER_STREAM_RC", p.chunk_right_context, 0);
    env_override("HARKWELL_SORTFORMER_STREAM_LC", p.chunk_left_context, 0);
    return p;
}

// Writes one sinusoid row per relative offset, from the largest positive to the largest negative.
// For L = 5 the centre is 2 and the rows stand for 2, 1, 0, -1, -2.
void fill_rel_pos_emb(std::vector<float> & table, std::vector<float> & freq, int32_t L, int32_t D) {
    table.assign(static_cast<size_t>(std::max(L, 0)) * static_cast<size_t>(std::max(D, 0)), 0.0f);
    freq.assign(static_cast<size_t>(std::max(D, 0) / 2), 0.0f);
    // The tables are already sized and zeroed, so a degenerate shape gives defined contents.
    if (D < 2 || L <= 0) return;
    // 9.2103405 is ln(10000), so entry i is 10000^(-2i/D): for D = 4 the frequencies are 1 and
    // 0.01.
    for (int32_t i = 0; i < D / 2; ++i)
        freq[static_cast<size_t>(i)] = std::exp(static_cast<float>(2 * i) * (-9.2103405f / static_cast<float>(D)));
    const int32_t centre = (L - 1) / 2;
    for (int32_t j = 0; j < L; ++j) {
        const float p = static_cast<float>(centre - j);
        float * row = table.data() + static_cast<size_t>(j) * static_cast<size_t>(D);
        for (int32_t i = 0; i < D / 2; ++i) {
            row[2 * i] = std::sin(p * freq[static_cast<size_t>(i)]);
            row[2 * i + 1] = std::cos(p * freq[static_cast<size_t>(i)]);
        }
    }
}

// A post-norm block: attention and feed-forward each add their residual first and normalise
// afterwards. D must be a multiple of n_heads, or the integer division loses width when the heads
// are split.
ggml_tensor * tf_block(ggml_context * ctx, const SortformerTfBlock & b, ggml_tensor * x, int32_t D, int32_t n_heads,
                       int32_t) {
    const int64_t h = D / n_heads;
    ggml_tensor * q = transformer::split_heads(ctx, graph::linear(ctx, b.q_w, x, b.q_b), h, n_heads);
    ggml_tensor * k = transformer::split_heads(ctx, graph::linear(ctx, b.k_w, x, b.k_b), h, n_heads);
    ggml_tensor * v = transformer::split_heads(ctx, graph::linear(ctx, b.v_w, x, b.v_b), h, n_heads);
    // Every frame of the pass sees every frame: no mask.
    ggml_tensor * a = transformer::attend(ctx, q, k, v, nullptr, transformer::AttnOpts{});
    ggml_tensor * y = ggml_add(ctx, graph::linear(ctx, b.out_w, a, b.out_b), x);
    y = transformer::layer_norm(ctx, y, b.norm_1_w, b.norm_1_b, 1e-5f);
    ggml_tensor * f = graph::linear(ctx, b.ff_out_w, ggml_relu(ctx, graph::linear(ctx, b.ff_in_w, y, b.ff_in_b)),
                                    b.ff_out_b);
    return transformer::layer_norm(ctx, ggml_add(ctx, f, y), b.norm_2_w, b.norm_2_b, 1e-5f);
}

// Projects the encoder width to the transformer width, runs the blocks and ends in one sigmoid per
// speaker. The sigmoids are independent, so several speakers can be active in a frame and a row
// may sum to more than 1. The offline pass looks up two of the tensors by the names given here.
ggml_tensor * diar_head(ggml_context * ctx, const SortformerWeights & w, const SortformerHParams & hp,
                        ggml_tensor * enc) {
    ggml_tensor * x = conformer::named(graph::linear(ctx, w.enc_proj_w, enc, w.enc_proj_b), "enc.encoder_proj.out");
    const int32_t v = static_cast<int32_t>(x->ne[1]);
    for (const SortformerTfBlock & b : w.tf_blocks) x = tf_block(ctx, b, x, hp.tf_d_model, hp.tf_n_heads, v);
    x = conformer::named(x, "enc.transformer.out");
    x = ggml_relu(ctx, graph::linear(ctx, w.fc1_w, ggml_relu(ctx, x), w.fc1_b));
    return conformer::named(ggml_sigmoid(ctx, graph::linear(ctx, w.single_spk_head_w, x, w.single_spk_head_b)),
                            "diar.preds");
}

// Expects preds to hold v rows ordered as e cache frames, f FIFO frames and T chunk frames, and
// chunk_emb to hold the T pre-encoded frames. lc and rc are the context frames at the chunk's two
// ends; they helped the network but are neither stored nor output.
void streaming_update_sync(SortformerStreamState & st, const SortformerStreamParams & params, int32_t S, int32_t D,
                           const float * chunk_emb, int32_t T, const float * preds, int32_t v, int32_t lc,
                           int32_t rc) {
    const size_t s = static_cast<size_t>(std::max(S, 0)), d = static_cast<size_t>(std::max(D, 0));
    const int32_t e = st.spkcache_frames, f = st.fifo_frames;
    // Core frames are those between the contexts: T = 14 with lc = 1 and rc = 7 leaves 6. The
    // second bound keeps the slice inside the v rows, and max stops a short chunk from giving a
    // negative count.
    const int32_t c = std::max(0, std::min(T - lc - rc, v - e - f - lc));
    // 1. The FIFO's probabilities from this pass.
    st.fifo_preds.assign(preds + static_cast<size_t>(e) * s, preds + static_cast<size_t>(e + f) * s);
    // 2. The chunk's core frames join the FIFO.
    const float * core_p = preds + static_cast<size_t>(e + f + lc) * s;
    const float * core_e = chunk_emb + static_cast<size_t>(lc) * d;
    st.fifo.insert(st.fifo.end(), core_e, core_e + static_cast<size_t>(c) * d);
    st.fifo_preds.insert(st.fifo_preds.end(), core_p, core_p + static_cast<size_t>(c) * s);
    st.fifo_frames = f + c;
    // 3. An over-full FIFO feeds the speaker cache.
    if (st.fifo_frames > params.fifo_len) {
        // Pops at least a whole update period, so the cache does not change on every chunk. With
        // fifo_len 188, period 144 and chunks of 6, the FIFO first overflows at 192 frames: max(4,
        // 144) = 144 are popped and 48 remain. The outer min stops a long period from popping more
        // than there is.
        const int32_t p = std::min(std::max(st.fifo_frames - params.fifo_len, params.spkcache_update_period),
                                   st.fifo_frames);
        const size_t pe = static_cast<size_t>(p) * d, pp = static_cast<size_t>(p) * s;
        int64_t k = 0;
        std::vector<double> sum(d, 0.0);
        for (int32_t t = 0; t < p; ++t) {
            float total = 0.0f;
            for (size_t j = 0; j < s; ++j) total += st.fifo_preds[static_cast<size_t>(t) * s + j];
            // A frame counts as silence when its probabilities summed over all speakers stay below
            // the threshold, so several faint speakers together can lift it above.
            if (total < params.sil_threshold) {
                ++k;
                for (size_t j = 0; j < d; ++j) sum[j] += st.fifo[static_cast<size_t>(t) * d + j];
            }
        }
        if (k > 0) {
            if (st.mean_sil_emb.size() != d) st.mean_sil_emb.assign(d, 0.0f);
            const double n = static_cast<double>(st.n_sil_frames);
            const double denom = std::max<double>(n + static_cast<double>(k), 1.0);
            // A running mean over all silent frames so far: with n = 3 earlier frames and k = 1
            // new one, the old mean weighs 3/4.
            for (size_t j = 0; j < d; ++j)
                st.mean_sil_emb[j] = static_cast<float>((st.mean_sil_emb[j] * n + sum[j]) / denom);
            st.n_sil_frames += k;
        }
        // Copied before the FIFO is erased, because the cache's probabilities need these rows
        // afterwards.
        std::vector<float> popped_p(st.fifo_preds.begin(), st.fifo_preds.begin() + static_cast<std::ptrdiff_t>(pp));
        st.spkcache.insert(st.spkcache.end(), st.fifo.begin(), st.fifo.begin() + static_cast<std::ptrdiff_t>(pe));
        st.fifo.erase(st.fifo.begin(), st.fifo.begin() + static_cast<std::ptrdiff_t>(pe));
        st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + static_cast<std::ptrdiff_t>(pp));
        st.fifo_frames -= p;
        st.spkcache_frames += p;
        // Must come before the block below: that block sets the flag and appends the popped rows
        // itself, so the reverse order would add them twice.
        if (st.spkcache_preds_valid) st.spkcache_preds.insert(st.spkcache_preds.end(), popped_p.begin(), popped_p.end());
        if (st.spkcache_frames > params.spkcache_len) {
            // Until the cache first overflows it keeps no probabilities. They are then built from
            // this pass, the first e rows for the old cache frames followed by the popped rows,
            // matching the order of the embeddings. From then on they are carried along instead of
            // being taken from each pass.
            if (!st.spkcache_preds_valid) {
                st.spkcache_preds.assign(preds, preds + static_cast<size_t>(e) * s);
                st.spkcache_preds.insert(st.spkcache_preds.end(), popped_p.begin(), popped_p.end());
                st.spkcache_preds_valid = true;
            }
            compress_spkcache(st, params, S, D);
        }
    }
    // 4. The chunk's core probabilities are the output.
    st.out_preds.insert(st.out_preds.end(), core_p, core_p + static_cast<size_t>(c) * s);
    st.out_frames += c;
}

// mel is mel-major, n_mels rows of N values. Output collects in sc.state, where an error or abort
// leaves the rows of the chunks already finished.
harkwell_status run_diar_streaming_core(DiarStreamScratch & sc, const SortformerHParams & hp,
                                        const ConformerView & conf, const SortformerWeights & w,
                                        const char * backend_name, ggml_backend_sched * sched, int32_t n_threads,
                                        const SortformerStreamParams & params, const float * mel, int32_t n_mels,
                                        int32_t N, harkwell_session * session) {
    const int64_t u = hp.enc_subsampling_factor;
    const int32_t S = hp.max_speakers, D = conf.dims.d_model;
    if (u <= 0 || mel == nullptr || sched == nullptr || params.chunk_len <= 0 || S <= 0 || D <= 0 || n_mels <= 0)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    SortformerStreamState & st = sc.state;
    // Each call starts from empty cache, FIFO and output, so nothing carries over from an earlier
    // input.
    st = SortformerStreamState{};
    st.mean_sil_emb.assign(static_cast<size_t>(D), 0.0f);
    const bool buffered = params.first_chunk_frames > 0;
    // Buffered mode gets its context from overlapping mel frames and dropped encoder frames, so
    // the regular contexts must be off.
    if (buffered && (params.chunk_left_context != 0 || params.chunk_right_context != 0))
        return HARKWELL_ERR_INVALID_ARGUMENT;
    if (params.chunk_left_context < 0 || params.chunk_right_context < 0 || params.chunk_overlap_frames < 0 ||
        params.drop_leading_frames < 0)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    if (N <= 0) return HARKWELL_OK;

    const conformer::ConvPolicy policy = chunk_policy(backend_name);
    bool use_flash = true, unused = true;
    flash::apply_env_overrides(use_flash, unused);
    conformer::BlockParams bp;
    bp.d_model = D;
    bp.n_heads = conf.dims.n_heads;
    bp.conv_kernel = conf.dims.conv_kernel;
    bp.use_flash = use_flash;
    bp.set_policy(policy);

    const int64_t chunk_mels = static_cast<int64_t>(params.chunk_len) * u;
    int64_t m = 0;
    for (int64_t k = 0; m < N; ++k) {
        // Polled once per chunk, so an abort takes effect after the current chunk has finished.
        if (session != nullptr && session->abort_requested()) {
            session->aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        int64_t w0 = 0, w1 = 0, next = 0;
        int32_t lc = 0, rc = 0, drop = 0;
        if (!buffered) {
            // The window is the chunk plus context, clipped to the input. With u = 8, chunk_len 6,
            // contexts 1 and 7 and N = 1000, the first window is 0 to 104 with lc = 0, and the
            // second is 40 to 152 with lc = 1 and rc = 7.
            const int64_t left = std::min(m, static_cast<int64_t>(params.chunk_left_context) * u);
            const int64_t end = std::min<int64_t>(m + chunk_mels, N);
            const int64_t right = std::min<int64_t>(N - end, static_cast<int64_t>(params.chunk_right_context) * u);
            w0 = m - left;
            w1 = end + right;
            lc = static_cast<int32_t>((left + u / 2) / u);
            // Rounded up, so a partial frame at the end of the input still counts as context: 3
            // mel frames give (3 + 7) / 8 = 1.
            rc = static_cast<int32_t>((right + u - 1) / u);
            // Advances past the core only; the right context is read again as part of the next
            // chunk's core.
            next = end;
        } else if (k == 0) {
            w0 = 0;
            w1 = std::min<int64_t>(params.first_chunk_frames, N);
            next = w1;
        } else {
            // Later buffered chunks step back into mel frames already read, and the encoder frames
            // to discard for that are dropped after the pre-encode.
            w0 = std::max<int64_t>(m - params.chunk_overlap_frames, 0);
            w1 = std::min<int64_t>(m + chunk_mels, N);
            drop = params.drop_leading_frames;
            next = w1;
        }
        const int64_t W = w1 - w0;

        NamePrefix prefix("stream.chunk");
        // This invalidates every tensor of the previous chunk; whatever must survive has been
        // copied to host vectors by then.
        if (sc.ctx != nullptr) ggml_free(sc.ctx);
        sc.ctx = graph::new_context(0x2000000);
        if (sc.ctx == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        ggml_context * ctx = sc.ctx;

        // Pre-encode of the chunk's mel window.
        sc.chunk_mel.resize(static_cast<size_t>(W * n_mels));
        // The source rows are N long and the window's rows W long, so each mel band is copied
        // separately.
        for (int32_t b = 0; b < n_mels; ++b)
            std::memcpy(sc.chunk_mel.data() + static_cast<size_t>(b) * static_cast<size_t>(W),
                        mel + static_cast<size_t>(b) * static_cast<size_t>(N) + static_cast<size_t>(w0),
                        static_cast<size_t>(W) * sizeof(float));
        ggml_tensor * mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, n_mels, 1, 1);
        ggml_set_name(mel_in, "chunk.mel.in");
        ggml_set_input(mel_in);
        ggml_tensor * pre = conformer::build_pre_encode(ctx, conf.pre_encode, mel_in, policy, "chunk.pre_encode",
                                                        "sortformer", nullptr);
        if (pre == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        ggml_set_output(pre);
        ggml_cgraph * g1 = graph::new_graph(ctx, 8192);
        if (g1 == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        ggml_build_forward_expand(g1, pre);
        // Both graphs of a chunk share one scheduler. The pre-encode result is therefore copied to
        // chunk_emb before the reset for the second graph, which may reuse its memory.
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, g1)) return HARKWELL_ERR_GGUF_LOAD;
        ggml_backend_tensor_set(mel_in, sc.chunk_mel.data(), 0, sc.chunk_mel.size() * sizeof(float));
        if (harkwell_status s = compute(sched, g1, n_threads, "pre_encode"); s != HARKWELL_OK) return s;
        // The frame count is taken from the graph's result, not worked out from W.
        int32_t T = static_cast<int32_t>(pre->ne[1]);
        sc.chunk_emb.resize(static_cast<size_t>(T) * static_cast<size_t>(D));
        ggml_backend_tensor_get(pre, sc.chunk_emb.data(), 0, sc.chunk_emb.size() * sizeof(float));

        if (drop > 0) {
            T -= drop;
            if (T <= 0) {
                // Without this step the loop would process the same window forever. Such a chunk
                // adds no output.
                m = next;
                continue;
            }
            sc.chunk_emb.erase(sc.chunk_emb.begin(),
                               sc.chunk_emb.begin() + static_cast<std::ptrdiff_t>(drop) * D);
        }
        // A chunk whose contexts cover all its frames has no core (an input shorter than its context).
        lc = std::min(lc, T);
        rc = std::min(rc, T - lc);

        // The network over speaker cache + FIFO + chunk.
        const int32_t v = st.spkcache_frames + st.fifo_frames + T;
        // Cache and FIFO hold pre-encoder output, not conformer output, so all their frames pass
        // through the whole network again with each chunk.
        sc.concat.clear();
        sc.concat.insert(sc.concat.end(), st.spkcache.begin(), st.spkcache.end());
        sc.concat.insert(sc.concat.end(), st.fifo.begin(), st.fifo.end());
        sc.concat.insert(sc.concat.end(), sc.chunk_emb.begin(), sc.chunk_emb.end());
        ggml_tensor * x_in = graph::input(ctx, GGML_TYPE_F32, D, v, "stream.concat.in");
        // v frames have offsets from v - 1 down to -(v - 1), which makes 2v - 1 rows: 5 for v = 3.
        ggml_tensor * pos_in = graph::input(ctx, GGML_TYPE_F32, D, 2 * static_cast<int64_t>(v) - 1, "stream.pos_emb.in");
        // The stored embeddings are unscaled, so scaling the joined input treats old and new
        // frames alike and never scales a cached frame twice.
        ggml_tensor * x = ggml_scale(ctx, x_in, std::sqrt(static_cast<float>(D)));
        for (const fastconformer::Block & b : conf.blocks) {
            x = conformer::build_conformer_block(ctx, x, pos_in, b.view, bp, nullptr);
            if (x == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_tensor * probs = diar_head(ctx, w, hp, x);
        ggml_set_output(probs);
        ggml_cgraph * g2 = graph::new_graph(ctx, 8192);
        if (g2 == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        ggml_build_forward_expand(g2, probs);
        fill_rel_pos_emb(sc.pos_emb, sc.pos_freq, 2 * v - 1, D);
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, g2)) return HARKWELL_ERR_GGUF_LOAD;
        ggml_backend_tensor_set(x_in, sc.concat.data(), 0, sc.concat.size() * sizeof(float));
        ggml_backend_tensor_set(pos_in, sc.pos_emb.data(), 0, sc.pos_emb.size() * sizeof(float));
        if (harkwell_status s = compute(sched, g2, n_threads, "infer"); s != HARKWELL_OK) return s;
        sc.preds.resize(static_cast<size_t>(v) * static_cast<size_t>(S));
        ggml_backend_tensor_get(probs, sc.preds.data(), 0, sc.preds.size() * sizeof(float));

        // Runs only after both graphs have succeeded, so a failed chunk leaves the cache, FIFO and
        // output as the previous chunk left them.
        streaming_update_sync(st, params, S, D, sc.chunk_emb.data(), T, sc.preds.data(), v, lc, rc);
        m = next;
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::sortformer
