// Canary-Qwen batched run: parallel front ends, the encoder per utterance, one batched prefill over padded
// prompts and the shared batched step loop; or run once per utterance when the batched graphs cannot be used.
#include <algorithm>

#include "core/backend.h"
#include "core/batch.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/canary_qwen/canary_qwen.h"

namespace harkwell::canary_qwen {

namespace {

harkwell_status run_serially(CanaryQwenSession & s, const float * const * pcm, const int32_t * counts, int32_t n,
                             const harkwell_run_params * params) {
    return harkwell::run_serially(s, pcm, counts, n,
                                  [&](const float * p, int32_t c) { return run(&s, p, c, params); });
}

struct Utterance {
    bool ready = false;
    harkwell_status status = HARKWELL_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int n_frames = 0;
    std::vector<float> audio;  // [H, T_audio]
    int T_audio = 0;
    std::vector<int32_t> ids;
};

}  // namespace

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (n <= 0 || pcm == nullptr || counts == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const CanaryQwenModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty() || mp->frontend == nullptr)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    const CanaryQwenModel & m = *mp;
    auto & s = static_cast<CanaryQwenSession &>(*session);
    const CanaryQwenHParams & hp = m.hp;
    debug::init();
    if (!s.dec_use_flash || n == 1 || debug::enabled()) return run_serially(s, pcm, counts, n, params);

