// FunASR-Nano single-utterance run: front end, encoder, adaptor, prompt, prefill, greedy steps.
#include <algorithm>

#include "core/backend.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/funasr_nano/funasr_nano.h"
#include "models/funasr_nano/run_steps.h"

namespace harkwell::funasr_nano {

namespace {

void dump_if(ggml_tensor * t, const char * stage) {
    if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, stage);
}

void dump_encoder(const EncoderGraph & g) {
    dump_if(g.embed, "encoder.embed.pos_added");
    dump_if(g.encoders0, "encoder.encoders0.0");
    dump_if(g.encoders_first, "encoder.encoders.0");
    if (g.encoders_mid != g.encoders_first) dump_if(g.encoders_mid, "encoder.encoders.mid");
    if (g.encoders_last != g.encoders_mid) dump_if(g.encoders_last, "encoder.encoders.last");
    dump_if(g.after_norm, "encoder.after_norm");
    dump_if(g.tp_first, "encoder.tp_encoders.0");
    if (g.tp_mid != g.tp_first) dump_if(g.tp_mid, "encoder.tp_encoders.mid");
    if (g.tp_last != g.tp_mid) dump_if(g.tp_last, "encoder.tp_encoders.last");
    dump_if(g.out, "encoder.tp_norm");
}

void dump_adaptor(const AdaptorGraph & g) {
    dump_if(g.linear1, "adaptor.linear1");
    dump_if(g.linear2, "adaptor.linear2");
    dump_if(g.block0, "adaptor.blocks.0");
    dump_if(g.out, "adaptor.out");
}

void dump_prefill(const audio_llm::PrefillGraph & g) {
    dump_if(g.token_emb, "dec.token_emb");
    dump_if(g.with_audio, "dec.audio_injected");
    dump_if(g.first_block, "dec.block.0");
    dump_if(g.last_block, "dec.block.last");
    dump_if(g.normed, "dec.out_before_head");
    dump_if(g.logits, "decoder.logits.prefill");
}

}  // namespace

