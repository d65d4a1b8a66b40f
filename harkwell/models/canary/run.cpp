// Canary single-utterance run: log-mel, encoder, prompt, cross K/V, prompt prefill, then greedy decoding one
// token at a time (a small graph per token on CPU-like backends, one reusable step graph elsewhere).
#include <algorithm>
#include <cstdio>

#include "core/backend.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/mask_values.h"
#include "ggml-backend.h"
#include "models/canary/canary.h"

namespace harkwell::canary {

namespace {

constexpr size_t kEncoderCtx = 8u << 20;
constexpr size_t kDecoderCtx = 4u << 20;
constexpr size_t kStepCtx = 8u << 20;

void dump_if(const char * name, ggml_tensor * t, const char * stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

bool new_compute_ctx(CanarySession & s, size_t bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.enc_out = nullptr;
    s.compute_ctx = ggml_init({bytes, nullptr, true});
    return s.compute_ctx != nullptr;
}

bool ensure_sched(CanarySession & s, const CanaryModel & m) {
    if (s.sched != nullptr) return true;
    std::vector<ggml_backend *> list = m.weights.plan.backends;
    s.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 16384, false, true);
    return s.sched != nullptr;
}

bool cpu_like(const CanaryModel & m) {
    const BackendKind k = m.weights.plan.primary_kind;
    return k == BackendKind::Cpu || k == BackendKind::Accel || k == BackendKind::Unknown;
}

ggml_type graph_type(int32_t kv_type) {
    return kv_type == 2 ? GGML_TYPE_F16 : kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_COUNT;
}

bool alloc(CanarySession & s, ggml_cgraph * g) {
    ggml_backend_sched_reset(s.sched);
    return ggml_backend_sched_alloc_graph(s.sched, g);
}

bool compute(CanarySession & s, ggml_cgraph * g, int & r) {
    r = static_cast<int>(ggml_backend_sched_graph_compute(s.sched, g));
    return r == GGML_STATUS_SUCCESS;
}

void dump_encoder(const EncoderGraph & e, int n_layers) {
    dump_if("enc.pre_encode.out", e.tap_pre_encode, "encoder.pre_encode");
    dump_if("enc.block.0.out", e.tap_block_first, "encoder.block0.out");
    char name[64], stage[64];
    for (auto [t, l] : {std::pair{e.tap_block_mid, n_layers / 2}, std::pair{e.tap_block_last, n_layers - 1}}) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", l);
        std::snprintf(stage, sizeof stage, "encoder.block%d.out", l);
        dump_if(name, t, stage);
    }
    dump_if("enc.native", e.tap_final, "encoder.native_out");
    dump_if("enc.final", e.output, "encoder.final");
}

void dump_decoder(const DecoderGraph & d) {
    char name[96], stage[96];
    for (int l = 0; l < k_layer_taps; ++l) {
        const size_t i = static_cast<size_t>(l);
        const std::tuple<ggml_tensor *, const char *, const char *> taps[] = {
            {d.tap_self_attn_out[i], "dec.layer.%d.self_attn.out", "decoder.layer%d.self_attn"},
            {d.tap_cross_attn_out[i], "dec.layer.%d.cross_attn.out", "decoder.layer%d.cross_attn"},
            {d.tap_ffn_out[i], "dec.layer.%d.ffn.out", "decoder.layer%d.ffn"}};
        for (const auto & [t, n, st] : taps) {
            if (t == nullptr) continue;
            std::snprintf(name, sizeof name, n, l);
            std::snprintf(stage, sizeof stage, st, l);
            debug::dump_tensor(name, t, stage);
        }
    }
}

// Host argmax of the last row; ties keep the lowest id.
int32_t last_row_argmax(ggml_tensor * logits) {
    const int64_t V = logits->ne[0], n = logits->ne[1];
    std::vector<float> row(static_cast<size_t>(V));
    ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>((n - 1) * V) * sizeof(float), row.size() * sizeof(float));
    int32_t best = 0;
    for (int64_t i = 1; i < V; ++i)
        if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

int32_t read_argmax(ggml_tensor * t) {
    int32_t v = 0;
    ggml_backend_tensor_get(t, &v, 0, sizeof v);
    return v;
}

void finish(CanarySession & s, const CanaryModel & m, const std::vector<int32_t> & ids, const harkwell_run_params * p,
            int64_t t_dec0) {
    s.decode_us = ggml_time_us() - t_dec0;
    s.ids = ids;
    if (ids.empty()) return;
    std::string raw, full;
    texts_of(m, ids, p != nullptr && p->keep_special_tokens, raw, full);
    s.raw_text = raw;
    s.full_text = full;
    SegmentEntry seg;
    seg.text = full;
    s.segments.push_back(seg);
    s.returned_timestamps = 0;
    s.has_result = true;
}

void warn_truncated(size_t n, int n_ctx) {
    log_msg(HARKWELL_LOG_WARN,
            "canary run: output truncated at %zu tokens — decode reached the generation budget / decoder context (%d) "
            "before end-of-stream; the transcript may be incomplete.",
            n, n_ctx);
}

}  // namespace

