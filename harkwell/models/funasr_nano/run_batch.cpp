// FunASR-Nano batched run: every utterance's prompt through one batched prefill and one batched step graph,
// or run once per utterance when the batched graphs cannot be used.
#include <algorithm>

#include "core/backend.h"
#include "core/batch.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/funasr_nano/funasr_nano.h"
#include "models/funasr_nano/run_steps.h"

namespace harkwell::funasr_nano {

namespace {

harkwell_status run_serially(FunAsrNanoSession & s, const float * const * pcm, const int32_t * counts, int32_t n,
                             const harkwell_run_params * params) {
    return harkwell::run_serially(s, pcm, counts, n,
                                  [&](const float * p, int32_t c) { return run(&s, p, c, params); });
}

struct Utterance {
    bool active = false;
    harkwell_status status = HARKWELL_ERR_INVALID_ARGUMENT;
    std::vector<float> features;
    int T = 0;
    int N = 0;
    std::vector<int> ids;
    int L = 0;
    std::vector<float> audio;
};

}  // namespace

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (n < 1 || pcm == nullptr || counts == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const FunAsrNanoModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr || mp->frontend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const FunAsrNanoModel & m = *mp;
    auto & s = static_cast<FunAsrNanoSession &>(*session);
    const FunAsrNanoHParams & hp = m.hp;
    debug::init();
    if (!s.dec_use_flash || n == 1 || debug::enabled()) return run_serially(s, pcm, counts, n, params);

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int32_t cap = context_cap(s, hp);
    const char * language = params != nullptr ? params->language : nullptr;
    const bool itn_on = params != nullptr && params->itn == HARKWELL_SWITCH_ON;

    const int64_t tf = ggml_time_us();
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    parallel_for_all(n, threads, [&](int i) {
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        const int rows = m.frontend->compute(pcm[i], counts[i], u[i].features);
        if (rows > 0) u[i].T = rows;
        return true;
    });
    const int64_t frontend_total = ggml_time_us() - tf;

    int64_t enc_total = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (s.abort_requested()) {
            s.aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        Utterance & x = u[i];
        if (x.T <= 0) continue;
        s.features = x.features;
        if (encode_utterance(s, m, x.T, true, enc_total) != HARKWELL_OK) continue;
        x.N = compute_fake_token_len(x.T, hp.adaptor_use_low_frame_rate);
        x.audio.assign(s.adaptor_out.begin(), s.adaptor_out.begin() + static_cast<int64_t>(x.N) * hp.adaptor_llm_dim);
        int prefix_len = 0;
        if (build_funasr_nano_prompt(m.tok, m.chat, language, itn_on, x.N, x.ids, prefix_len) != HARKWELL_OK) continue;
        x.L = static_cast<int>(x.ids.size());
        if (cap < static_cast<int64_t>(x.L) + k_max_new_tokens) {
            log_msg(HARKWELL_LOG_ERROR,
                    "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                    "output within the %d-token context (need %d). Shorten the audio (see "
                    "harkwell_capabilities.max_audio_ms) or split it.",
                    i, x.N, x.L - x.N, cap, x.L + k_max_new_tokens);
            x.status = HARKWELL_ERR_INPUT_TOO_LONG;
            continue;
        }
        x.active = true;
        x.status = HARKWELL_OK;
    }
    // The text before the audio depends only on the language and the ITN setting.
    std::vector<int> head_ids;
    int prefix_len = 0;
    if (build_funasr_nano_prompt(m.tok, m.chat, language, itn_on, 0, head_ids, prefix_len) != HARKWELL_OK)
        return HARKWELL_ERR_INVALID_ARGUMENT;

    int T = 0, max_N = 0, m_active = 0;
    for (const Utterance & x : u)
        if (x.active) {
            T = std::max(T, x.L);
            max_N = std::max(max_N, x.N);
            ++m_active;
        }
    if (m_active == 0) {
        for (const Utterance & x : u) s.batch_results.push_back(empty_result(x.status));
        return HARKWELL_OK;
    }

    const int32_t P = cache_positions(T + k_max_new_tokens);
    const int32_t n_ctx = std::min(P, cap);
    if (s.kv_batched.k != nullptr && s.kv_batched_n == n && s.kv_batched_ctx == n_ctx) {
        ggml_backend_buffer_clear(s.kv_batched.buf, 0);
    } else {
        s.kv_batched.free();
        if (!causal_lm::kv_init_batched(s.kv_batched, m.backend, n_ctx, hp.decoder_n_kv_heads, hp.decoder_head_dim,
                                        hp.decoder_n_layers, n,
                                        family_setup::kv_element(s.kv_type))) {
            log_msg(HARKWELL_LOG_ERROR,
                    "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                    "memory. Lower harkwell_session_params.n_ctx or the batch size.",
                    n_ctx, n);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        s.kv_batched_n = n;
        s.kv_batched_ctx = n_ctx;
    }

    if (reset_ctx(s, 32) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const audio_llm::PrefillBatchedGraph pg =
        build_prefill_graph_batched(s.compute_ctx, m, s.kv_batched, T, std::max(1, max_N), n, s.dec_use_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) return HARKWELL_ERR_GGUF_LOAD;

    const int64_t H = hp.decoder_hidden_size;
    const size_t rows = static_cast<size_t>(T) * n;
    std::vector<int32_t> ids(rows, 0);
    std::vector<float> added(rows * H, 0.0f);
    std::vector<float> keep(rows, 1.0f);
    std::vector<int64_t> kv_idx(rows);
    std::vector<int32_t> last(static_cast<size_t>(n), 0);
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) positions[static_cast<size_t>(t)] = t;
    for (int32_t b = 0; b < n; ++b) {
        const size_t base = static_cast<size_t>(b) * T;
        for (int t = 0; t < T; ++t) kv_idx[base + t] = t;
        const Utterance & x = u[b];
        if (!x.active) continue;
        std::copy(x.ids.begin(), x.ids.end(), ids.begin() + static_cast<int64_t>(base));
        for (int a = 0; a < x.N; ++a) {
            const size_t row = base + prefix_len + a;
            keep[row] = 0.0f;
            std::copy_n(x.audio.begin() + static_cast<int64_t>(a) * H, H, added.begin() + static_cast<int64_t>(row * H));
        }
        last[static_cast<size_t>(b)] = x.L - 1;
    }
    std::vector<ggml_fp16_t> mask;
    audio_llm::fill_causal_mask(mask, T);
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.added, added.data(), 0, added.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_rows, last.data(), 0, last.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;

    std::vector<int32_t> first(static_cast<size_t>(n));
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    causal_lm::StepBatchedState state;
    std::vector<std::vector<int32_t>> generated(static_cast<size_t>(n));
    for (int32_t b = 0; b < n; ++b) {
        state.active.push_back(u[b].active ? 1 : 0);
        state.tokens.push_back(first[b]);
        state.positions.push_back(u[b].L);
        if (u[b].active) generated[b].push_back(first[b]);
    }

    if (reset_ctx(s, 16) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const audio_llm::StepBatchedGraph sg = build_step_graph_batched(s.compute_ctx, m, s.kv_batched, n_ctx, n, s.dec_use_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return HARKWELL_ERR_GGUF_LOAD;
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> truncated;
    if (harkwell_status st = causal_lm::run_batched_step_loop(&s, s.sched, sg.io(), n, n_ctx, hp.eos_id, k_max_new_tokens,
                                                              state, generated, &stats, &truncated);
        st != HARKWELL_OK)
        return st;

    const int64_t share = std::max(m_active, 1);
    for (int32_t b = 0; b < n; ++b) {
        const Utterance & x = u[b];
        if (!x.active) {
            s.batch_results.push_back(empty_result(x.status));
            continue;
        }
        std::vector<int32_t> & out = generated[b];
        if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
        std::string text = m.tok.decode(out.data(), static_cast<int>(out.size()));
        harkwell_session::ResultSet r;
        r.full_text = text;
        r.raw_text = text;
        r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
        r.has_result = true;
        SegmentEntry seg;
        seg.text = std::move(text);
        seg.t1_ms = static_cast<int64_t>(counts[b]) * 1000 / hp.frontend_sample_rate;
        r.segments.push_back(std::move(seg));
        r.status = truncated[b] != 0 ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
        if (truncated[b] != 0) s.truncated = true;
        r.frontend_us = frontend_total / share;
        r.encode_us = enc_total / share;
        r.decode_us = stats.elapsed_us / share;
        s.batch_results.push_back(std::move(r));
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::funasr_nano
