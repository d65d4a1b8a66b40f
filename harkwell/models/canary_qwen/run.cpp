// Canary-Qwen single-utterance run: front end, encoder and projection, prompt, prefill, greedy steps.
#include <algorithm>

#include "core/backend.h"
#include "core/audio_llm/audio_llm_run.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/canary_qwen/canary_qwen.h"

namespace harkwell::canary_qwen {

namespace {

using debug::dump_if;

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Tallies the step graph's nodes by op. The print loop goes by op number, so the 12 lines it
// allows are the lowest-numbered ops present, not the most frequent ones.
void log_step_graph(ggml_cgraph * graph) {
    const int n = ggml_graph_n_nodes(graph);
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
    int counts[101] = {};
    for (int i = 0; i < n; ++i) {
        const int op = static_cast<int>(ggml_graph_node(graph, i)->op);
        // counts has slots 0 to 100; an op number outside that range is left out of the tally
        // instead of being written past the array.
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

void log_perf(const audio_llm::UtteranceTimes & times, int T_prompt, int steps, bool use_flash) {
    const audio_llm::StepClock & p = times.steps;
    auto total = [](const std::vector<int64_t> & v) {
        int64_t t = 0;
        for (int64_t x : v) t += x;
        return t;
    };
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt,
            times.max_n_kv, steps, use_flash ? 1 : 0);
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(times.prefill_end - times.prefill_start));
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
            ms(total(p.input_set)), ms(total(p.compute)), ms(total(p.argmax_get)));
    // Without timed steps there is nothing to sort, and n - 1 and the divisions by k below would
    // have no meaning, so the report ends with the totals.
    if (p.compute.empty()) return;
    std::vector<int64_t> sorted = p.compute;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // Picks a measured value by truncated rank, without interpolation. For n = 10, p50 takes index
    // 4 (4.5 cut down), p90 (8.1) and p99 (8.91) both take index 8, and max is index 9.
    auto pct = [&](double q) { return ms(sorted[std::min(n - 1, static_cast<size_t>(q * static_cast<double>(n - 1)))]); };
    const double k = static_cast<double>(n);
    log_msg(HARKWELL_LOG_DEBUG,
            "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
            ms(total(p.compute)) / k, pct(0.5), pct(0.9), pct(0.99), ms(sorted.front()), ms(sorted.back()));
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", ms(total(p.input_set)) / k);
    log_msg(HARKWELL_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(total(p.argmax_get)) / k);
}

// Describes this family to decode_utterance: failure texts, graph builders, context sizes and
// hooks. The step-graph hook is set only when profiling, so other runs do not log the op tally.
audio_llm::UtteranceFamily decoding(const CanaryQwenSession & s, const CanaryQwenModel & m, bool profile) {
    audio_llm::UtteranceFamily f;
    f.texts = {.family = "canary_qwen",
               .prefill_ctx = "canary_qwen run: prefill compute context allocation failed — out of memory.",
               .prefill_compute = "canary_qwen run: prefill compute failed (%d)",
               .step_ctx = "canary_qwen step: compute context allocation failed — out of memory.",
               .step_compute = "canary_qwen run: step compute failed (%d)"};
    f.use_model(m, s, k_max_new_tokens, build_prefill_graph, build_step_graph);
    f.prefill_ctx_mib = 32;
    f.step_ctx_mib = 16;
    f.ctx_failed = HARKWELL_ERR_OUT_OF_MEMORY;
    f.gen8_stage = "decoder.logits.gen8";
    f.dump_prefill = [](const audio_llm::PrefillGraph & pg) {
        dump_if(pg.with_audio, "dec.audio_injected", "decoder.audio_injected");
        dump_if(pg.first_block, "dec.block.0.out", "decoder.block0");
        dump_if(pg.last_block, ggml_get_name(pg.last_block), "decoder.block_last");
        dump_if(pg.normed, "dec.out_before_head", "decoder.out_before_head");
        dump_if(pg.logits, "dec.logits_raw.gen0", "decoder.logits.gen0");
    };
    if (profile) f.on_step_graph = log_step_graph;
    return f;
}

}  // namespace

