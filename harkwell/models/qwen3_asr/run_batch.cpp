// Qwen3-ASR batched run: one parallel front-end pass, one batched encoder graph, one batched prefill and the
// shared batched step loop; or run once per utterance when the batched graphs cannot be used.
#include <algorithm>
#include <cstdio>

#include "core/backend.h"
#include "core/batch.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/qwen3_asr/qwen3_asr.h"
#include "models/qwen3_asr/run_steps.h"

namespace harkwell::qwen3_asr {

namespace {

harkwell_status run_serially(QwenAsrSession & s, const float * const * pcm, const int32_t * counts, int32_t n,
                             const harkwell_run_params * params) {
    return harkwell::run_serially(s, pcm, counts, n,
                                  [&](const float * p, int32_t c) { return run(&s, p, c, params); });
}

struct Utterance {
    bool active = false;
    harkwell_status status = HARKWELL_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int n_frames = 0;
    EncoderTiming timing;
    int N = 0;                  // audio rows
    std::vector<float> enc;     // [O, N]
    std::vector<int32_t> ids;   // prompt
    int T = 0;                  // prompt length
};

struct EncodeTimes {
    int64_t frontend_us = 0;
    int64_t encoder_us = 0;
    int64_t total_us = 0;
};

harkwell_status encode_all_batched(QwenAsrSession & s, const QwenAsrModel & m, const float * const * pcm,
                                   const int32_t * counts, int32_t n, std::vector<Utterance> & u, EncodeTimes & times) {
    const QwenAsrHParams & hp = m.hp;
    const int64_t t0 = ggml_time_us();
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    parallel_for_all(n, threads, [&](int i) {
        Utterance & x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        int n_mels = 0, n_frames = 0;
        if (m.frontend->compute(pcm[i], counts[i], x.mel, n_mels, n_frames, 1) == 0) {
            x.n_frames = n_frames;
            x.active = true;
        }
        return true;
    });
    times.frontend_us = ggml_time_us() - t0;

    int chunks_max = 0;
    for (Utterance & x : u) {
        if (!x.active) continue;
        x.timing = compute_encoder_timing(x.n_frames, hp);
        if (x.timing.n_chunks > 0) {
            x.N = x.timing.total_tokens;
            chunks_max = std::max(chunks_max, x.timing.n_chunks);
        } else {
            x.active = false;
        }
    }
    if (chunks_max == 0) return HARKWELL_OK;

    if (reset_compute_ctx(s, 16) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const EncoderBatchedGraph g = build_encoder_graph_batched(s.compute_ctx, m.w, hp, chunks_max, n, s.enc_use_flash);
    if (g.graph == nullptr || g.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return HARKWELL_ERR_GGUF_LOAD;

    const int64_t c = 2 * static_cast<int64_t>(hp.enc_n_window), M = hp.enc_num_mel_bins, Tm = g.T_max;
    const size_t window = static_cast<size_t>(c * M);
    std::vector<float> mel(window * static_cast<size_t>(chunks_max) * static_cast<size_t>(n), 0.0f);
    std::vector<float> packed;
    for (int32_t b = 0; b < n; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) continue;
        pack_mel_chunks(x.mel.data(), static_cast<int>(M), x.n_frames, x.timing, packed);
        std::copy(packed.begin(), packed.end(), mel.begin() + static_cast<int64_t>(window) * chunks_max * b);
    }
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, g.tokens_per_chunk, k_pe_max_timescale);
    ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, pe.size() * sizeof(float));
    // Every row of utterance b sees its first N_b keys (at least one, so no row is all hidden).
    const size_t plane = static_cast<size_t>(Tm) * static_cast<size_t>(Tm);
    std::vector<float> mask(plane * static_cast<size_t>(n), s.enc_use_flash ? k_mask_hidden_f16 : k_mask_hidden_f32);
    for (int32_t b = 0; b < n; ++b) {
        const int open = std::max(u[static_cast<size_t>(b)].active ? u[static_cast<size_t>(b)].N : 0, 1);
        for (int64_t r = 0; r < Tm; ++r)
            std::fill_n(mask.begin() + static_cast<int64_t>(plane) * b + r * Tm, open, 0.0f);
    }
    if (s.enc_use_flash) {
        std::vector<ggml_fp16_t> half(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
        ggml_backend_tensor_set(g.mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t1 = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    times.encoder_us = ggml_time_us() - t1;
    if (st != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;

    const int64_t O = hp.enc_output_dim;
    std::vector<float> out(static_cast<size_t>(O * Tm) * static_cast<size_t>(n));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    for (int32_t b = 0; b < n; ++b) {
        Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) continue;
        const auto first = out.begin() + O * Tm * b;
        x.enc.assign(first, first + O * x.N);
    }
    times.total_us = ggml_time_us() - t0;
    return HARKWELL_OK;
}

harkwell_status prefill_all_batched(QwenAsrSession & s, const QwenAsrModel & m, std::vector<Utterance> & u,
                                    int prefix_len, int32_t n, std::vector<int32_t> & first) {
    int T = 0, A = 0;
    for (const Utterance & x : u)
        if (x.active) {
            T = std::max(T, x.T);
            A = std::max(A, x.N);
        }
    if (T == 0) return HARKWELL_OK;
    if (reset_compute_ctx(s, 32) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const audio_llm::PrefillBatchedGraph g =
        build_prefill_graph_batched(s.compute_ctx, m, s.kv_batched, T, std::max(A, 1), n, s.dec_use_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return HARKWELL_ERR_GGUF_LOAD;

    const int64_t H = m.hp.dec_hidden_size;
    const size_t rows = static_cast<size_t>(T) * static_cast<size_t>(n);
    std::vector<int32_t> ids(rows, 0);
    std::vector<float> added(rows * static_cast<size_t>(H), 0.0f);
    std::vector<float> keep(rows, 1.0f);
    std::vector<int64_t> kv_idx(rows);
    std::vector<int32_t> last(static_cast<size_t>(n), 0);
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) positions[static_cast<size_t>(t)] = t;
    for (int32_t b = 0; b < n; ++b) {
        const size_t base = static_cast<size_t>(b) * static_cast<size_t>(T);
        for (int t = 0; t < T; ++t) kv_idx[base + static_cast<size_t>(t)] = t;
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) continue;
        std::copy(x.ids.begin(), x.ids.end(), ids.begin() + static_cast<int64_t>(base));
        for (int j = 0; j < x.N; ++j) {
            const size_t row = base + static_cast<size_t>(prefix_len + j);
            keep[row] = 0.0f;
            std::copy_n(x.enc.begin() + static_cast<int64_t>(j) * H, H, added.begin() + static_cast<int64_t>(row) * H);
        }
        last[static_cast<size_t>(b)] = x.T - 1;
    }
    std::vector<ggml_fp16_t> mask;
    audio_llm::fill_causal_mask(mask, T);
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.added, added.data(), 0, added.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_rows, last.data(), 0, last.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    first.assign(static_cast<size_t>(n), 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return HARKWELL_OK;
}

harkwell_session::ResultSet finalize_utterance(const QwenAsrModel & m, std::vector<int32_t> ids, bool hinted,
                                               int32_t n_samples) {
    if (!ids.empty() && ids.back() == m.hp.eos_id) ids.pop_back();
    harkwell_session::ResultSet r;
    r.raw_text = m.tok.decode(ids.data(), static_cast<int>(ids.size()));
    ParsedOutput parsed = parse_output(r.raw_text, hinted);
    r.full_text = parsed.text;
    if (!hinted) r.detected_language = std::move(parsed.language);
    r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    r.has_result = true;
    r.status = HARKWELL_OK;
    SegmentEntry seg;
    seg.text = std::move(parsed.text);
    seg.t0_ms = 0;
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / m.hp.frontend_sample_rate;
    r.segments.push_back(std::move(seg));
    return r;
}

}  // namespace

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (n <= 0 || pcm == nullptr || counts == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const QwenAsrModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty() || mp->frontend == nullptr)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    const QwenAsrModel & m = *mp;
    auto & s = static_cast<QwenAsrSession &>(*session);
    const QwenAsrHParams & hp = m.hp;
    debug::init();
    if (!s.dec_use_flash || n == 1 || debug::enabled()) return run_serially(s, pcm, counts, n, params);

    std::vector<int32_t> hint;
    const bool hinted = params != nullptr && params->language != nullptr && *params->language != '\0';
    if (hinted && encode_language_prefix(m.tok, params->language, hint) != HARKWELL_OK)
        return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;

    std::vector<Utterance> u(static_cast<size_t>(n));
    EncodeTimes times;
    if (harkwell_status st = encode_all_batched(s, m, pcm, counts, n, u, times); st != HARKWELL_OK) return st;

    const int32_t cap = context_cap(s, hp);
    int prefix_len = 0;
    std::vector<int64_t> audio_positions;
    for (int32_t b = 0; b < n; ++b) {
        Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) continue;
        build_prompt_tokens(hp, m.chat, x.N, hinted ? &hint : nullptr, x.ids, audio_positions);
        x.T = static_cast<int>(x.ids.size());
        prefix_len = static_cast<int>(audio_positions.front());
        if (cap < static_cast<int64_t>(x.T) + k_max_new_tokens) {
            log_msg(HARKWELL_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                    "%d-token context. See harkwell_capabilities.max_audio_ms.",
                    b, x.N, x.T - x.N, cap);
            x.active = false;
            x.status = HARKWELL_ERR_INPUT_TOO_LONG;
            continue;
        }
        x.status = HARKWELL_OK;
    }
    int T = 0, m_active = 0;
    for (const Utterance & x : u)
        if (x.active) {
            T = std::max(T, x.T);
            ++m_active;
        }
    if (m_active == 0) {
        for (const Utterance & x : u) s.batch_results.push_back(empty_result(x.status));
        return HARKWELL_OK;
    }

    const int32_t S = std::min(cache_positions(static_cast<int64_t>(T) + k_max_new_tokens), cap);
    if (s.kv_batched.k != nullptr && s.kv_batched_n == n && s.kv_batched_ctx == S) {
        ggml_backend_buffer_clear(s.kv_batched.buf, 0);
    } else {
        s.kv_batched.free();
        if (!causal_lm::kv_init_batched(s.kv_batched, m.backend, S, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                        n, family_setup::kv_element(s.kv_type))) {
            log_msg(HARKWELL_LOG_ERROR,
                    "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                    "memory. Lower harkwell_session_params.n_ctx or the batch size.",
                    S, n);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        s.kv_batched_n = n;
        s.kv_batched_ctx = S;
    }
    const int64_t tp = ggml_time_us();
    std::vector<int32_t> first;
    if (harkwell_status st = prefill_all_batched(s, m, u, prefix_len, n, first); st != HARKWELL_OK) return st;
    const int64_t prefill_us = ggml_time_us() - tp;

    causal_lm::StepBatchedState state;
    std::vector<std::vector<int32_t>> generated(static_cast<size_t>(n));
    for (int32_t b = 0; b < n; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        state.active.push_back(x.active ? 1 : 0);
        state.tokens.push_back(first[static_cast<size_t>(b)]);
        state.positions.push_back(x.T);
        if (x.active) generated[static_cast<size_t>(b)].push_back(first[static_cast<size_t>(b)]);
    }
    if (reset_compute_ctx(s, 16) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const audio_llm::StepBatchedGraph sg = build_step_graph_batched(s.compute_ctx, m, s.kv_batched, S, n, s.dec_use_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return HARKWELL_ERR_GGUF_LOAD;
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> truncated;
    if (harkwell_status st = causal_lm::run_batched_step_loop(&s, s.sched, sg.io(), n, S, hp.eos_id, k_max_new_tokens,
                                                              state, generated, &stats, &truncated);
        st != HARKWELL_OK)
        return st;

    const int64_t share = std::max(m_active, 1);
    for (int32_t b = 0; b < n; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) {
            s.batch_results.push_back(empty_result(x.status));
            continue;
        }
        harkwell_session::ResultSet r = finalize_utterance(m, generated[static_cast<size_t>(b)], hinted, counts[b]);
        if (truncated[static_cast<size_t>(b)] != 0) {
            r.status = HARKWELL_ERR_OUTPUT_TRUNCATED;
            s.truncated = true;
        }
        r.frontend_us = times.frontend_us / share;
        r.encode_us = times.encoder_us / share;
        r.decode_us = stats.elapsed_us / share;
        s.batch_results.push_back(std::move(r));
    }
    if (env::flag("HARKWELL_PERF_DEBUG")) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                      "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 "
                      "batched graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                      n, m_active, S, stats.steps, m_active, times.total_us / 1000.0, times.frontend_us / 1000.0,
                      times.encoder_us / 1000.0, prefill_us / 1000.0, stats.elapsed_us / 1000.0,
                      stats.steps > 0 ? stats.elapsed_us / 1000.0 / stats.steps : 0.0);
        log_text(HARKWELL_LOG_DEBUG, text);
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::qwen3_asr
