// Granite Speech batched run: features in parallel, encoder and projector per utterance, then one batched
// prefill and one batched greedy loop over all utterances; one run per utterance where batching cannot run.
#include <algorithm>

#include "core/audio_llm.h"
#include "core/backend.h"
#include "core/batch.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

harkwell_status run_serially(GraniteSession & s, const float * const * pcm, const int32_t * counts, int32_t n,
                             const harkwell_run_params * params) {
    return harkwell::run_serially(s, pcm, counts, n, [&](const float * p, int32_t c) {
        const harkwell_status st = run(&s, p, c, params);
        s.release_scratch();
        return st;
    });
}

struct Utterance {
    bool ok = false;
    harkwell_status status = HARKWELL_ERR_INVALID_ARGUMENT;
    std::vector<float> features;
    int T = 0;
    std::vector<float> audio;
    int n_audio = 0;
    std::vector<int> ids;
    int L = 0;
};

}  // namespace

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (n <= 0 || pcm == nullptr || counts == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const GraniteModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr || mp->mel == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const GraniteModel & m = *mp;
    const GraniteHParams & hp = m.hp;
    auto & s = static_cast<GraniteSession &>(*session);
    debug::init();
    if (!s.flash_dec || n == 1 || debug::enabled()) return run_serially(s, pcm, counts, n, params);

    std::vector<int> prefix, suffix;
    if (build_granite_affixes(&m, params, prefix, suffix) != HARKWELL_OK) return HARKWELL_ERR_INVALID_ARGUMENT;
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int32_t G = context_limit(s, hp);
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);

    const int64_t tf = ggml_time_us();
    parallel_for_all(n, threads, [&](int i) {
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        int T = 0;
        if (compute_mel_encoder_input(*m.mel, pcm[i], counts[i], 1, u[i].features, T) == HARKWELL_OK) u[i].T = T;
        return true;
    });
    const int64_t frontend_total = ggml_time_us() - tf;

    int64_t enc_total = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (s.abort_requested()) {
            s.aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        Utterance & x = u[static_cast<size_t>(i)];
        if (x.T <= 0) continue;
        s.mel_buf = x.features;
        if (encode_and_project(s, m, x.T, "granite encode_one", enc_total) != HARKWELL_OK) continue;
        x.n_audio = s.n_audio_tokens;
        x.audio = s.audio_embeds;
        if (x.n_audio < 1) continue;
        x.ids = prefix;
        x.ids.insert(x.ids.end(), static_cast<size_t>(x.n_audio), 0);
        x.ids.insert(x.ids.end(), suffix.begin(), suffix.end());
        x.L = static_cast<int>(x.ids.size());
        if (G < static_cast<int64_t>(x.L) + k_max_new_tokens) {
            log_msg(HARKWELL_LOG_ERROR,
                    "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                    "output within the %d-token context (need %d). Shorten the audio (see "
                    "harkwell_capabilities.max_audio_ms) or split it.",
                    i, x.n_audio, x.L - x.n_audio, G, x.L + k_max_new_tokens);
            x.status = HARKWELL_ERR_INPUT_TOO_LONG;
            continue;
        }
        x.ok = true;
        x.status = HARKWELL_OK;
    }

    int T_max = 0, A_max = 1, n_ok = 0;
    for (const Utterance & x : u)
        if (x.ok) {
            T_max = std::max(T_max, x.L);
            A_max = std::max(A_max, x.n_audio);
            ++n_ok;
        }
    if (n_ok == 0) {
        for (const Utterance & x : u) s.batch_results.push_back(empty_result(x.status));
        return HARKWELL_OK;
    }

    const int32_t N = batched_lane_positions(T_max + k_max_new_tokens, G);
    const ggml_type kv_type = family_setup::kv_element(s.kv_type);
    if (s.dec_kv_batched.k != nullptr && s.batched_kv_n == n && s.batched_kv_ctx == N) {
        ggml_backend_buffer_clear(s.dec_kv_batched.buf, 0);
    } else {
        s.dec_kv_batched.free();
        if (!causal_lm::kv_init_batched(s.dec_kv_batched, m.backend, N, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, n, kv_type)) {
            log_msg(HARKWELL_LOG_ERROR,
                    "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.", N, n);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        s.batched_kv_n = n;
        s.batched_kv_ctx = N;
    }

    const int64_t tp = ggml_time_us();
    if (reset_ctx_g(&s, 64) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "granite run_batch: prefill compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const GranitePrefillBatchedIO pg = build_prefill_graph_batched(s.compute_ctx, m, s.dec_kv_batched, T_max, A_max, n,
                                                                   s.flash_dec);
    if (pg.graph == nullptr || pg.next == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "granite run_batch: batched prefill graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const int64_t D = hp.dec_hidden;
    const size_t rows = static_cast<size_t>(T_max) * n;
    std::vector<int32_t> ids(rows, 0);
    std::vector<float> audio(rows * D, 0.0f);
    std::vector<float> text_mul(rows, 1.0f);
    std::vector<int64_t> kv_idx(rows);
    std::vector<int32_t> last(static_cast<size_t>(n), 0);
    std::vector<int32_t> positions(static_cast<size_t>(T_max));
    for (int t = 0; t < T_max; ++t) positions[static_cast<size_t>(t)] = t;
    for (int32_t b = 0; b < n; ++b) {
        const size_t base = static_cast<size_t>(b) * T_max;
        for (int t = 0; t < T_max; ++t) kv_idx[base + t] = t;
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.ok) continue;
        std::copy(x.ids.begin(), x.ids.end(), ids.begin() + static_cast<int64_t>(base));
        for (int a = 0; a < x.n_audio; ++a) {
            const size_t row = base + prefix.size() + static_cast<size_t>(a);
            text_mul[row] = 0.0f;
            std::copy_n(x.audio.begin() + static_cast<int64_t>(a) * D, D, audio.begin() + static_cast<int64_t>(row * D));
        }
        last[static_cast<size_t>(b)] = x.L - 1;
    }
    std::vector<ggml_fp16_t> mask;
    audio_llm::fill_causal_mask(mask, T_max);
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.text_mul, text_mul.data(), 0, text_mul.size() * sizeof(float));
    ggml_backend_tensor_set(pg.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last, last.data(), 0, last.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    const int64_t prefill_us = ggml_time_us() - tp;

    std::vector<int32_t> first(static_cast<size_t>(n));
    ggml_backend_tensor_get(pg.next, first.data(), 0, first.size() * sizeof(int32_t));
    causal_lm::StepBatchedState state;
    std::vector<std::vector<int32_t>> generated(static_cast<size_t>(n));
    for (int32_t b = 0; b < n; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        state.active.push_back(x.ok ? 1 : 0);
        state.tokens.push_back(first[static_cast<size_t>(b)]);
        state.positions.push_back(x.L);
        if (x.ok) generated[static_cast<size_t>(b)].push_back(first[static_cast<size_t>(b)]);
    }

    if (reset_ctx_g(&s, 32) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "granite run_batch: step compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const GraniteStepBatchedIO sg = build_step_graph_batched(s.compute_ctx, m, s.dec_kv_batched, N, n, s.flash_dec);
    if (sg.graph == nullptr || sg.next == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "granite run_batch: batched step graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> truncated;
    const causal_lm::StepBatchedIO loop_io{sg.ids, sg.positions, sg.kv_idx, sg.mask, sg.next, sg.graph};
    if (harkwell_status st = causal_lm::run_batched_step_loop(&s, s.sched, loop_io, n, N, hp.eos_id, k_max_new_tokens,
                                                              state, generated, &stats, &truncated);
        st != HARKWELL_OK)
        return st;

    if (env::flag("HARKWELL_PERF_DEBUG")) {
        size_t longest = 0;
        for (const auto & g : generated) longest = std::max(longest, g.size());
        log_msg(HARKWELL_LOG_DEBUG,
                "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                n, N, static_cast<int>(longest), T_max, A_max, frontend_total / 1000.0, enc_total / 1000.0, n,
                prefill_us / 1000.0, stats.elapsed_us / 1000.0,
                stats.steps > 0 ? stats.elapsed_us / 1000.0 / stats.steps : 0.0);
    }

    const int64_t share = std::max(n_ok, 1);
    for (int32_t b = 0; b < n; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.ok) {
            s.batch_results.push_back(empty_result(x.status));
            continue;
        }
        std::vector<int32_t> & out = generated[static_cast<size_t>(b)];
        if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
        harkwell_session::ResultSet r;
        r.has_result = true;
        r.status = HARKWELL_OK;
        finalize_granite_result(&m, params, m.tok.decode(out.data(), static_cast<int>(out.size())),
                                static_cast<int64_t>(counts[b]) * 1000 / hp.sample_rate, r);
        if (truncated[static_cast<size_t>(b)] != 0) {
            s.truncated = true;
            r.status = HARKWELL_ERR_OUTPUT_TRUNCATED;
        }
        r.frontend_us = frontend_total / share;
        r.encode_us = enc_total / share;
        r.decode_us = stats.elapsed_us / share;
        s.batch_results.push_back(std::move(r));
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::granite
