// Moss batched run: every utterance encoded, all prompts prefilled in one batched graph and decoded in lock
// step; or the single-utterance run once per utterance when the batched graphs cannot serve.
#include <algorithm>

#include "core/backend.h"
#include "core/batch.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

struct Utterance {
    std::vector<float> embeds;
    int32_t T_audio = 0;
    std::vector<int32_t> tokens;
    std::vector<int32_t> audio_positions;
    int32_t length = 0;
    bool ok = false;
    harkwell_status status = HARKWELL_ERR_INVALID_ARGUMENT;
};

harkwell_status run_batched(MossSession & s, const MossModel & m, const float * const * pcm, const int32_t * counts,
                            int32_t B, const harkwell_run_params * params) {
    const MossHParams & hp = m.hp;
    const int32_t n_ctx = context_cap(s, hp);
    std::vector<Utterance> u(static_cast<size_t>(B));
    int32_t T_max = 0, T_audio_max = 0;
    int64_t mel_us = 0, enc_us = 0;
    for (int32_t i = 0; i < B; ++i) {
        if (s.abort_requested()) {
            s.aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        Utterance & x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || counts[i] <= 0) continue;
        x.status = encode_one(s, m, pcm[i], counts[i], false, x.embeds, x.T_audio, mel_us, enc_us);
        if (x.status != HARKWELL_OK) continue;
        build_prompt_tokens(hp, x.T_audio, x.tokens, x.audio_positions);
        x.length = static_cast<int32_t>(x.tokens.size());
        if (static_cast<int64_t>(x.audio_positions.size()) != x.T_audio) {
            x.status = HARKWELL_ERR_GGUF_LOAD;  // the span did not place every audio row
            continue;
        }
        if (static_cast<int64_t>(n_ctx) < static_cast<int64_t>(x.length) + k_output_reserve) {
            x.status = HARKWELL_ERR_INPUT_TOO_LONG;
            continue;
        }
        x.ok = true;
        T_max = std::max(T_max, x.length);
        T_audio_max = std::max(T_audio_max, x.T_audio);
    }
    if (T_max == 0) {
        for (const Utterance & x : u) s.batch_results.push_back(empty_result(x.status));
        return HARKWELL_OK;
    }

    const int max_new = std::min(generation_cap(T_audio_max), n_ctx - T_max);
    int W = 1024;
    while (W < T_max + max_new) W *= 2;
    W = std::min(W, n_ctx);
    const int kv_type = family_setup::kv_element(s.kv_type);
    if (s.kv_batched.k != nullptr && s.kv_batched_n == B && s.kv_batched_ctx == W) {
        ggml_backend_buffer_clear(s.kv_batched.buf, 0);
    } else {
        s.kv_batched.free();
        if (!causal_lm::kv_init_batched(s.kv_batched, m.backend, W, hp.decoder_n_kv_heads, hp.decoder_head_dim,
                                        hp.decoder_n_layers, B, kv_type)) {
            log_msg(HARKWELL_LOG_ERROR, "moss run_batch: batched KV allocation failed");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        s.kv_batched_n = B;
        s.kv_batched_ctx = W;
    }

    if (harkwell_status st = reset_compute_ctx(s, 32); st != HARKWELL_OK) return st;
    const audio_llm::PrefillBatchedGraph pg =
        build_prefill_graph_batched(s.compute_ctx, m, s.kv_batched, T_max, B, s.dec_use_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) return HARKWELL_ERR_OUT_OF_MEMORY;

    // Shorter prompts are padded with token 0; their padded rows are computed but never read.
    const int64_t H = hp.decoder_hidden_size;
    const size_t rows = static_cast<size_t>(T_max) * B;
    std::vector<int32_t> ids(rows, 0);
    std::vector<float> dense(rows * H, 0.0f);
    std::vector<float> keep(rows, 1.0f);
    std::vector<int64_t> kv_idx(rows);
    std::vector<int32_t> last(static_cast<size_t>(B), 0);
    std::vector<float> u_dense, u_keep;
    for (int32_t b = 0; b < B; ++b) {
        const size_t base = static_cast<size_t>(b) * T_max;
        for (int t = 0; t < T_max; ++t) kv_idx[base + t] = t;
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.ok) continue;
        std::copy(x.tokens.begin(), x.tokens.end(), ids.begin() + static_cast<int64_t>(base));
        build_injection(hp.decoder_hidden_size, x.length, x.embeds, x.audio_positions, u_dense, u_keep);
        std::copy(u_dense.begin(), u_dense.end(), dense.begin() + static_cast<int64_t>(base) * H);
        std::copy(u_keep.begin(), u_keep.end(), keep.begin() + static_cast<int64_t>(base));
        last[static_cast<size_t>(b)] = x.length - 1;
    }
    std::vector<int32_t> positions(static_cast<size_t>(T_max));
    for (int t = 0; t < T_max; ++t) positions[static_cast<size_t>(t)] = t;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_max) * T_max);
    causal_lm::fill_prefill_chunk_mask(mask.data(), T_max, T_max, 0);
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.added, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_rows, last.data(), 0, last.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    std::vector<int32_t> first(static_cast<size_t>(B));
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

    causal_lm::StepBatchedState state;
    std::vector<std::vector<int32_t>> generated(static_cast<size_t>(B));
    for (int32_t b = 0; b < B; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        state.active.push_back(x.ok ? 1 : 0);
        state.tokens.push_back(first[static_cast<size_t>(b)]);
        state.positions.push_back(x.length);
        if (x.ok) generated[static_cast<size_t>(b)].push_back(first[static_cast<size_t>(b)]);
    }
    if (harkwell_status st = reset_compute_ctx(s, 16); st != HARKWELL_OK) return st;
    const audio_llm::StepBatchedGraph sg = build_step_graph_batched(s.compute_ctx, m, s.kv_batched, W, B, s.dec_use_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return HARKWELL_ERR_OUT_OF_MEMORY;
    std::vector<uint8_t> truncated;
    if (harkwell_status st = causal_lm::run_batched_step_loop(&s, s.sched, sg.io(), B, W, hp.eos_id, max_new, state,
                                                              generated, nullptr, &truncated);
        st != HARKWELL_OK)
        return st;

    for (int32_t b = 0; b < B; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.ok) {
            s.batch_results.push_back(empty_result(x.status));
            continue;
        }
        harkwell_session::ResultSet r;
        finalize_utterance(r, m, params, generated[static_cast<size_t>(b)], counts[b]);
        if (truncated[static_cast<size_t>(b)] != 0) {
            s.truncated = true;
            r.status = HARKWELL_ERR_OUTPUT_TRUNCATED;
        }
        s.batch_results.push_back(std::move(r));
    }
    return HARKWELL_OK;
}

}  // namespace