void texts_of(const CanaryModel & m, const std::vector<int32_t> & ids, bool keep_control, std::string & raw,
              std::string & full) {
    raw = m.tok.decode(ids.data(), static_cast<int>(ids.size()));
    std::vector<int32_t> kept;
    for (int32_t id : ids)
        if (keep_control || !m.tok.is_control(id)) kept.push_back(id);
    full = m.tok.decode(kept.data(), static_cast<int>(kept.size()));
    if (!full.empty() && full[0] == ' ') full.erase(0, 1);
}

harkwell_status encode_one_to_host(CanarySession & s, const CanaryModel & m, const std::vector<float> & mel,
                                   int n_frames, std::vector<float> & out, int & out_frames, int64_t & encode_us) {
    if (n_frames <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (!new_compute_ctx(s, kEncoderCtx)) {
        log_msg(HARKWELL_LOG_ERROR, "canary encode_one_to_host: compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph e = build_encoder_graph(s.compute_ctx, m, n_frames, graph_type(s.kv_type), s.flash_encoder);
    if (e.mel_in == nullptr || e.output == nullptr || e.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!ensure_sched(s, m)) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (!alloc(s, e.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "canary encode_one_to_host: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(e.mel_in, mel.data(), 0, ggml_nbytes(e.mel_in));
    dump_if("enc.mel.in", e.mel_in, "encoder.mel");
    if (e.pos_emb_in != nullptr) {
        const int64_t P = e.pos_emb_in->ne[1];
        s.pos_emb = fastconformer::rel_pos_table(m.hp.encoder_d_model, {P, (P + 1) / 2 - 1});
        ggml_backend_tensor_set(e.pos_emb_in, s.pos_emb.data(), 0, ggml_nbytes(e.pos_emb_in));
        dump_if("enc.pos_emb", e.pos_emb_in, "encoder.pos_emb");
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    int r = 0;
    if (!compute(s, e.graph, r)) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: encoder compute failed (%d)", r);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    encode_us += ggml_time_us() - t0;
    dump_encoder(e, m.hp.encoder_n_layers);
    s.enc_out = e.output;
    const int64_t w = e.output->ne[0], T = e.output->ne[1];
    if (w < 1 || T < 1) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: encoder output has degenerate shape [%d, %d]", static_cast<int>(w),
                static_cast<int>(T));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    out.resize(static_cast<size_t>(w * T));
    ggml_backend_tensor_get(e.output, out.data(), 0, out.size() * sizeof(float));
    out_frames = static_cast<int>(T);
    return HARKWELL_OK;
}

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params) {
    auto * sp = dynamic_cast<CanarySession *>(session);
    if (sp == nullptr || pcm == nullptr || n_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = dynamic_cast<const CanaryModel *>(sp->model);
    if (mp == nullptr || mp->weights.plan.backends.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    CanarySession & s = *sp;
    const CanaryModel & m = *mp;
    const CanaryHParams & hp = m.hp;
    s.ids.clear();
    if (s.abort_requested()) {
        s.aborted = true;
        return HARKWELL_ERR_ABORTED;
    }
    debug::init();
    if (!m.mel) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: model has no MelFrontend");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    int n_mels = 0, n_frames = 0;
    int64_t t0 = ggml_time_us();
    if (const int st = m.mel->compute(pcm, n_samples, s.mel, n_mels, n_frames, 0); st != 0) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: MelFrontend::compute failed (%s)",
                harkwell_status_string(static_cast<harkwell_status>(st)));
        return static_cast<harkwell_status>(st);
    }
    s.frontend_us = ggml_time_us() - t0;
    if (hp.pos_emb_max_len > 0) {
        const int t = canary_predict_t_enc(n_frames, hp.subsampling_factor);
        if (static_cast<unsigned>(t) > static_cast<unsigned>(hp.pos_emb_max_len)) {
            log_msg(HARKWELL_LOG_ERROR,
                    "canary run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                    "harkwell_capabilities.max_audio_ms.",
                    t, hp.pos_emb_max_len, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
            return HARKWELL_ERR_INPUT_TOO_LONG;
        }
    }
    int t_enc = 0;
    s.encode_us = 0;
    if (harkwell_status st = encode_one_to_host(s, m, s.mel, n_frames, s.enc_out_host, t_enc, s.encode_us);
        st != HARKWELL_OK)
        return st;
    std::vector<int32_t> prompt;
    if (harkwell_status st = resolve_prompt(m, params, prompt, true); st != HARKWELL_OK) return st;
    const int n = static_cast<int>(prompt.size());

    CanaryKvCache & kv = s.kv;
    if (kv.buffer != nullptr && (kv.n_enc != t_enc || kv.n_batch != 1)) kv.free();
    if (kv.buffer != nullptr) {
        kv.n_past = kv.n_used = 0;
        kv.cross_ready = false;
    } else {
        const int M = hp.max_position > 0 ? hp.max_position : 1024;
        const int n_ctx = s.n_ctx > 0 ? std::min(s.n_ctx, M) : M;
        const ggml_type type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!kv_cache_init(kv, m.weights.plan.primary, n_ctx, t_enc, hp.decoder_d_model, hp.decoder_n_layers, type)) {
            log_msg(HARKWELL_LOG_ERROR,
                    "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                    "memory. Lower harkwell_session_params.n_ctx or shorten the audio.",
                    n_ctx, t_enc, hp.decoder_d_model, hp.decoder_n_layers);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }
    if (n > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: prompt of %d tokens does not fit the decoder context (%d)", n, kv.n_ctx);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const int64_t t_dec0 = ggml_time_us();
    int r = 0;

    // Cross K/V of this input.
    if (!new_compute_ctx(s, kDecoderCtx)) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: cross-KV compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const DecoderGraph cg = build_cross_kv_graph(s.compute_ctx, m.w, hp, kv, t_enc);
    if (cg.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: build_cross_kv_graph failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (!alloc(s, cg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: cross-KV graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(cg.encoder_out_in, s.enc_out_host.data(), 0, ggml_nbytes(cg.encoder_out_in));
    if (!compute(s, cg.graph, r)) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: cross_kv compute failed (%d)", r);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    kv.cross_ready = true;

    // Prompt prefill.
    if (!new_compute_ctx(s, kDecoderCtx)) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: decoder-prompt compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const bool dumps = debug::enabled();
    const DecoderGraph pg =
        build_decoder_graph_kv(s.compute_ctx, m.w, hp, kv, n, 0, t_enc, !dumps, s.flash_decoder);
    if (pg.logits == nullptr || pg.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: build_decoder_graph_kv (prompt) failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (!alloc(s, pg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: decoder-prompt graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.token_ids_in, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.pos_ids_in, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (pg.causal_mask_in != nullptr) {
        std::vector<float> mask(static_cast<size_t>(n) * n, 0.0f);
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) mask[static_cast<size_t>(i) * n + j] = mask::kHidden;
        ggml_backend_tensor_set(pg.causal_mask_in, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (!compute(s, pg.graph, r)) {
        log_msg(HARKWELL_LOG_ERROR, "canary run: decoder prompt compute failed (%d)", r);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    dump_decoder(pg);
    kv.n_past = kv.n_used = n;
    s.clear_result();

    const int eos = hp.eos_token_id;
    const int budget = std::min(kv.n_ctx - n, k_max_tokens);
    std::vector<int32_t> ids;
    int32_t last = pg.argmax != nullptr && !dumps ? read_argmax(pg.argmax) : last_row_argmax(pg.logits);
    if (last != eos) ids.push_back(last);
    harkwell_status status = HARKWELL_OK;

    if (cpu_like(m) && !s.force_step_graph) {
        // One small graph per token; the largest one is reserved first so later allocations do not grow.
        if (new_compute_ctx(s, kDecoderCtx)) {
            const DecoderGraph big =
                build_decoder_graph_kv(s.compute_ctx, m.w, hp, kv, 1, kv.n_ctx - 1, t_enc, true, s.flash_decoder);
            if (big.graph != nullptr) ggml_backend_sched_reserve(s.sched, big.graph);
        }
        for (int i = 0; last != eos && kv.n_ctx - n >= 2 && static_cast<int>(ids.size()) < budget; ++i) {
            if (s.abort_requested()) {
                s.aborted = true;
                finish(s, m, ids, params, t_dec0);
                return HARKWELL_ERR_ABORTED;
            }
            const int n_past = n + i;
            if (n_past >= kv.n_ctx) {
                log_msg(HARKWELL_LOG_WARN, "canary run: KV cache full at n_past=%d", n_past);
                break;
            }
            if (!new_compute_ctx(s, kDecoderCtx)) {
                log_msg(HARKWELL_LOG_ERROR, "canary run: decoder step compute context allocation failed — out of memory.");
                status = HARKWELL_ERR_GGUF_LOAD;
                break;
            }
            const DecoderGraph dg =
                build_decoder_graph_kv(s.compute_ctx, m.w, hp, kv, 1, n_past, t_enc, true, s.flash_decoder);
            if (dg.graph == nullptr || dg.argmax == nullptr || !alloc(s, dg.graph)) {
                log_msg(HARKWELL_LOG_ERROR, "canary run: decoder step graph failed at n_past=%d", n_past);
                status = HARKWELL_ERR_GGUF_LOAD;
                break;
            }
            ggml_backend_tensor_set(dg.token_ids_in, &last, 0, sizeof last);
            ggml_backend_tensor_set(dg.pos_ids_in, &n_past, 0, sizeof n_past);
            if (!compute(s, dg.graph, r)) {
                log_msg(HARKWELL_LOG_ERROR, "canary run: decoder step compute failed (%d, n_past=%d)", r, n_past);
                status = HARKWELL_ERR_GGUF_LOAD;
                break;
            }
            kv.n_past = kv.n_used = n_past + 1;
            last = read_argmax(dg.argmax);
            if (last == eos) break;
            ids.push_back(last);
        }
    } else {
        int L = 1024;
        while (L < n + budget) L *= 2;
        const int n_kv = std::min(L, kv.n_ctx);
        if (!new_compute_ctx(s, kStepCtx)) {
            log_msg(HARKWELL_LOG_ERROR, "canary run: step compute context allocation failed — out of memory.");
            finish(s, m, ids, params, t_dec0);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        const StepGraph sg = build_step_graph(s.compute_ctx, m.w, hp, kv, n_kv, t_enc, s.flash_decoder);
        if (sg.graph == nullptr || sg.argmax == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "canary run: build_step_graph failed");
            finish(s, m, ids, params, t_dec0);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        if (!alloc(s, sg.graph)) {
            log_msg(HARKWELL_LOG_ERROR, "canary run: step graph allocation failed — out of memory.");
            finish(s, m, ids, params, t_dec0);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), mask::hidden_f16());
        for (int i = 0; i < n && i < n_kv; ++i) mask[static_cast<size_t>(i)] = mask::open_f16();
        for (int n_past = n; last != eos && kv.n_ctx - n >= 2 && static_cast<int>(ids.size()) < budget; ++n_past) {
            if (s.abort_requested()) {
                s.aborted = true;
                finish(s, m, ids, params, t_dec0);
                return HARKWELL_ERR_ABORTED;
            }
            if (n_past >= std::max(n_kv, n)) {
                log_msg(HARKWELL_LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", n_kv, n_past);
                break;
            }
            const int64_t row = n_past;
            mask[static_cast<size_t>(n_past)] = mask::open_f16();
            ggml_backend_tensor_set(sg.token_id_in, &last, 0, sizeof last);
            ggml_backend_tensor_set(sg.pos_id_in, &n_past, 0, sizeof n_past);
            ggml_backend_tensor_set(sg.kv_idx_in, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask_in, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (!compute(s, sg.graph, r)) {
                log_msg(HARKWELL_LOG_ERROR, "canary run: step compute failed (%d, n_past=%d)", r, n_past);
                status = HARKWELL_ERR_GGUF_LOAD;
                break;
            }
            kv.n_past = kv.n_used = n_past + 1;
            last = read_argmax(sg.argmax);
            if (last == eos) break;
            ids.push_back(last);
        }
    }
    if (status == HARKWELL_OK && last != eos) {
        s.truncated = true;
        warn_truncated(ids.size(), kv.n_ctx);
    }
    finish(s, m, ids, params, t_dec0);
    if (status != HARKWELL_OK) return status;
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

}  // namespace harkwell::canary
