// Voxtral batched run: every window of every utterance through one encoder graph, every prompt through one
// batched prefill, the greedy steps of all utterances together; or one single run per utterance when the
// batched graphs cannot be used.
#include <algorithm>
#include <cctype>

#include "core/backend.h"
#include "core/batch.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"
#include "models/voxtral/voxtral.h"

namespace harkwell::voxtral {

namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::string trimmed(const std::string & text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

struct Utterance {
    std::vector<float> mel;
    int windows = 0;  // 0: takes no further part
    int frames = 0;
    bool active = false;
    bool too_long = false;
    std::vector<int> ids;
    int prompt_len = 0;
    int n_audio = 0;
    std::vector<float> audio;  // hidden_size floats per audio token
};

struct WindowRef {
    int utterance = 0;
    int window = 0;
};

}  // namespace

harkwell_status run_batch_serial(harkwell_session * session, const float * const * pcm, const int32_t * counts,
                                 int32_t n, const harkwell_run_params * params) {
    if (session == nullptr || pcm == nullptr || counts == nullptr || n <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    harkwell_session & s = *session;
    for (int32_t i = 0; i < n; ++i) {
        if (s.abort_requested()) {
            s.aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        s.clear_result();
        if (pcm[i] == nullptr || counts[i] <= 0) {
            s.batch_results.push_back(empty_result(HARKWELL_ERR_INVALID_ARGUMENT));
            continue;
        }
        s.truncated = false;
        const harkwell_status st = run(&s, pcm[i], counts[i], params);
        // A truncated transcript is still the transcript: it keeps its text along with its status.
        if (st == HARKWELL_OK || st == HARKWELL_ERR_OUTPUT_TRUNCATED) {
            s.batch_results.push_back(s.capture_result(st));
        } else {
            s.batch_results.push_back(empty_result(st));
        }
    }
    return HARKWELL_OK;
}

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (session == nullptr || pcm == nullptr || counts == nullptr || n <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const VoxtralModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr || mp->mel == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const VoxtralModel & m = *mp;
    auto & s = static_cast<VoxtralSession &>(*session);
    const VoxtralHParams & hp = m.hp;
    debug::init();
    if (!s.flash_dec || !s.flash_enc || n == 1 || debug::enabled()) return run_batch_serial(session, pcm, counts, n, params);

    const WindowGeometry g = window_geometry(hp);
    const int K = causal_lm::prefill_chunk_size();
    for (int32_t i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || counts[i] <= 0 || g.tokens <= 0) continue;
        const int64_t tokens = window_count(counts[i], g.samples) * g.tokens;
        if (tokens > K) {
            log_msg(HARKWELL_LOG_WARN,
                    "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially so "
                    "prefill can chunk",
                    i, static_cast<long long>(tokens), K);
            return run_batch_serial(session, pcm, counts, n, params);
        }
    }

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    const int64_t t_mel = ggml_time_us();
    parallel_for_all(n, threads, [&](int i) {
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        const int64_t W = window_count(counts[i], g.samples);
        if (W * g.samples > INT32_MAX) return true;
        std::vector<float> padded(static_cast<size_t>(W * g.samples), 0.0f);
        std::copy_n(pcm[i], counts[i], padded.begin());
        int n_mels = 0, n_frames = 0;
        Utterance & x = u[static_cast<size_t>(i)];
        if (m.mel->compute(padded.data(), static_cast<int>(padded.size()), x.mel, n_mels, n_frames, 1) != HARKWELL_OK)
            return true;
        if (n_mels != hp.encoder_num_mel_bins || n_frames < W * g.frames) return true;
        x.windows = static_cast<int>(W);
        x.frames = n_frames;
        return true;
    });
    const int64_t frontend_total = ggml_time_us() - t_mel;

    std::vector<WindowRef> windows;
    for (int32_t i = 0; i < n; ++i) {
        Utterance & x = u[static_cast<size_t>(i)];
        x.active = x.windows > 0;
        for (int w = 0; w < x.windows; ++w) windows.push_back({i, w});
    }
    if (windows.empty()) {
        for (int32_t i = 0; i < n; ++i) s.batch_results.push_back(empty_result(HARKWELL_ERR_INVALID_ARGUMENT));
        return HARKWELL_OK;
    }
    if (!scratch::ensure_sched(s, m.weights.plan)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run_batch: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int64_t h = hp.decoder_hidden_size;
    for (Utterance & x : u)
        if (x.active) x.audio.assign(static_cast<size_t>(x.windows) * g.tokens * h, 0.0f);

    // Encoder over every window at once.
    if (!scratch::renew_compute_ctx(s, 64 * kMiB)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const int n_windows = static_cast<int>(windows.size());
    const EncoderBuildBatched eb =
        build_encoder_graph_batched(s.compute_ctx, m.w, hp, g.frames, n_windows, s.flash_enc);
    if (eb.graph == nullptr || eb.output == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, eb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run_batch: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const size_t per_window = static_cast<size_t>(g.frames) * hp.encoder_num_mel_bins;
    {
        std::vector<float> in(per_window * windows.size());
        for (size_t j = 0; j < windows.size(); ++j) {
            const Utterance & x = u[static_cast<size_t>(windows[j].utterance)];
            frames_major(x.mel, hp.encoder_num_mel_bins, x.frames, windows[j].window * g.frames, g.frames,
                         in.data() + j * per_window);
        }
        ggml_backend_tensor_set(eb.input, in.data(), 0, in.size() * sizeof(float));
    }
    const int64_t t_enc = ggml_time_us();
    if (scratch::compute(s, eb.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    const int64_t enc_total = ggml_time_us() - t_enc;
    const size_t window_floats = static_cast<size_t>(g.tokens) * h;
    for (size_t j = 0; j < windows.size(); ++j) {
        Utterance & x = u[static_cast<size_t>(windows[j].utterance)];
        ggml_backend_tensor_get(eb.output, x.audio.data() + windows[j].window * window_floats,
                                j * window_floats * sizeof(float), window_floats * sizeof(float));
    }

    // Prompts.
    const int32_t C = run_context(s, hp);
    for (int32_t i = 0; i < n; ++i) {
        Utterance & x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        const int A = x.windows * g.tokens;
        int audio_start = 0, suffix = 0;
        if (build_run_prompt(m, params, A, x.ids, audio_start, suffix) != HARKWELL_OK) {
            x.active = false;
            continue;
        }
        const int T = static_cast<int>(x.ids.size());
        if (static_cast<int64_t>(T) + k_gen_reserve > C) {
            log_msg(HARKWELL_LOG_ERROR,
                    "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token "
                    "context (need %d incl. generation reserve). Shorten the audio (see "
                    "harkwell_capabilities.max_audio_ms) or split it into segments.",
                    i, A, T - A, C, T + k_gen_reserve);
            x.active = false;
            x.too_long = true;
            continue;
        }
        x.prompt_len = T;
        x.n_audio = A;
    }
    int T = 0, A_max = 0, n_active = 0;
    for (const Utterance & x : u)
        if (x.active) {
            T = std::max(T, x.prompt_len);
            A_max = std::max(A_max, x.n_audio);
            ++n_active;
        }
    if (n_active == 0) {
        for (const Utterance & x : u)
            s.batch_results.push_back(empty_result(x.too_long ? HARKWELL_ERR_INPUT_TOO_LONG : HARKWELL_ERR_INVALID_ARGUMENT));
        return HARKWELL_OK;
    }

    // Budget and the batched cache.
    const int G = std::min(std::max(k_gen_reserve, A_max), C - T);
    int64_t kctx = 1024;
    while (kctx < static_cast<int64_t>(T) + G) kctx *= 2;
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(kctx, C));
    if (s.kv_batched.k != nullptr && s.batched_n == n && s.batched_ctx == k) {
        ggml_backend_buffer_clear(s.kv_batched.buf, 0);
    } else {
        s.kv_batched.free();
        s.batched_n = 0;
        s.batched_ctx = 0;
        if (!causal_lm::kv_init_batched(s.kv_batched, m.backend, k, hp.decoder_n_kv_heads, hp.decoder_head_dim,
                                        hp.decoder_n_layers, n,
                                        family_setup::kv_element(s.kv_type))) {
            log_msg(HARKWELL_LOG_ERROR,
                    "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
                    "harkwell_session_params.n_ctx or shorten the audio.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        s.batched_n = n;
        s.batched_ctx = k;
    }

    // Batched prefill.
    if (!scratch::renew_compute_ctx(s, 64 * kMiB)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run_batch: ggml_init (prefill) failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const PrefillBuildBatched pg =
        build_prefill_graph_batched(s.compute_ctx, m, s.kv_batched, T, std::max(1, A_max), n, s.flash_dec);
    if (pg.graph == nullptr || pg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, pg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run_batch: prefill graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const size_t rows = static_cast<size_t>(T) * n;
    std::vector<int32_t> ids(rows, 0);
    std::vector<float> added(rows * h, 0.0f);
    std::vector<float> keep(rows, 1.0f);
    std::vector<int64_t> kv_idx(rows);
    std::vector<int32_t> last(static_cast<size_t>(n), 0);
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) positions[static_cast<size_t>(t)] = t;
    for (int32_t b = 0; b < n; ++b) {
        const size_t base = static_cast<size_t>(b) * T;
        for (int t = 0; t < T; ++t) kv_idx[base + t] = t;
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) continue;
        std::copy(x.ids.begin(), x.ids.end(), ids.begin() + static_cast<int64_t>(base));
        for (int a = 0; a < x.n_audio; ++a) {
            const size_t row = base + k_audio_start + a;
            keep[row] = 0.0f;
            std::copy_n(x.audio.begin() + static_cast<int64_t>(a) * h, h, added.begin() + static_cast<int64_t>(row * h));
        }
        last[static_cast<size_t>(b)] = x.prompt_len - 1;
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.added, added.data(), 0, added.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_rows, last.data(), 0, last.size() * sizeof(int32_t));
    const int64_t t_prefill = ggml_time_us();
    if (scratch::compute(s, pg.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    const int64_t prefill_us = ggml_time_us() - t_prefill;
    std::vector<int32_t> first(static_cast<size_t>(n));
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

    causal_lm::StepBatchedState state;
    std::vector<std::vector<int32_t>> generated(static_cast<size_t>(n));
    for (int32_t b = 0; b < n; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        state.active.push_back(x.active ? 1 : 0);
        state.tokens.push_back(first[static_cast<size_t>(b)]);
        state.positions.push_back(x.prompt_len);
        if (x.active) generated[static_cast<size_t>(b)].push_back(first[static_cast<size_t>(b)]);
    }

    // Greedy steps of every utterance together.
    if (!scratch::renew_compute_ctx(s, 32 * kMiB)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run_batch: ggml_init (step) failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const StepBuildBatched sg = build_step_graph_batched(s.compute_ctx, m, s.kv_batched, k, n, s.flash_dec);
    if (sg.graph == nullptr || sg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, sg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run_batch: step graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> truncated;
    if (harkwell_status st = causal_lm::run_batched_step_loop(&s, s.sched, sg.io(), n, k, hp.eos_id, G, state,
                                                              generated, &stats, &truncated);
        st != HARKWELL_OK)
        return st;

    const int64_t share = std::max(n_active, 1);
    for (int32_t b = 0; b < n; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) {
            s.batch_results.push_back(
                empty_result(x.too_long ? HARKWELL_ERR_INPUT_TOO_LONG : HARKWELL_ERR_INVALID_ARGUMENT));
            continue;
        }
        std::vector<int32_t> & out = generated[static_cast<size_t>(b)];
        if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
        harkwell_session::ResultSet r;
        r.raw_text = m.tok.decode(out.data(), static_cast<int>(out.size()));
        r.full_text = trimmed(r.raw_text);
        r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
        r.has_result = true;
        SegmentEntry seg;
        seg.text = r.full_text;
        seg.t1_ms = static_cast<int64_t>(counts[b]) * 1000 / hp.frontend_sample_rate;
        r.segments.push_back(std::move(seg));
        const bool cut = static_cast<size_t>(b) < truncated.size() && truncated[static_cast<size_t>(b)] != 0;
        r.status = cut ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
        if (cut) s.truncated = true;
        r.frontend_us = frontend_total / share;
        r.encode_us = enc_total / share;
        r.decode_us = (stats.elapsed_us + prefill_us) / share;
        s.batch_results.push_back(std::move(r));
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::voxtral