harkwell_status run_batch_serial(harkwell_session * session, const float * const * pcm, const int32_t * counts,
                                 int32_t B, const harkwell_run_params * params) {
    harkwell_session & s = *session;
    if (B <= 0) {
        s.truncated = false;
        return HARKWELL_OK;
    }
    bool any_truncated = false;
    for (int32_t i = 0; i < B; ++i) {
        if (s.abort_requested()) {
            s.aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        s.clear_result();
        s.truncated = false;
        s.frontend_us = s.encode_us = s.decode_us = 0;
        const harkwell_status c =
            pcm[i] != nullptr && counts[i] > 0 ? run(&s, pcm[i], counts[i], params) : HARKWELL_ERR_INVALID_ARGUMENT;
        if (c == HARKWELL_ERR_OUTPUT_TRUNCATED) any_truncated = true;
        s.batch_results.push_back(s.has_result ? s.capture_result(c) : empty_result(c));
    }
    s.truncated = any_truncated;
    return HARKWELL_OK;
}

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t B,
                          const harkwell_run_params * params) {
    if (B <= 0 || pcm == nullptr || counts == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto * mp = static_cast<const MossModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr || mp->frontend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const MossModel & m = *mp;
    auto & s = static_cast<MossSession &>(*session);
    debug::init();
    if (!s.dec_use_flash || B == 1 || debug::enabled()) return run_batch_serial(session, pcm, counts, B, params);

    // A prompt longer than the prefill chunk needs the chunked prefill of the single run.
    const int C = causal_lm::prefill_chunk_size();
    std::vector<int32_t> tokens, positions;
    for (int32_t i = 0; i < B; ++i) {
        if (pcm[i] == nullptr || counts[i] <= 0) continue;
        build_prompt_tokens(m.hp, audio_token_length(counts[i], m.hp), tokens, positions);
        if (static_cast<int64_t>(tokens.size()) > C) {
            log_msg(HARKWELL_LOG_DEBUG,
                    "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                    "prefill can chunk",
                    i, tokens.size(), C);
            return run_batch_serial(session, pcm, counts, B, params);
        }
    }
    return run_batched(s, m, pcm, counts, B, params);
}

}  // namespace harkwell::moss