harkwell_status encode_utterance(FunAsrNanoSession & s, const FunAsrNanoModel & m, int T, bool quiet, int64_t & enc_us) {
    const FunAsrNanoHParams & hp = m.hp;
    auto say = [quiet](const char * text) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "%s", text);
    };
    if (scratch::reset_ctx(s, 32) != HARKWELL_OK) {
        say("funasr_nano run: ggml_init for compute_ctx failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, T);
    if (eg.graph == nullptr || eg.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) {
        say("funasr_nano run: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        say("funasr_nano run: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(eg.features, s.features.data(), 0, s.features.size() * sizeof(float));
    sanm::build_sinusoidal_pe(s.pe, hp.encoder_d_input, T);
    ggml_backend_tensor_set(eg.pe, s.pe.data(), 0, s.pe.size() * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, eg.graph);
    enc_us += ggml_time_us() - t0;
    if (st != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "funasr_nano run: encoder graph compute failed (%d)", static_cast<int>(st));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (debug::enabled()) dump_encoder(eg);
    s.enc_out.resize(static_cast<size_t>(hp.encoder_d_model) * T);
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

    if (scratch::reset_ctx(s, 8) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const AdaptorGraph ag = build_adaptor_graph(s.compute_ctx, m.w, hp, T);
    if (ag.graph == nullptr || ag.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, ag.graph)) {
        say("funasr_nano run: adaptor graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(ag.enc_in, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    const int64_t t1 = ggml_time_us();
    const ggml_status sa = ggml_backend_sched_graph_compute(s.sched, ag.graph);
    enc_us += ggml_time_us() - t1;
    if (sa != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "funasr_nano run: adaptor graph compute failed (%d)", static_cast<int>(sa));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (debug::enabled()) dump_adaptor(ag);
    s.adaptor_out.resize(static_cast<size_t>(hp.adaptor_llm_dim) * T);
    ggml_backend_tensor_get(ag.out, s.adaptor_out.data(), 0, s.adaptor_out.size() * sizeof(float));
    return HARKWELL_OK;
}

int32_t context_cap(const FunAsrNanoSession & s, const FunAsrNanoHParams & hp) {
    const int32_t max = hp.decoder_max_position_embeddings;
    return s.n_ctx >= 1 && s.n_ctx <= max ? s.n_ctx : max;
}

int32_t cache_positions(int32_t need) {
    int64_t p = 1024;
    while (p < need) p *= 2;
    return static_cast<int32_t>(std::min<int64_t>(p, INT32_MAX));
}

void install_result(FunAsrNanoSession & s, const FunAsrNanoModel & m, std::string text, int32_t n_samples) {
    s.full_text = text;
    s.raw_text = text;
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    SegmentEntry seg;
    seg.text = std::move(text);
    seg.t0_ms = 0;
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / m.hp.frontend_sample_rate;
    s.segments.assign(1, std::move(seg));
}

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params) {
    if (pcm == nullptr || n_samples <= 0 || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const FunAsrNanoModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr || mp->frontend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const FunAsrNanoModel & m = *mp;
    auto & s = static_cast<FunAsrNanoSession &>(*session);
    const FunAsrNanoHParams & hp = m.hp;
    if (s.abort_requested()) {
        s.aborted = true;
        return HARKWELL_ERR_ABORTED;
    }
    debug::init();
    s.clear_result();

    const int64_t tf = ggml_time_us();
    const int T = m.frontend->compute(pcm, n_samples, s.features, s.n_threads);
    s.frontend_us = ggml_time_us() - tf;
    if (T < 1) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {T, hp.encoder_d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), static_cast<int64_t>(s.features.size()),
                             shape, 2, "frontend.lfr.cmvn");
    }
    s.encode_us = 0;
    if (harkwell_status st = encode_utterance(s, m, T, false, s.encode_us); st != HARKWELL_OK) return st;

    const int32_t N = compute_fake_token_len(T, hp.adaptor_use_low_frame_rate);
    std::vector<int> ids;
    int prefix_len = 0;
    const char * language = params != nullptr ? params->language : nullptr;
    const bool itn_on = params != nullptr && params->itn == HARKWELL_SWITCH_ON;
    if (harkwell_status st = build_funasr_nano_prompt(m.tok, m.chat, language, itn_on, N, ids, prefix_len);
        st != HARKWELL_OK)
        return st;
    const int T_prompt = static_cast<int>(ids.size());

    const int32_t cap = context_cap(s, hp);
    const int64_t need = static_cast<int64_t>(T_prompt) + k_max_new_tokens;
    if (need > cap) {
        log_msg(HARKWELL_LOG_ERROR,
                "funasr_nano run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %lld). Shorten the audio (see harkwell_capabilities.max_audio_ms) or split it "
                "into segments.",
                N, T_prompt - N, cap, static_cast<long long>(need));
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    const int32_t P = cache_positions(static_cast<int32_t>(need));
    const int32_t n_ctx = std::min(P, cap);
    if (s.kv.k != nullptr && s.kv.n_ctx >= n_ctx) {
        ggml_backend_buffer_clear(s.kv.buf, 0);
        s.kv.head = s.kv.used = 0;
    } else {
        s.kv.free();
        if (harkwell_status st =
                family_setup::alloc_decoder_kv(s.kv, m.backend, n_ctx, hp.decoder_n_kv_heads, hp.decoder_head_dim,
                                               hp.decoder_n_layers, s.kv_type, "funasr_nano run", true);
            st != HARKWELL_OK)
            return st;
    }

    const int64_t td = ggml_time_us();
    if (scratch::reset_ctx(s, 16) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const bool dumping = debug::enabled();
    const audio_llm::PrefillGraph pg = build_prefill_graph(s.compute_ctx, m, s.kv, T_prompt, N, prefix_len,
                                                           T_prompt - prefix_len - N, s.dec_use_flash, !dumping);
    if (pg.graph == nullptr || pg.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        log_msg(HARKWELL_LOG_ERROR,
                "funasr_nano run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "harkwell_session_params.n_ctx or shorten the audio.",
                T_prompt);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    upload_prefill_inputs(pg, ids, s.adaptor_out, hp.adaptor_llm_dim);
    const ggml_status ps = ggml_backend_sched_graph_compute(s.sched, pg.graph);
    if (ps != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano run: prefill graph compute failed (%d)", static_cast<int>(ps));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    s.kv.head = s.kv.used = T_prompt;
    if (dumping) dump_prefill(pg);
    std::vector<float> logits(static_cast<size_t>(hp.decoder_vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    const int32_t first = audio_llm::argmax(logits.data(), hp.decoder_vocab_size);

    audio_llm::GreedyResult gen;
    const harkwell_status ds = decode_steps(s, m, first, T_prompt, P, dumping, gen);
    if (ds != HARKWELL_OK) return ds;
    if (gen.truncated) {
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "funasr_nano run: output truncated at %d tokens — decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(gen.ids.size()));
    }
    std::vector<int32_t> & out = gen.ids;
    if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
    std::string text = m.tok.decode(out.data(), static_cast<int>(out.size()));
    s.decode_us = ggml_time_us() - td;
    install_result(s, m, std::move(text), n_samples);
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

void upload_prefill_inputs(const audio_llm::PrefillGraph & pg, const std::vector<int> & ids,
                           const std::vector<float> & audio_rows, int llm_dim) {
    const size_t n_audio = pg.N > 0 ? static_cast<size_t>(pg.N) * static_cast<size_t>(llm_dim) : 0;
    audio_llm::upload_prompt(pg.input_ids, pg.audio_in, pg.positions, pg.mask, ids.data(), pg.T, audio_rows.data(),
                             n_audio);
}

harkwell_status decode_steps(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t first, int T_prompt, int32_t P,
                             bool dumping, audio_llm::GreedyResult & gen) {
    const FunAsrNanoHParams & hp = m.hp;
    if (first == hp.eos_id) {
        gen.ids.assign(1, first);
        gen.truncated = false;
        return HARKWELL_OK;
    }
    if (scratch::reset_ctx(s, 8) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const int max_n_kv = std::min(P, s.kv.n_ctx);
    const audio_llm::StepGraph sg = build_step_graph(s.compute_ctx, m, s.kv, max_n_kv, s.dec_use_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
        log_msg(HARKWELL_LOG_ERROR,
                "funasr_nano step: decode graph allocation failed — out of memory. Lower "
                "harkwell_session_params.n_ctx or shorten the audio.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    audio_llm::StepRunner runner(s.sched, sg);
    const int budget = std::max(max_n_kv, T_prompt) - T_prompt;
    auto step = [&](int32_t token, int32_t position, int j, int32_t & next) -> harkwell_status {
        const harkwell_status st = runner(token, position, next);
        if (st != HARKWELL_OK) {
            log_msg(HARKWELL_LOG_ERROR, "funasr_nano run: step graph compute failed (%d)", runner.compute_status());
            return HARKWELL_ERR_GGUF_LOAD;
        }
        if (j == 7 && dumping) debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
        return HARKWELL_OK;
    };
    return audio_llm::greedy_decode(first, T_prompt, hp.eos_id, k_max_new_tokens, budget, step, gen);
}

}  // namespace harkwell::funasr_nano
