// Canary-Qwen single-utterance run: front end, encoder and projection, prompt, prefill, greedy steps.
#include <algorithm>
#include <cmath>

#include "core/backend.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/canary_qwen/canary_qwen.h"

namespace harkwell::canary_qwen {

namespace {

void dump_if(ggml_tensor * t, const char * name, const char * stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// Per-step times of one run, measured only for HARKWELL_PERF_DEBUG.
struct StepPerf {
    int64_t prefill_us = 0;
    std::vector<int64_t> input_set, compute, argmax_get;
};

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

void log_step_graph(ggml_cgraph * graph) {
    const int n = ggml_graph_n_nodes(graph);
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
    int counts[101] = {};
    for (int i = 0; i < n; ++i) {
        const int op = static_cast<int>(ggml_graph_node(graph, i)->op);
        if (op >= 0 && op <= 100) ++counts[op];
    }
    int lines = 0;
    for (int op = 0; op <= 100 && lines < 12; ++op)
        if (counts[op] > 0) {
            log_msg(HARKWELL_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
                    counts[op]);
            ++lines;
        }
}

void log_perf(const StepPerf & p, int T_prompt, int max_n_kv, int steps, bool use_flash) {
    auto total = [](const std::vector<int64_t> & v) {
        int64_t t = 0;
        for (int64_t x : v) t += x;
        return t;
    };
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt, max_n_kv,
            steps, use_flash ? 1 : 0);
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(p.prefill_us));
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
            ms(total(p.input_set)), ms(total(p.compute)), ms(total(p.argmax_get)));
    if (p.compute.empty()) return;
    std::vector<int64_t> sorted = p.compute;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    auto pct = [&](double q) { return ms(sorted[std::min(n - 1, static_cast<size_t>(q * static_cast<double>(n - 1)))]); };
    const double k = static_cast<double>(n);
    log_msg(HARKWELL_LOG_DEBUG,
            "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
            ms(total(p.compute)) / k, pct(0.5), pct(0.9), pct(0.99), ms(sorted.front()), ms(sorted.back()));
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", ms(total(p.input_set)) / k);
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(total(p.argmax_get)) / k);
}

}  // namespace

harkwell_status encode_mel(CanaryQwenSession & s, const CanaryQwenModel & m, int n_frames, int & T_audio,
                           int64_t & enc_us, bool quiet) {
    const CanaryQwenHParams & hp = m.hp;
    if (scratch::reset_ctx(s, 32) != HARKWELL_OK) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "canary_qwen run: ggml_init failed (encoder)");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m, n_frames, s.enc_use_flash);
    if (eg.graph == nullptr || eg.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "canary_qwen run: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "canary_qwen run: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, ggml_nbytes(eg.mel_in));
    if (eg.pos_emb != nullptr) {
        std::vector<float> inv_freq;
        build_relpos_emb_host(s.pos_table, inv_freq, hp.enc_d_model, static_cast<int>((eg.pos_emb->ne[1] + 1) / 2));
        ggml_backend_tensor_set(eg.pos_emb, s.pos_table.data(), 0, ggml_nbytes(eg.pos_emb));
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, eg.graph);
    enc_us += ggml_time_us() - t0;
    if (st != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(st));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (debug::enabled()) {
        dump_if(eg.pos_emb, "enc.pos_emb", "encoder.pos_emb");
        dump_if(eg.pre_encode, "enc.pre_encode.out", "encoder.pre_encode");
        dump_if(eg.block_first, "enc.block.0.out", "encoder.block0");
        dump_if(eg.block_mid, ggml_get_name(eg.block_mid), "encoder.block_mid");
        dump_if(eg.block_last, ggml_get_name(eg.block_last), "encoder.block_last");
        dump_if(eg.enc_final, "enc.final", "encoder.final");
        dump_if(eg.out, "perception.proj.out", "perception.proj.out");
    }
    T_audio = static_cast<int>(eg.out->ne[1]);
    s.audio.resize(static_cast<size_t>(eg.out->ne[0]) * static_cast<size_t>(T_audio));
    ggml_backend_tensor_get(eg.out, s.audio.data(), 0, s.audio.size() * sizeof(float));
    return HARKWELL_OK;
}

