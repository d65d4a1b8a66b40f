// Moonshine batch run: one by one through run() on CPU-like backends, else serial encoders and one lock-step
// batched decode whose cross mask hides each utterance's frames past its own length.
#include <algorithm>
#include <cstring>

#include "core/backend.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/moonshine/moonshine.h"

namespace harkwell::moonshine {

namespace {

bool cpu_like(const MoonshineModel & m) {
    const BackendKind k = m.weights.plan.primary_kind;
    return k == BackendKind::Cpu || k == BackendKind::Accel || k == BackendKind::Unknown;
}

harkwell_session::ResultSet failed(harkwell_status status) {
    harkwell_session::ResultSet r;
    r.status = status;
    return r;
}

// Encodes one utterance into `out` ([d, T] floats); false leaves it invalid (no message but the builders').
bool encode_one(MoonshineSession & s, const MoonshineModel & m, const float * pcm, int32_t n, std::vector<float> & out,
                int32_t & t_enc, int64_t & enc_us) {
    const MoonshineHParams & hp = m.hp;
    if (!ensure_compute_ctx(&s, 8u << 20)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine encode: compute context allocation failed — out of memory.");
        return false;
    }
    const EncoderBuild eb = build_encoder_graph(s.compute_ctx, m.w, hp, n, s.flash_encoder);
    if (eb.audio_in == nullptr || eb.output == nullptr || eb.graph == nullptr || eb.t_enc <= 0) return false;
    if (s.sched == nullptr) {
        std::vector<ggml_backend *> backends = m.weights.plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
        if (s.sched == nullptr) return false;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine encode: encoder graph allocation failed — out of memory.");
        return false;
    }
    ggml_backend_tensor_set(eb.audio_in, pcm, 0, static_cast<size_t>(n) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(eb.t_enc));
    for (int32_t i = 0; i < eb.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(eb.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, eb.graph) != GGML_STATUS_SUCCESS) return false;
    enc_us += ggml_time_us() - t0;
    out.resize(static_cast<size_t>(hp.decoder.d_model) * eb.t_enc);
    ggml_backend_tensor_get(eb.output, out.data(), 0, out.size() * sizeof(float));
    t_enc = eb.t_enc;
    return true;
}

}  // namespace

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n,
                          const harkwell_run_params * params) {
    if (n <= 0 || n_samples == nullptr || pcm == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const MoonshineModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (!(cpu_like(*mp) || n == 1 || debug::enabled())) return run_batch_lockstep(session, pcm, n_samples, n);
    for (int32_t i = 0; i < n; ++i) {
        if (session->abort_requested()) {
            session->aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        harkwell_status st = HARKWELL_ERR_INVALID_ARGUMENT;
        if (pcm[i] != nullptr && n_samples[i] > 0) st = run(session, pcm[i], n_samples[i], params);
        if (st == HARKWELL_OK) {
            session->batch_results.push_back(session->capture_result(HARKWELL_OK));
        } else if (st == HARKWELL_ERR_OUTPUT_TRUNCATED) {
            // The text decoded up to the cap stays with its utterance, as on the batched path.
            session->batch_results.push_back(session->capture_result(st));
        } else {
            session->batch_results.push_back(failed(st));
        }
        if (st == HARKWELL_ERR_ABORTED) return HARKWELL_ERR_ABORTED;
    }
    return HARKWELL_OK;
}

harkwell_status run_batch_lockstep(harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n) {
    if (n <= 0 || n_samples == nullptr || pcm == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const MoonshineModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    const MoonshineModel & m = *mp;
    const MoonshineHParams & hp = m.hp;
    auto & s = static_cast<MoonshineSession &>(*session);
    debug::init();
    const auto N = static_cast<size_t>(n);
    const int64_t d = hp.decoder.d_model;

    std::vector<std::vector<float>> enc(N);
    std::vector<int32_t> t_enc(N, 0);
    std::vector<uint8_t> valid(N, 0);
    int64_t enc_total = 0;
    for (size_t i = 0; i < N; ++i) {
        if (s.abort_requested()) {
            s.aborted = true;
            return HARKWELL_ERR_ABORTED;
        }
        if (pcm[i] != nullptr && n_samples[i] > 0)
            valid[i] = encode_one(s, m, pcm[i], n_samples[i], enc[i], t_enc[i], enc_total) ? 1 : 0;
    }
    int32_t t_max = 0;
    size_t n_valid = 0;
    for (size_t i = 0; i < N; ++i) {
        if (valid[i] != 0) {
            t_max = std::max(t_max, t_enc[i]);
            ++n_valid;
        }
    }
    if (n_valid == 0) {
        for (size_t i = 0; i < N; ++i) s.batch_results.push_back(failed(HARKWELL_ERR_INVALID_ARGUMENT));
        return HARKWELL_OK;
    }

    const int32_t cap = hp.decoder.max_position_embeddings;
    const int32_t max_n_kv = step_width(cap);
    const ggml_type kv_type = kv_type_of(s.kv_type);
    const int32_t lanes = n > 1 ? n : 1;
    if (s.kv.buffer != nullptr && s.kv.n_batch == lanes && s.kv.n_enc_padded == t_max && s.kv.n_ctx == max_n_kv &&
        s.kv.k_self->type == kv_type) {
        ggml_backend_buffer_clear(s.kv.buffer, 0);
        s.kv.n_past = s.kv.n_used = 0;
        s.kv.cross_ready = false;
    } else if (!kv_cache_init_batched(s.kv, m.backend, max_n_kv, t_max, static_cast<int>(d), hp.decoder.n_layers, n,
                                      kv_type)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine run_batch: batched KV cache allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }

    const int64_t t_dec = ggml_time_us();
    if (!ensure_compute_ctx(&s, 8u << 20)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine run_batch: compute context allocation failed (cross_kv) — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const DecoderBuild cb = build_cross_kv_graph_batched(s.compute_ctx, m.w, hp, s.kv, t_max, n);
    if (cb.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, cb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine run_batch: cross_kv graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> host(N * static_cast<size_t>(t_max) * static_cast<size_t>(d), 0.0f);
    for (size_t i = 0; i < N; ++i)
        if (valid[i] != 0) std::copy(enc[i].begin(), enc[i].end(), host.begin() + i * t_max * d);
    ggml_backend_tensor_set(cb.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, cb.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    s.kv.cross_ready = true;

    // Frames past an utterance's own length are hidden; an invalid one keeps its first frame open so that its
    // row never has every key hidden.
    const ggml_fp16_t hidden = ggml_fp32_to_fp16(-65504.0f), open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> cross_mask(N * static_cast<size_t>(t_max), hidden);
    for (size_t i = 0; i < N; ++i) {
        const int32_t k = valid[i] != 0 ? std::min(t_max, t_enc[i]) : 1;
        std::fill_n(cross_mask.begin() + i * t_max, k, open);
    }

    StepBatchedBuild sb;
    EncDecBuildStep build = [&](int n_kv, EncDecStepIO & io) -> bool {
        if (!ensure_compute_ctx(&s, 16777216)) {
            log_msg(HARKWELL_LOG_ERROR,
                    "moonshine run_batch: compute context allocation failed (step) — out of memory.");
            return false;
        }
        sb = build_step_graph_batched(s.compute_ctx, m.w, hp, s.kv, n_kv, t_max, n, true);
        if (sb.graph == nullptr || sb.argmax == nullptr) return false;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, sb.graph)) {
            log_msg(HARKWELL_LOG_ERROR, "moonshine run_batch: step graph allocation failed — out of memory.");
            return false;
        }
        io.tokens = sb.token_ids;
        io.positions = sb.pos_ids;
        io.kv_idx = sb.kv_idx;
        io.mask = sb.self_mask;
        io.argmax = sb.argmax;
        io.graph = sb.graph;
        EncDecStepInput in;
        in.tensor = sb.cross_mask;
        in.bytes.resize(cross_mask.size() * sizeof(ggml_fp16_t));
        std::memcpy(in.bytes.data(), cross_mask.data(), in.bytes.size());
        io.extra.push_back(std::move(in));
        return true;
    };
    std::vector<std::vector<int32_t>> tokens(N);
    std::vector<uint8_t> truncated(N, 0);
    const std::vector<int32_t> prompt{hp.decoder_start_token_id};
    int n_steps = 0;
    const harkwell_status st = run_batched_encdec_step_loop(session, s.sched, build, prompt, 1, max_n_kv, cap, max_n_kv,
                                                            hp.eos_token_id, n, valid, tokens, &n_steps, &truncated);
    if (st != HARKWELL_OK) return st;

    int n_truncated = 0;
    for (size_t i = 0; i < N; ++i) n_truncated += valid[i] != 0 && truncated[i] != 0 ? 1 : 0;
    if (n_truncated > 0) {
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
                "harkwell_capabilities.max_audio_ms.",
                n_truncated, n, cap);
    }
    const int64_t dec_us = ggml_time_us() - t_dec;
    const auto m_valid = static_cast<int64_t>(n_valid);
    for (size_t i = 0; i < N; ++i) {
        if (valid[i] == 0) {
            s.batch_results.push_back(failed(HARKWELL_ERR_INVALID_ARGUMENT));
            continue;
        }
        harkwell_session::ResultSet r;
        const std::string raw = m.tok.decode(tokens[i].data(), static_cast<int>(tokens[i].size()));
        r.raw_text = raw;
        r.full_text = strip_one_space(raw);
        SegmentEntry seg;
        seg.text = r.full_text;
        r.segments.push_back(std::move(seg));
        r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
        r.has_result = true;
        r.status = truncated[i] != 0 ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
        r.encode_us = enc_total / m_valid;
        r.decode_us = dec_us / m_valid;
        s.batch_results.push_back(std::move(r));
    }
    if (env::flag("HARKWELL_PERF_DEBUG"))
        log_msg(HARKWELL_LOG_DEBUG,
                "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, t_max, max_n_kv, enc_total / 1000.0, n, dec_us / 1000.0);
    return HARKWELL_OK;
}

}  // namespace harkwell::moonshine
