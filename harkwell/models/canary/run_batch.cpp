// Canary batch run: one by one through run() on CPU-like backends (or with one utterance, flash off or dumps
// on), else parallel features, serial encoders and one lock-step batched decode whose cross mask hides each
// utterance's frames past its own length.
#include <algorithm>
#include <cstring>

#include "core/backend.h"
#include "core/batch.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/mask_values.h"
#include "ggml-backend.h"
#include "models/canary/canary.h"

namespace harkwell::canary {

namespace {

bool cpu_like(const CanaryModel & m) {
    const BackendKind k = m.weights.plan.primary_kind;
    return k == BackendKind::Cpu || k == BackendKind::Accel || k == BackendKind::Unknown;
}

harkwell_session::ResultSet failed(harkwell_status status) {
    harkwell_session::ResultSet r;
    r.status = status;
    return r;
}

}  // namespace

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n,
                          const harkwell_run_params * params) {
    if (n <= 0 || n_samples == nullptr || pcm == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * s = dynamic_cast<CanarySession *>(session);
    auto * mp = s != nullptr ? dynamic_cast<const CanaryModel *>(s->model) : nullptr;
    if (mp == nullptr || mp->weights.plan.backends.empty() || !mp->mel) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (n != 1 && !cpu_like(*mp) && s->flash_decoder && !debug::enabled())
        return run_batch_lockstep(session, pcm, n_samples, n, params);
    for (int32_t i = 0; i < n; ++i) {
        if (session->abort_requested()) {
            session->aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        harkwell_status st = HARKWELL_ERR_INVALID_ARGUMENT;
        if (pcm[i] != nullptr && n_samples[i] > 0) st = run(session, pcm[i], n_samples[i], params);
        // A text cut by the budget stays with its utterance, as on the lock-step path.
        if (st == HARKWELL_OK || st == HARKWELL_ERR_OUTPUT_TRUNCATED)
            session->batch_results.push_back(session->capture_result(st));
        else
            session->batch_results.push_back(failed(st));
    }
    return HARKWELL_OK;
}

harkwell_status run_batch_lockstep(harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n, const harkwell_run_params * params) {
    if (n <= 0 || n_samples == nullptr || pcm == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * sp = dynamic_cast<CanarySession *>(session);
    auto * mp = sp != nullptr ? dynamic_cast<const CanaryModel *>(sp->model) : nullptr;
    if (mp == nullptr || mp->weights.plan.backends.empty() || !mp->mel) return HARKWELL_ERR_INVALID_ARGUMENT;
    CanarySession & s = *sp;
    const CanaryModel & m = *mp;
    const CanaryHParams & hp = m.hp;
    debug::init();
    std::vector<int32_t> prompt;
    if (harkwell_status st = resolve_prompt(m, params, prompt, false); st != HARKWELL_OK) return st;
    const int n_prompt = static_cast<int>(prompt.size());
    const size_t N = static_cast<size_t>(n);

    // Features in parallel, one thread inside each job.
    std::vector<std::vector<float>> mels(N);
    std::vector<int> frames(N, 0);
    std::vector<uint8_t> ok(N, 0);
    std::vector<harkwell_status> status(N, HARKWELL_ERR_INVALID_ARGUMENT);
    const int64_t t_mel0 = ggml_time_us();
    parallel_for_all(n, s.n_threads > 0 ? s.n_threads : default_n_threads(8), [&](int i) {
        const size_t k = static_cast<size_t>(i);
        int n_mels = 0, f = 0;
        if (pcm[i] != nullptr && n_samples[i] > 0 && m.mel->compute(pcm[i], n_samples[i], mels[k], n_mels, f, 1) == 0 &&
            f > 0) {
            frames[k] = f;
            ok[k] = 1;
        }
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t_mel0;

    std::vector<std::vector<float>> encs(N);
    std::vector<int> t_enc(N, 0);
    int T_max = 0;
    int64_t enc_us = 0;
    for (size_t i = 0; i < N; ++i) {
        if (s.abort_requested()) {
            s.aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        if (!ok[i]) continue;
        const int t = canary_predict_t_enc(frames[i], hp.subsampling_factor);
        if (hp.pos_emb_max_len > 0 && t > hp.pos_emb_max_len) {
            log_msg(HARKWELL_LOG_ERROR,
                    "canary run_batch: utterance %zu too long — %d encoder frames exceed the %d the model supports "
                    "(~%.0f s max). See harkwell_capabilities.max_audio_ms.",
                    i, t, hp.pos_emb_max_len, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
            status[i] = HARKWELL_ERR_INPUT_TOO_LONG;
            ok[i] = 0;
            continue;
        }
        int got = 0;
        if (encode_one_to_host(s, m, mels[i], frames[i], encs[i], got, enc_us) != HARKWELL_OK) {
            ok[i] = 0;
            continue;
        }
        t_enc[i] = got;
        T_max = std::max(T_max, got);
    }
    if (T_max <= 0) {
        for (size_t i = 0; i < N; ++i) s.batch_results.push_back(failed(status[i]));
        return HARKWELL_OK;
    }

    int G = 1024;
    while (G < n_prompt + k_max_tokens) G *= 2;
    const int M = hp.max_position > 0 ? hp.max_position : 1024;
    const int n_ctx = s.n_ctx > 0 ? std::min(s.n_ctx, M) : M;
    const int kv_cap = std::min(G, n_ctx);
    const ggml_type type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const int64_t E = hp.decoder_d_model;
    CanaryKvCache & kv = s.kv;
    if (kv.buffer != nullptr && kv.n_batch == n && kv.n_enc == T_max && kv.n_ctx == kv_cap) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_used = 0;
        kv.cross_ready = false;
    } else {
        kv.free();
        if (!kv_cache_init_batched(kv, m.weights.plan.primary, kv_cap, T_max, hp.decoder_d_model, hp.decoder_n_layers,
                                   n, type)) {
            log_msg(HARKWELL_LOG_ERROR,
                    "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers "
                    "x %d batch) — out of memory.",
                    kv_cap, T_max, hp.decoder_d_model, hp.decoder_n_layers, n);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }
    const int64_t t_dec0 = ggml_time_us();
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.enc_out = nullptr;
    s.compute_ctx = ggml_init({8u << 20, nullptr, true});
    if (s.compute_ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "canary run_batch: cross-KV compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const DecoderGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m.w, hp, kv, T_max, n);
    if (cg.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, cg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "canary run_batch: cross-KV graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> packed(N * static_cast<size_t>(T_max) * static_cast<size_t>(E), 0.0f);
    for (size_t i = 0; i < N; ++i)
        if (ok[i])
            std::copy(encs[i].begin(), encs[i].end(), packed.begin() + static_cast<ptrdiff_t>(i * T_max * E));
    ggml_backend_tensor_set(cg.encoder_out_in, packed.data(), 0, packed.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    kv.cross_ready = true;

    // A finite hidden value: a lane that dropped out still averages finite rows.
    std::vector<uint8_t> cross_mask(N * static_cast<size_t>(T_max) * sizeof(ggml_fp16_t));
    {
        std::vector<ggml_fp16_t> v(N * static_cast<size_t>(T_max), mask::hidden_f16());
        for (size_t i = 0; i < N; ++i) {
            const int visible = std::min(T_max, ok[i] ? t_enc[i] : 1);
            for (int t = 0; t < visible; ++t) v[i * static_cast<size_t>(T_max) + static_cast<size_t>(t)] = mask::open_f16();
        }
        std::memcpy(cross_mask.data(), v.data(), cross_mask.size());
    }
    int step0 = 64;
    if (kv_cap < 64) {
        step0 = 1;
        while (step0 * 2 <= kv_cap) step0 *= 2;
    }
    const EncDecBuildStep build = [&](int n_kv, EncDecStepIO & io) -> bool {
        if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
        s.compute_ctx = ggml_init({16u << 20, nullptr, true});
        if (s.compute_ctx == nullptr) return false;
        const BatchedStepGraph g = build_step_graph_batched(s.compute_ctx, m.w, hp, kv, n_kv, T_max, n, s.flash_decoder);
        if (g.graph == nullptr || g.argmax == nullptr) return false;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return false;
        io.tokens = g.token_ids_in;
        io.positions = g.pos_ids_in;
        io.kv_idx = g.kv_idx_in;
        io.mask = g.self_mask_in;
        io.argmax = g.argmax;
        io.graph = g.graph;
        io.extra.push_back({g.cross_mask_in, cross_mask});
        return true;
    };
    std::vector<std::vector<int32_t>> tokens(N);
    std::vector<uint8_t> truncated(N, 0);
    configure_sched_n_threads(s.sched, s.n_threads);
    if (harkwell_status st = run_batched_encdec_step_loop(&s, s.sched, build, prompt, n_prompt, step0, k_max_tokens,
                                                          kv_cap, hp.eos_token_id, n, ok, tokens, nullptr, &truncated);
        st != HARKWELL_OK)
        return st;
    const int64_t dec_us = ggml_time_us() - t_dec0;
    int64_t c = std::count(ok.begin(), ok.end(), uint8_t{1});
    c = std::max<int64_t>(c, 1);
    const bool keep = params != nullptr && params->keep_special_tokens;
    for (size_t i = 0; i < N; ++i) {
        if (!ok[i]) {
            s.batch_results.push_back(failed(status[i]));
            continue;
        }
        harkwell_session::ResultSet r;
        texts_of(m, tokens[i], keep, r.raw_text, r.full_text);
        SegmentEntry seg;
        seg.text = r.full_text;
        r.segments.push_back(seg);
        r.has_result = true;
        r.status = HARKWELL_OK;
        if (i < truncated.size() && truncated[i]) {
            r.status = HARKWELL_ERR_OUTPUT_TRUNCATED;
            s.truncated = true;
        }
        r.frontend_us = mel_us / c;
        r.encode_us = enc_us / c;
        r.decode_us = dec_us / c;
        s.batch_results.push_back(std::move(r));
    }
    if (env::flag("HARKWELL_PERF_DEBUG"))
        log_msg(HARKWELL_LOG_DEBUG,
                "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial "
                "x%d)  decode=%.1fms (batched)",
                n, T_max, kv_cap, n_prompt, mel_us / 1000.0, enc_us / 1000.0, n, dec_us / 1000.0);
    return HARKWELL_OK;
}

}  // namespace harkwell::canary
