// FunASR-Nano single-utterance run: front end, encoder, adaptor, prompt, prefill, greedy steps; with
// HARKWELL_PERF_DEBUG, the time of each stage.
#include <cstdio>

#include "core/backend.h"
#include "core/audio_llm/audio_llm_run.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/funasr_nano/funasr_nano.h"
#include "models/funasr_nano/run_steps.h"

namespace harkwell::funasr_nano {

namespace {

using debug::dump_if;

void dump_adaptor(const AdaptorGraph & g) {
    dump_if(g.linear1, "adaptor.linear1");
    dump_if(g.linear2, "adaptor.linear2");
    dump_if(g.block0, "adaptor.blocks.0");
    dump_if(g.out, "adaptor.out");
}

// The clock readings are in microseconds, so 12345 becomes 12.345; dividing by a double keeps the
// fraction.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Where one utterance's time went, stage by stage (clock readings of the run and of its decode).
void log_stages(const FunAsrNanoSession & s, int64_t encoded, const audio_llm::UtteranceTimes & t, int T, int N,
                int T_prompt, int steps) {
    // snprintf cuts the text at this size, so a longer report loses its tail instead of running
    // past the array.
    char text[1024];
    // From the cache row on, each time is the gap between two neighbouring clock readings, while
    // the first two rows were measured on their own. With 0 steps the average prints as 0.00,
    // which avoids a division by zero.
    std::snprintf(text, sizeof text,
                  "funasr_nano stages:\n  front end        %8.2f ms  (%d LFR frames)\n  encoder+adaptor  %8.2f ms\n"
                  "  prompt + cache   %8.2f ms\n  prefill          %8.2f ms  (%d positions, %d of them audio)\n"
                  "  first token      %8.2f ms\n  step graph       %8.2f ms\n  steps            %8.2f ms  (%d, %.2f ms a step)",
                  ms(s.frontend_us), T, ms(s.encode_us), ms(t.prefill_start - encoded), ms(t.prefill_end - t.prefill_start),
                  T_prompt, N, ms(t.logits_end - t.prefill_end), ms(t.steps_built - t.logits_end),
                  ms(t.steps_end - t.steps_built), steps, steps > 0 ? ms(t.steps_end - t.steps_built) / steps : 0.0);
    log_text(HARKWELL_LOG_DEBUG, text);
}

// Packs what is particular to this model for the shared greedy decoder: message texts, token
// limit, the two graph builders and the dump names. run hands the result straight to
// decode_utterance.
audio_llm::UtteranceFamily decoding(const FunAsrNanoSession & s, const FunAsrNanoModel & m) {
    audio_llm::UtteranceFamily f;
    f.texts = {.family = "funasr_nano",
               .prefill_compute = "funasr_nano run: prefill graph compute failed (%d)",
               .step_compute = "funasr_nano run: step graph compute failed (%d)"};
    f.use_model(m, s, k_max_new_tokens, build_prefill_graph, build_step_graph);
    f.prefill_ctx_mib = 16;
    f.gen8_stage = "decoder.logits.gen8";
    f.dump_prefill = [](const audio_llm::PrefillGraph & g) { audio_llm::dump_prefill(g, "decoder.logits.prefill"); };
    return f;
}

}  // namespace

// Runs two graphs one after the other on the same context and scheduler. The encoder output
// travels through host memory (s.enc_out), because the context is reset before the adaptor graph
// is built in it; nothing of eg may be used after that second reset. s.features must already hold
// T rows of hp.enc.d_input floats.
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
    // A failed build returns without a message from here, whatever quiet says.
    if (eg.graph == nullptr || eg.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    // The scheduler has to exist before the reset and allocation below, which use s.sched
    // directly.
    if (scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) {
        say("funasr_nano run: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Drops the allocations of the graph that ran before, so that this one can be placed.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        say("funasr_nano run: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // Inputs can be written only after allocation, since the tensors have no backend memory before
    // it. The byte count comes from the vector, so its size must agree with the T the graph was
    // built for.
    ggml_backend_tensor_set(eg.features, s.features.data(), 0, s.features.size() * sizeof(float));
    sanm::build_sinusoidal_pe(s.pe, hp.enc.d_input, T);
    ggml_backend_tensor_set(eg.pe, s.pe.data(), 0, s.pe.size() * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    // The clock covers the compute call alone, not building, allocation or copies. The time is
    // added rather than assigned: run starts from zero, while run_batch sums over its utterances.
    const int64_t t0 = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, eg.graph);
    enc_us += ggml_time_us() - t0;
    if (st != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "funasr_nano run: encoder graph compute failed (%d)", static_cast<int>(st));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (debug::enabled()) sanm::dump_taps(eg.taps);
    // The cast makes the product a size_t before it is multiplied by T, so it cannot overflow an
    // int. The read must come before the context is reset below.
    s.enc_out.resize(static_cast<size_t>(hp.enc.d_model) * T);
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

    if (scratch::reset_ctx(s, 8) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const AdaptorGraph ag = build_adaptor_graph(s.compute_ctx, m.w, hp, T);
    if (ag.graph == nullptr || ag.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    // The encoder's allocations are released here; its result is already in s.enc_out.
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
    // T rows are kept here. The callers take just the first N of them, N being the audio token
    // count they derive from T.
    s.adaptor_out.resize(static_cast<size_t>(hp.adaptor_llm_dim) * T);
    ggml_backend_tensor_get(ag.out, s.adaptor_out.data(), 0, s.adaptor_out.size() * sizeof(float));
    return HARKWELL_OK;
}

void install_result(FunAsrNanoSession & s, const FunAsrNanoModel & m, std::string text, std::string raw,
                    int32_t n_samples) {
    // full_text takes a copy because text is moved into the segment further down.
    s.full_text = text;
    s.raw_text = std::move(raw);
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    SegmentEntry seg;
    seg.text = std::move(text);
    seg.t0_ms = 0;
    // Widening before the multiplication matters: in 32 bits, n_samples * 1000 would overflow
    // above 2147483 samples, about 134 s at 16 kHz. As an example, 40000 samples at 16000 Hz end
    // at 2500 ms.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / m.hp.sample_rate;
    // assign replaces earlier segments, so repeated calls on a session still leave exactly one.
    s.segments.assign(1, std::move(seg));
}

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params) {
    if (pcm == nullptr || n_samples <= 0 || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const FunAsrNanoModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr || mp->frontend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const FunAsrNanoModel & m = *mp;
    auto & s = static_cast<FunAsrNanoSession &>(*session);
    const FunAsrNanoHParams & hp = m.hp;
    // Checked ahead of clear_result, so a call that is aborted here returns before the previous
    // result is cleared.
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    s.clear_result();

    // The length is checked before the front end does work or fills s.features.
    if (const harkwell_status st = m.frontend->fits_budget(n_samples); st != HARKWELL_OK) return st;
    const int64_t tf = ggml_time_us();
    const int T = m.frontend->compute(pcm, n_samples, s.features, s.n_threads);
    s.frontend_us = ggml_time_us() - tf;
    if (T < 1) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {T, hp.enc.d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), static_cast<int64_t>(s.features.size()),
                             shape, 2, "frontend.lfr.cmvn");
    }
    // encode_utterance adds to this counter, so a value left from the previous run would be
    // counted again.
    s.encode_us = 0;
    if (harkwell_status st = encode_utterance(s, m, T, false, s.encode_us); st != HARKWELL_OK) return st;

    const int64_t encoded = ggml_time_us();
    // N sets both the number of audio places in the prompt and the number of adaptor rows handed
    // over; the two must stay equal.
    const int32_t N = compute_fake_token_len(T, hp.adaptor_use_low_frame_rate);
    std::vector<int> ids;
    int prefix_len = 0;
    const char * language = params != nullptr ? params->language : nullptr;
    // Null params or a setting other than HARKWELL_SWITCH_ON leaves ITN off.
    const bool itn_on = params != nullptr && params->itn == HARKWELL_SWITCH_ON;
    if (harkwell_status st = build_funasr_nano_prompt(m.tok, m.chat, language, itn_on, N, ids, prefix_len);
        st != HARKWELL_OK)
        return st;

    audio_llm::UtteranceTimes times;
    audio_llm::GreedyResult gen;
    // Counts the first N rows of s.adaptor_out, which holds T rows, so N must not exceed T.
    const size_t audio_floats = static_cast<size_t>(N) * static_cast<size_t>(hp.adaptor_llm_dim);
    if (harkwell_status st = audio_llm::decode_utterance(decoding(s, m), s, s.kv,
                                                         {ids, N, prefix_len, s.adaptor_out.data(), audio_floats}, gen,
                                                         times);
        st != HARKWELL_OK)
        return st;
    const int n_ids = static_cast<int>(gen.ids.size());
    std::string raw = m.tok.decode(gen.ids.data(), n_ids);
    // With special tokens kept, text is a copy of raw, not a move, since raw is still installed on
    // its own below.
    std::string text = params != nullptr && params->keep_special_tokens ? raw : m.tok.decode_text(gen.ids.data(), n_ids);
    // Read after both conversions to text, so the decode time includes them.
    s.decode_us = ggml_time_us() - times.cache_ready;
    if (env::flag("HARKWELL_PERF_DEBUG"))
        log_stages(s, encoded, times, T, N, static_cast<int>(ids.size()), gen.steps);
    install_result(s, m, std::move(text), std::move(raw), n_samples);
    // The result is installed before this status is chosen, so a truncated run still leaves its
    // partial text in the session.
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

}  // namespace harkwell::funasr_nano
