// Qwen3-ASR single-utterance run: front end, encoder, prompt, prefill, greedy steps, parsing.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/qwen3_asr/qwen3_asr.h"
#include "models/qwen3_asr/run_steps.h"

namespace harkwell::qwen3_asr {

namespace {

void dump_if(ggml_tensor * t, const char * stage) {
    if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, stage);
}

void dump_encoder(const EncoderGraph & g) {
    dump_if(g.subsample, "enc.subsample");
    dump_if(g.pos_add, "enc.pos_add");
    dump_if(g.block0, "enc.block.0");
    dump_if(g.block_last, "enc.block.last");
    dump_if(g.ln_post, "enc.ln_post");
    dump_if(g.out, "enc.proj");
}

void dump_prefill(const audio_llm::PrefillGraph & g) {
    dump_if(g.token_emb, "dec.token_emb");
    dump_if(g.with_audio, "dec.audio_injected");
    dump_if(g.first_block, "dec.block.0");
    dump_if(g.last_block, "dec.block.last");
    dump_if(g.normed, "dec.out_before_head");
    dump_if(g.logits, "dec.logits_raw");
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Phase times of one run for HARKWELL_PERF_DEBUG.
struct Perf {
    int64_t mel = 0, enc_build = 0, enc_compute = 0, enc_d2h = 0, prefill_build = 0, prefill_compute = 0,
            prefill_logits = 0, step_loop = 0, graph_build = 0, tensor_set = 0, compute = 0, tensor_get = 0;
    int steps = 0;
};

void log_perf(const Perf & p, size_t enc_floats, int T_prompt, int vocab) {
    const double per = p.steps > 0 ? 1.0 / p.steps : 0.0;
    const int64_t sum = p.mel + p.enc_build + p.enc_compute + p.enc_d2h + p.prefill_build + p.prefill_compute +
                        p.prefill_logits + p.step_loop;
    char text[4096];  // longer than log_msg's cut
    std::snprintf(text, sizeof text,
            "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
            "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    %8.2f "
            "ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
            "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, %.2f "
            "ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f ms/step)\n    "
            "sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    compute      %8.2f "
            "ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum              %8.2f ms",
            ms(p.mel), ms(p.enc_build), ms(p.enc_compute), ms(p.enc_d2h), static_cast<int>(enc_floats),
            ms(p.prefill_build), ms(p.prefill_compute), T_prompt, ms(p.prefill_logits), vocab, ms(p.step_loop), p.steps,
            ms(p.step_loop) * per, 0.0, 0.0, ms(p.graph_build), ms(p.graph_build) * per, 0.0, 0.0, ms(p.tensor_set),
            ms(p.tensor_set) * per, ms(p.compute), ms(p.compute) * per, ms(p.tensor_get), ms(p.tensor_get) * per,
            ms(sum));
    log_text(HARKWELL_LOG_DEBUG, text);
}

}  // namespace

harkwell_status encode_utterance(QwenAsrSession & s, const QwenAsrModel & m, const EncoderTiming & t, int64_t & enc_us,
                                 int64_t * build_us) {
    const QwenAsrHParams & hp = m.hp;
    const int64_t t0 = ggml_time_us();
    if (scratch::reset_ctx(s, 16) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, t, s.enc_use_flash);
    if (eg.graph == nullptr || eg.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> packed;
    pack_mel_chunks(s.mel.data(), hp.enc_num_mel_bins, t.n_mel_frames, t, packed);
    ggml_backend_tensor_set(eg.mel_in, packed.data(), 0, packed.size() * sizeof(float));
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, t.tokens_per_chunk, k_pe_max_timescale);
    ggml_backend_tensor_set(eg.pos_emb, pe.data(), 0, pe.size() * sizeof(float));
    const std::vector<float> mask = build_cu_seqlens_mask(t, hp);
    if (s.enc_use_flash) {
        std::vector<ggml_fp16_t> half(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
        ggml_backend_tensor_set(eg.mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t1 = ggml_time_us();
    if (build_us != nullptr) *build_us += t1 - t0;
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, eg.graph);
    enc_us += ggml_time_us() - t1;
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(st));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (debug::enabled()) dump_encoder(eg);
    s.enc_out.resize(static_cast<size_t>(hp.enc_output_dim) * static_cast<size_t>(t.total_tokens));
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    return HARKWELL_OK;
}

int32_t context_cap(const QwenAsrSession & s, const QwenAsrHParams & hp) {
    const int32_t P = hp.dec_max_position_embeddings;
    return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

int32_t cache_positions(int64_t need) {
    int64_t p = 1024;
    while (p < need) p *= 2;
    return static_cast<int32_t>(std::min<int64_t>(p, INT32_MAX));
}

harkwell_status ensure_kv(QwenAsrSession & s, const QwenAsrModel & m, int32_t S) {
    const QwenAsrHParams & hp = m.hp;
    if (s.kv.k != nullptr && s.kv.n_ctx >= S) {
        ggml_backend_buffer_clear(s.kv.buf, 0);
        s.kv.head = s.kv.used = 0;
        return HARKWELL_OK;
    }
    s.kv.free();
    return family_setup::alloc_decoder_kv(s.kv, m.backend, S, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                          s.kv_type, "qwen3_asr run", true);
}

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const QwenAsrModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    const QwenAsrModel & m = *mp;
    auto & s = static_cast<QwenAsrSession &>(*session);
    const QwenAsrHParams & hp = m.hp;
    if (s.abort_requested()) {
        s.aborted = true;
        return HARKWELL_ERR_ABORTED;
    }
    std::vector<int32_t> hint;
    const bool hinted = params != nullptr && params->language != nullptr && *params->language != '\0';
    if (hinted)
        if (harkwell_status st = encode_language_prefix(m.tok, params->language, hint); st != HARKWELL_OK) return st;
    debug::init();
    if (m.frontend == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }

    Perf perf;
    const int64_t tf = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    const int fs = m.frontend->compute(pcm, n_samples, s.mel, n_mels, n_frames, s.n_threads);
    s.frontend_us = perf.mel = ggml_time_us() - tf;
    if (fs != 0) {
        const auto status = static_cast<harkwell_status>(fs);
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)", harkwell_status_string(status));
        return status;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }
    const EncoderTiming timing = compute_encoder_timing(n_frames, hp);
    if (timing.n_chunks < 1) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    int64_t enc_us = 0;
    if (harkwell_status st = encode_utterance(s, m, timing, enc_us, &perf.enc_build); st != HARKWELL_OK) return st;
    s.encode_us = perf.enc_compute = enc_us;
    const int64_t td = ggml_time_us();  // the decode stage starts with the read-back of the encoder rows
    perf.enc_d2h = td - tf - perf.mel - perf.enc_build - perf.enc_compute;
    const int N = timing.total_tokens;

    std::vector<int32_t> ids;
    std::vector<int64_t> audio_positions;
    build_prompt_tokens(hp, m.chat, N, hinted ? &hint : nullptr, ids, audio_positions);
    const int T_prompt = static_cast<int>(ids.size());
    const int prefix_len = static_cast<int>(audio_positions.front());
    const int32_t cap = context_cap(s, hp);
    const int64_t need = static_cast<int64_t>(T_prompt) + k_max_new_tokens;
    if (need > cap) {
        log_msg(HARKWELL_LOG_ERROR,
                "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %lld). Shorten the audio (see harkwell_capabilities.max_audio_ms) or split it "
                "into segments.",
                N, T_prompt - N, cap, static_cast<long long>(need));
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    const int32_t S_need = cache_positions(need);
    if (harkwell_status st = ensure_kv(s, m, std::min(S_need, cap)); st != HARKWELL_OK) return st;

    const bool dumping = debug::enabled();
    const audio_llm::PrefillGraph pg = build_prefill_graph(s.compute_ctx, m, s.kv, T_prompt, N, prefix_len,
                                                           T_prompt - prefix_len - N, s.dec_use_flash, !dumping);
    if (pg.graph == nullptr || pg.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        log_msg(HARKWELL_LOG_ERROR,
                "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "harkwell_session_params.n_ctx or shorten the audio.",
                T_prompt);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    audio_llm::upload_prompt(pg.input_ids, pg.audio_in, pg.positions, pg.mask, ids.data(), T_prompt, s.enc_out.data(),
                             s.enc_out.size());
    const int64_t tp = ggml_time_us();
    perf.prefill_build = tp - td;
    const ggml_status ps = ggml_backend_sched_graph_compute(s.sched, pg.graph);
    perf.prefill_compute = ggml_time_us() - tp;
    if (ps != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: prefill graph compute failed (%d)", static_cast<int>(ps));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    s.kv.head = s.kv.used = T_prompt;
    if (dumping) dump_prefill(pg);
    const int64_t tl = ggml_time_us();
    std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    const int32_t first = audio_llm::argmax(logits.data(), hp.dec_vocab_size);
    perf.prefill_logits = ggml_time_us() - tl;

    std::vector<int32_t> gen{first};
    const int64_t ts = ggml_time_us();
    if (first != hp.eos_id) {
        if (scratch::reset_ctx(s, 8) != HARKWELL_OK) {
            log_msg(HARKWELL_LOG_ERROR, "qwen3_asr step: compute context allocation failed — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        const int max_n_kv = std::min(S_need, s.kv.n_ctx);
        const audio_llm::StepGraph sg = build_step_graph(s.compute_ctx, m, s.kv, max_n_kv, s.dec_use_flash);
        if (sg.graph == nullptr || sg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
            log_msg(HARKWELL_LOG_ERROR,
                    "qwen3_asr step: decode graph allocation failed — out of memory. Lower "
                    "harkwell_session_params.n_ctx or shorten the audio.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        perf.graph_build = ggml_time_us() - ts;
        // Hidden columns hold negative infinity, as in the shared step loops: fused attention skips those cache
        // rows instead of reading the whole window, and column 0 is always open. Fed positions open one column
        // per step.
        std::vector<ggml_fp16_t> row(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
        int32_t p = T_prompt;
        const int32_t end = std::max(max_n_kv, T_prompt);
        bool first_round = true;
        while (gen.size() <= static_cast<size_t>(k_max_new_tokens - 1) && p != end) {
            const int64_t t0 = ggml_time_us();
            const int32_t token = gen.back();
            const int64_t row_index = p;
            ggml_backend_tensor_set(sg.input_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(sg.position, &p, 0, sizeof p);
            ggml_backend_tensor_set(sg.kv_idx, &row_index, 0, sizeof row_index);
            if (first_round) std::fill_n(row.begin(), p + 1, open);
            else row[static_cast<size_t>(p)] = open;
            first_round = false;
            ggml_backend_tensor_set(sg.mask, row.data(), 0, row.size() * sizeof(ggml_fp16_t));
            const int64_t t1 = ggml_time_us();
            const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, sg.graph);
            const int64_t t2 = ggml_time_us();
            if (cs != GGML_STATUS_SUCCESS) {
                log_msg(HARKWELL_LOG_ERROR, "qwen3_asr step: graph compute failed (%d)", static_cast<int>(cs));
                return HARKWELL_ERR_GGUF_LOAD;
            }
            int32_t next = 0;
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            perf.tensor_set += t1 - t0;
            perf.compute += t2 - t1;
            perf.tensor_get += ggml_time_us() - t2;
            gen.push_back(next);
            s.kv.head = s.kv.used = p + 2;
            ++p;
            if (next == hp.eos_id) break;
        }
    }
    perf.step_loop = ggml_time_us() - ts;
    perf.steps = static_cast<int>(gen.size()) - 1;
    if (gen.back() != hp.eos_id) {
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(gen.size()));
    }
    if (gen.back() == hp.eos_id) gen.pop_back();
    std::string raw = m.tok.decode(gen.data(), static_cast<int>(gen.size()));
    ParsedOutput parsed = parse_output(raw, hinted);
    s.decode_us = ggml_time_us() - td;
    if (env::flag("HARKWELL_PERF_DEBUG")) log_perf(perf, s.enc_out.size(), T_prompt, hp.dec_vocab_size);

    s.raw_text = std::move(raw);
    s.full_text = parsed.text;
    if (!hinted) s.detected_language = std::move(parsed.language);
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    SegmentEntry seg;
    seg.text = std::move(parsed.text);
    seg.t0_ms = 0;
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / hp.frontend_sample_rate;
    s.segments.assign(1, std::move(seg));
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

}  // namespace harkwell::qwen3_asr