// Encodes s.mel into s.audio, so the caller must first put the features for n_frames into s.mel.
// T_audio receives the number of output rows and is written only once the compute has succeeded.
// enc_us is added to, not overwritten, which lets run_batch sum it over utterances. With quiet
// set, the messages logged here are held back and the status alone tells of the failure.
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
    // The scheduler still holds the assignments of the graph before, so it is reset before this
    // one is allocated. The inputs are written after allocation because their tensors have no
    // memory until then.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "canary_qwen run: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // The byte count comes from the graph's input tensor, not from s.mel, so n_frames has to be
    // the frame count s.mel was computed with.
    ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, ggml_nbytes(eg.mel_in));
    if (eg.pos_emb != nullptr) {
        std::vector<float> inv_freq;
        // Relative offsets run from -(T - 1) to T - 1, which makes 2T - 1 rows, and (rows + 1) / 2
        // gives T back. With 249 rows, T is 125.
        build_relpos_emb_host(s.pos_table, inv_freq, hp.enc_d_model, static_cast<int>((eg.pos_emb->ne[1] + 1) / 2));
        ggml_backend_tensor_set(eg.pos_emb, s.pos_table.data(), 0, ggml_nbytes(eg.pos_emb));
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, eg.graph);
    // Covers the compute call alone; building the graph, allocating it and uploading the inputs
    // are not counted.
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
    // ne[0] is the row width and ne[1] the row count: a 4 by 3 output needs 12 floats, read as 48
    // bytes. The host copy is needed because the next encode_mel resets the context that eg lives
    // in.
    s.audio.resize(static_cast<size_t>(eg.out->ne[0]) * static_cast<size_t>(T_audio));
    ggml_backend_tensor_get(eg.out, s.audio.data(), 0, s.audio.size() * sizeof(float));
    return HARKWELL_OK;
}

// Replaces the contents of ids with the prefix, one locator id per encoder row, and the suffix.
// With 5 prefix ids, 125 rows and 3 suffix ids the prompt has 133 ids, and the audio takes
// positions 5 to 129. Callers pass the prefix length on as the start of the audio, so nothing may
// be put before it.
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
    // Tested ahead of clear_result, so an abort seen here returns without making that call.
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    s.clear_result();

    const int64_t tf = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    const int fs = m.frontend->compute(pcm, n_samples, s.mel, n_mels, n_frames, s.n_threads);
    s.frontend_us = ggml_time_us() - tf;
    // The front end returns its failure as an int that carries a harkwell_status value, so it is
    // cast and handed to the caller unchanged.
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
    const bool profile = env::flag("HARKWELL_PERF_DEBUG");
    audio_llm::UtteranceTimes times;
    times.per_step = profile;
    audio_llm::GreedyResult gen;
    // s.audio goes in as a pointer and a size, so it must not be resized or refilled until the
    // decode returns. prefix_len says where in ids the locator run begins.
    if (harkwell_status st = audio_llm::decode_utterance(decoding(s, m, profile), s, s.kv,
                                                         {ids, T_audio, prefix_len, s.audio.data(), s.audio.size()},
                                                         gen, times);
        st != HARKWELL_OK)
        return st;
    if (profile) log_perf(times, T_prompt, gen.steps, s.dec_use_flash);
    std::string text = m.tok.decode(gen.ids.data(), static_cast<int>(gen.ids.size()));
    // Taken after detokenizing, so the span from cache_ready includes building the text and, when
    // profiling, the log_perf output.
    s.decode_us = ggml_time_us() - times.cache_ready;

    s.raw_text = text;
    s.full_text = text;
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    SegmentEntry seg;
    // The move empties text, so the copies into raw_text and full_text have to come first.
    seg.text = std::move(text);
    seg.t0_ms = 0;
    // Widened before the multiplication: 3,000,000 samples times 1000 is 3,000,000,000, more than
    // an int32 holds. At 16000 Hz the result is 187500 ms. The single segment spans the whole
    // input.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate;
    s.segments.assign(1, std::move(seg));
    // Truncation is reported only after the result is stored, so a caller that gets this status
    // still finds the shortened text and its segment in the session.
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

}  // namespace harkwell::canary_qwen