    const int32_t limit = context_limit(s, hp);
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t t0 = ggml_time_us();
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    parallel_for_all(n, threads, [&](int i) {
        Utterance & x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        int n_mels = 0, n_frames = 0;
        if (m.frontend->compute(pcm[i], counts[i], x.mel, n_mels, n_frames, 1) == 0) x.n_frames = n_frames;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;

    int64_t enc_us = 0;
    const int prefix_len = static_cast<int>(m.prefix_ids.size());
    for (int32_t i = 0; i < n; ++i) {
        if (s.abort_requested()) {
            s.aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        Utterance & x = u[static_cast<size_t>(i)];
        if (x.n_frames <= 0) continue;
        s.mel.swap(x.mel);
        const harkwell_status st = encode_mel(s, m, x.n_frames, x.T_audio, enc_us, true);
        s.mel.swap(x.mel);
        if (st != HARKWELL_OK) continue;  // reported by its status alone
        x.audio = s.audio;
        build_prompt(m, x.T_audio, x.ids);
        const int T = static_cast<int>(x.ids.size());
        if (limit < static_cast<int64_t>(T) + k_max_new_tokens) {
            log_msg(HARKWELL_LOG_ERROR,
                    "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                    "for output within the %d-token context (need %d). Shorten the audio (see "
                    "harkwell_capabilities.max_audio_ms) or split it.",
                    i, x.T_audio, T - x.T_audio, limit, T + k_max_new_tokens);
            x.status = HARKWELL_ERR_INPUT_TOO_LONG;
            continue;
        }
        x.ready = true;
    }
    int Tmax = 0, Amax = 0, R = 0;
    for (const Utterance & x : u)
        if (x.ready) {
            Tmax = std::max(Tmax, static_cast<int>(x.ids.size()));
            Amax = std::max(Amax, x.T_audio);
            ++R;
        }
    if (R == 0) {
        for (const Utterance & x : u) s.batch_results.push_back(empty_result(x.status));
        return HARKWELL_OK;
    }

    const int32_t ctx = std::min(cache_positions(static_cast<int64_t>(Tmax) + k_max_new_tokens), limit);
    if (s.kv_batched.k != nullptr && s.kv_batched_n == n && s.kv_batched_ctx == ctx) {
        ggml_backend_buffer_clear(s.kv_batched.buf, 0);
    } else {
        s.kv_batched.free();
        if (!causal_lm::kv_init_batched(s.kv_batched, m.backend, ctx, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, n,
                                        s.kv_type == HARKWELL_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
            log_msg(HARKWELL_LOG_ERROR,
                    "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                    "memory. Lower harkwell_session_params.n_ctx or the batch size.",
                    ctx, n);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        s.kv_batched_n = n;
        s.kv_batched_ctx = ctx;
    }

    // Prefill: utterance j occupies rows j * Tmax .. j * Tmax + Tmax - 1.
    if (reset_ctx(s, 32) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const audio_llm::PrefillBatchedGraph pg =
        build_prefill_graph_batched(s.compute_ctx, m, s.kv_batched, Tmax, std::max(Amax, 1), n, s.dec_use_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) return HARKWELL_ERR_GGUF_LOAD;
    const int64_t H = hp.dec_hidden_size;
    const size_t rows = static_cast<size_t>(Tmax) * static_cast<size_t>(n);
    std::vector<int32_t> ids(rows, 0), last(static_cast<size_t>(n), 0), positions(static_cast<size_t>(Tmax));
    std::vector<float> added(rows * static_cast<size_t>(H), 0.0f), keep(rows, 1.0f);
    std::vector<int64_t> kv_idx(rows);
    for (int32_t j = 0; j < n; ++j) {
        const Utterance & x = u[static_cast<size_t>(j)];
        const size_t base = static_cast<size_t>(j) * static_cast<size_t>(Tmax);
        for (int r = 0; r < Tmax; ++r) kv_idx[base + static_cast<size_t>(r)] = r;
        if (!x.ready) continue;
        std::copy(x.ids.begin(), x.ids.end(), ids.begin() + static_cast<int64_t>(base));
        for (int a = 0; a < x.T_audio; ++a) {
            const size_t row = base + static_cast<size_t>(prefix_len + a);
            keep[row] = 0.0f;
            std::copy_n(x.audio.begin() + static_cast<int64_t>(a) * H, H, added.begin() + static_cast<int64_t>(row) * H);
        }
        last[static_cast<size_t>(j)] = static_cast<int32_t>(x.ids.size()) - 1;
    }
    for (int r = 0; r < Tmax; ++r) positions[static_cast<size_t>(r)] = r;
    std::vector<ggml_fp16_t> mask;
    audio_llm::fill_causal_mask(mask, Tmax);
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.added, added.data(), 0, added.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_rows, last.data(), 0, last.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    std::vector<int32_t> first(static_cast<size_t>(n), 0);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

    causal_lm::StepBatchedState state;
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) {
        const Utterance & x = u[static_cast<size_t>(j)];
        state.active.push_back(x.ready ? 1 : 0);
        state.tokens.push_back(first[static_cast<size_t>(j)]);
        state.positions.push_back(static_cast<int32_t>(x.ids.size()));
        if (x.ready) tokens[static_cast<size_t>(j)].push_back(first[static_cast<size_t>(j)]);
    }
    if (reset_ctx(s, 16) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const audio_llm::StepBatchedGraph sg = build_step_graph_batched(s.compute_ctx, m, s.kv_batched, ctx, n, s.dec_use_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return HARKWELL_ERR_GGUF_LOAD;
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> truncated;
    if (harkwell_status st = causal_lm::run_batched_step_loop(&s, s.sched, sg.io(), n, ctx, hp.eos_id, k_max_new_tokens,
                                                              state, tokens, &stats, &truncated);
        st != HARKWELL_OK)
        return st;

    for (int32_t j = 0; j < n; ++j) {
        const Utterance & x = u[static_cast<size_t>(j)];
        if (!x.ready) {
            s.batch_results.push_back(empty_result(x.status));
            continue;
        }
        std::vector<int32_t> & t = tokens[static_cast<size_t>(j)];
        if (!t.empty() && t.back() == hp.eos_id) t.pop_back();
        harkwell_session::ResultSet r;
        r.full_text = m.tok.decode(t.data(), static_cast<int>(t.size()));
        r.raw_text = r.full_text;
        r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
        r.has_result = true;
        r.status = HARKWELL_OK;
        SegmentEntry seg;
        seg.text = r.full_text;
        seg.t0_ms = 0;
        seg.t1_ms = static_cast<int64_t>(counts[j]) * 1000 / hp.sample_rate;
        r.segments.push_back(std::move(seg));
        r.frontend_us = mel_us / R;
        r.encode_us = enc_us / R;
        r.decode_us = stats.elapsed_us / R;
        if (truncated[static_cast<size_t>(j)] != 0) {
            r.status = HARKWELL_ERR_OUTPUT_TRUNCATED;
            s.truncated = true;
        }
        s.batch_results.push_back(std::move(r));
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::canary_qwen