int32_t context_limit(const CanaryQwenSession & s, const CanaryQwenHParams & hp) {
    return s.n_ctx >= 1 && s.n_ctx <= hp.dec_max_position_embeddings ? s.n_ctx : hp.dec_max_position_embeddings;
}

int32_t cache_positions(int64_t need) {
    int64_t p = 1024;
    while (p < need) p *= 2;
    return static_cast<int32_t>(std::min<int64_t>(p, INT32_MAX));
}

void build_prompt(const CanaryQwenModel & m, int T_audio, std::vector<int32_t> & ids) {
    ids = m.prefix_ids;
    ids.insert(ids.end(), static_cast<size_t>(T_audio), m.hp.audio_locator_id);
    ids.insert(ids.end(), m.suffix_ids.begin(), m.suffix_ids.end());
}

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params *) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const CanaryQwenModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty() || mp->frontend == nullptr)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    const CanaryQwenModel & m = *mp;
    auto & s = static_cast<CanaryQwenSession &>(*session);
    const CanaryQwenHParams & hp = m.hp;
    if (s.abort_requested()) {
        s.aborted = true;
        return HARKWELL_ERR_ABORTED;
    }
    debug::init();
    s.clear_result();

    const int64_t tf = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    const int fs = m.frontend->compute(pcm, n_samples, s.mel, n_mels, n_frames, s.n_threads);
    s.frontend_us = ggml_time_us() - tf;
    if (fs != 0) {
        const auto status = static_cast<harkwell_status>(fs);
        log_msg(HARKWELL_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", harkwell_status_string(status));
        return status;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }
    int T_audio = 0;
    int64_t enc_us = 0;
    if (harkwell_status st = encode_mel(s, m, n_frames, T_audio, enc_us, false); st != HARKWELL_OK) return st;
    s.encode_us = enc_us;

    std::vector<int32_t> ids;
    build_prompt(m, T_audio, ids);
    const int T_prompt = static_cast<int>(ids.size());
    const int prefix_len = static_cast<int>(m.prefix_ids.size());
    const int32_t limit = context_limit(s, hp);
    const int64_t need = static_cast<int64_t>(T_prompt) + k_max_new_tokens;
    if (limit < need) {
        log_msg(HARKWELL_LOG_ERROR,
                "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %lld). Shorten the audio (see harkwell_capabilities.max_audio_ms) or split it "
                "into segments.",
                T_audio, T_prompt - T_audio, limit, static_cast<long long>(need));
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    const int32_t S = cache_positions(need);
    const int32_t wanted = std::min(S, limit);
    if (s.kv.k != nullptr && s.kv.n_ctx >= wanted) {
        ggml_backend_buffer_clear(s.kv.buf, 0);
        s.kv.head = s.kv.used = 0;
    } else {
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m.backend, wanted, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                s.kv_type == HARKWELL_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
            log_msg(HARKWELL_LOG_ERROR,
                    "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
                    "out of memory. Lower harkwell_session_params.n_ctx or shorten the audio.",
                    wanted, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }

    const int64_t td = ggml_time_us();
    const bool dumping = debug::enabled();
    if (scratch::reset_ctx(s, 32) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "canary_qwen run: prefill compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const audio_llm::PrefillGraph pg = build_prefill_graph(s.compute_ctx, m, s.kv, T_prompt, T_audio, prefix_len,
                                                           T_prompt - prefix_len - T_audio, s.dec_use_flash, !dumping);
    if (pg.graph == nullptr || pg.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        log_msg(HARKWELL_LOG_ERROR,
                "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "harkwell_session_params.n_ctx or shorten the audio.",
                T_prompt);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    audio_llm::upload_prompt(pg.input_ids, pg.audio_in, pg.positions, pg.mask, ids.data(), T_prompt, s.audio.data(),
                             T_audio > 0 ? s.audio.size() : 0);
    const bool profile = env::flag("HARKWELL_PERF_DEBUG");
    StepPerf perf;
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t tp = ggml_time_us();
    const ggml_status ps = ggml_backend_sched_graph_compute(s.sched, pg.graph);
    perf.prefill_us = ggml_time_us() - tp;
    if (ps != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "canary_qwen run: prefill compute failed (%d)", static_cast<int>(ps));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    s.kv.head = s.kv.used = T_prompt;
    if (dumping) {
        dump_if(pg.with_audio, "dec.audio_injected", "decoder.audio_injected");
        dump_if(pg.first_block, "dec.block.0.out", "decoder.block0");
        dump_if(pg.last_block, ggml_get_name(pg.last_block), "decoder.block_last");
        dump_if(pg.normed, "dec.out_before_head", "decoder.out_before_head");
        dump_if(pg.logits, "dec.logits_raw.gen0", "decoder.logits.gen0");
    }
    std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    const int32_t first = audio_llm::argmax(logits.data(), hp.dec_vocab_size);

    audio_llm::GreedyResult gen;
    gen.ids.push_back(first);
    int max_n_kv = 0;
    if (first != hp.eos_id) {
        if (scratch::reset_ctx(s, 16) != HARKWELL_OK) {
            log_msg(HARKWELL_LOG_ERROR, "canary_qwen step: compute context allocation failed — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        max_n_kv = std::min(S, s.kv.n_ctx);
        const audio_llm::StepGraph sg = build_step_graph(s.compute_ctx, m, s.kv, max_n_kv, s.dec_use_flash);
        if (sg.graph == nullptr || sg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
            log_msg(HARKWELL_LOG_ERROR,
                    "canary_qwen step: decode graph allocation failed — out of memory. Lower "
                    "harkwell_session_params.n_ctx or shorten the audio.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        if (profile) log_step_graph(sg.graph);
        // Hidden columns hold -inf so fused attention skips them; column 0 is always open and every step opens one.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
        const audio_llm::StepFn step = [&](int32_t token, int32_t position, int j, int32_t & next) {
            if (position < 0 || position >= max_n_kv) return HARKWELL_ERR_INVALID_ARGUMENT;
            const int64_t t0 = profile ? ggml_time_us() : 0;
            const int64_t row = position;
            ggml_backend_tensor_set(sg.input_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(sg.position, &position, 0, sizeof position);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            if (j == 0) std::fill_n(mask.begin(), position + 1, open);
            else mask[static_cast<size_t>(position)] = open;
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            const int64_t t1 = profile ? ggml_time_us() : 0;
            const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, sg.graph);
            const int64_t t2 = profile ? ggml_time_us() : 0;
            if (cs != GGML_STATUS_SUCCESS) {
                log_msg(HARKWELL_LOG_ERROR, "canary_qwen run: step compute failed (%d)", static_cast<int>(cs));
                return HARKWELL_ERR_GGUF_LOAD;
            }
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            if (profile) {
                perf.input_set.push_back(t1 - t0);
                perf.compute.push_back(t2 - t1);
                perf.argmax_get.push_back(ggml_time_us() - t2);
            }
            s.kv.head = s.kv.used = position + 1;
            if (dumping && j == 7) debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
            return HARKWELL_OK;
        };
        const int budget = std::max(T_prompt, max_n_kv) - T_prompt;
        if (harkwell_status st = audio_llm::greedy_decode(first, T_prompt, hp.eos_id, k_max_new_tokens, budget, step, gen);
            st != HARKWELL_OK)
            return st;
    }
    if (profile) log_perf(perf, T_prompt, max_n_kv, gen.steps, s.dec_use_flash);
    if (gen.truncated) {
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "canary_qwen run: output truncated at %d tokens — decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(gen.ids.size()));
    }
    if (!gen.ids.empty() && gen.ids.back() == hp.eos_id) gen.ids.pop_back();
    std::string text = m.tok.decode(gen.ids.data(), static_cast<int>(gen.ids.size()));
    s.decode_us = ggml_time_us() - td;

    s.raw_text = text;
    s.full_text = text;
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    SegmentEntry seg;
    seg.text = std::move(text);
    seg.t0_ms = 0;
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate;
    s.segments.assign(1, std::move(seg));
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

}  // namespace harkwell::canary_qwen
