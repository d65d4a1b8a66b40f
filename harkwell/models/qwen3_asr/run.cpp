// Qwen3-ASR single-utterance run: front end, encoder, prompt, prefill, greedy steps, parsing.
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "core/backend.h"
#include "core/env.h"
#include "core/audio_llm/audio_llm_run.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/run_budget.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/qwen3_asr/qwen3_asr.h"
#include "models/qwen3_asr/run_steps.h"

namespace harkwell::qwen3_asr {

namespace {

using debug::dump_if;

// Transcribes one utterance from PCM to text stored in the session. The samples pass through the
// mel front end into the session's mel buffer, the encoder graph turns that into rows in enc_out,
// and a prompt with one placeholder per row feeds the shared greedy decoder, whose ids are finally
// parsed. Before the expensive stages, a budget check estimates the encoder's cost from the sample
// count. Mel and encoder buffers, compute context and scheduler all belong to the session, so the
// stages must run in this order.
void dump_encoder(const EncoderGraph & g) {
    dump_if(g.subsample, "enc.subsample");
    dump_if(g.pos_add, "enc.pos_add");
    dump_if(g.block0, "enc.block.0");
    dump_if(g.block_last, "enc.block.last");
    dump_if(g.ln_post, "enc.ln_post");
    dump_if(g.out, "enc.proj");
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Phase times of one run for HARKWELL_PERF_DEBUG.
struct Perf {
    // All times are in microseconds, as ggml_time_us returns them; ms converts them for printing.
    int64_t mel = 0, enc_build = 0, enc_compute = 0, enc_d2h = 0, prefill_build = 0, prefill_compute = 0,
            prefill_logits = 0, step_loop = 0, graph_build = 0, tensor_set = 0, compute = 0, tensor_get = 0;
    int steps = 0;
};

// The sum takes the eight top-level phases only. Graph build, tensor set, compute and tensor get
// lie within step_loop and would be counted twice. With zero steps the per-step factor is 0
// instead of a division by zero.
void log_perf(const Perf & p, size_t enc_floats, int T_prompt, int vocab) {
    const double per = p.steps > 0 ? 1.0 / p.steps : 0.0;
    const int64_t sum = p.mel + p.enc_build + p.enc_compute + p.enc_d2h + p.prefill_build + p.prefill_compute +
                        p.prefill_logits + p.step_loop;
    char text[4096];  // longer than log_msg's cut
    // Perf has no fields for ctx_reset and sched_alloc, so those two rows are passed constant
    // zeros. The arguments must keep the order and types of the format.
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

// Adapts this family to the shared decode loop: its error texts, its prefill and step graph
// builders, the cap of k_max_new_tokens, and the status to return when a compute context cannot be
// made.
audio_llm::UtteranceFamily decoding(const QwenAsrSession & s, const QwenAsrModel & m) {
    audio_llm::UtteranceFamily f;
    f.texts = {.family = "qwen3_asr",
               .prefill_compute = "qwen3_asr run: prefill graph compute failed (%d)",
               .step_ctx = "qwen3_asr step: compute context allocation failed — out of memory.",
               .step_compute = "qwen3_asr step: graph compute failed (%d)"};
    f.use_model(m, s, k_max_new_tokens, build_prefill_graph, build_step_graph);
    f.ctx_failed = HARKWELL_ERR_OUT_OF_MEMORY;
    f.dump_prefill = [](const audio_llm::PrefillGraph & g) { audio_llm::dump_prefill(g, "dec.logits_raw"); };
    return f;
}

}  // namespace

// Reads s.mel and leaves enc_output_dim * total_tokens floats in s.enc_out. Both times are added
// to, not assigned, so the caller must start them at zero; build_us may be null.
harkwell_status encode_utterance(QwenAsrSession & s, const QwenAsrModel & m, const EncoderTiming & t, int64_t & enc_us,
                                 int64_t * build_us) {
    const QwenAsrHParams & hp = m.hp;
    const int64_t t0 = ggml_time_us();
    // The graph's tensors are created in this context, so it is renewed before each build, and
    // tensors of an earlier graph must not be used afterwards.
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
    // Drops the previous graph's allocation so that the scheduler can place this one.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // The uploads have to come after the allocation, since the input tensors have no memory to
    // write to before it.
    std::vector<float> packed;
    pack_mel_chunks(s.mel.data(), hp.enc_num_mel_bins, t.n_mel_frames, t, packed);
    ggml_backend_tensor_set(eg.mel_in, packed.data(), 0, packed.size() * sizeof(float));
    // The table covers the positions of a single window, so its size does not grow with the length
    // of the clip.
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, t.tokens_per_chunk, k_pe_max_timescale);
    ggml_backend_tensor_set(eg.pos_emb, pe.data(), 0, pe.size() * sizeof(float));
    // The mask is square in the audio rows and grows quickly: 300 rows need 90,000 values.
    const std::vector<float> mask = build_cu_seqlens_mask(t, hp);
    // Fused attention declares the mask as F16, so the values are converted first; uploading
    // floats would write the wrong type and twice the bytes.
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
    // Added before the status is examined, so a failed compute still counts its time.
    enc_us += ggml_time_us() - t1;
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(st));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (debug::enabled()) dump_encoder(eg);
    // This read-back falls outside both timers; run works out its time by subtraction.
    s.enc_out.resize(static_cast<size_t>(hp.enc_output_dim) * static_cast<size_t>(t.total_tokens));
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    return HARKWELL_OK;
}

// The encoder cuts the mel frames into chunks of 2 * n_window and pads the last: a window of 1e5 frames makes
// any clip a 2e5-frame chunk whose first convolution alone holds gigabytes.
harkwell_status check_encoder_budget(const QwenAsrHParams & hp, int64_t n_samples) {
    // The callback expresses the cost as a function of a sample count, and the key names the
    // setting to blame when the cost is too high.
    return budget::check_run("qwen3_asr", n_samples, hp.sample_rate, [&](budget::RunCost & cost, int64_t samples) {
        const int64_t frames = budget::frames_of(samples, hp.hop_length);
        // A window of zero or less counts as 1, so c is at least 2 and the division below cannot
        // be by zero.
        const int64_t c = budget::mul(2, std::max<int64_t>(hp.enc_n_window, 1));
        // Rounds up to whole chunks: with n_window = 50, c is 100 and 250 frames become (250 + 99)
        // / 100 * 100 = 300.
        const int64_t padded = budget::mul((frames + c - 1) / c, c);
        const char * key = "stt.qwen3_asr.encoder.n_window";
        cost.tensor(budget::mul(padded, hp.enc_num_mel_bins), 4, key);
        // The first convolution halves both axes and widens to enc_downsample_hidden channels: 300
        // frames of 128 mels count as 150 * 65 values per channel.
        cost.tensor(budget::mul(budget::mul(padded / 2, hp.enc_num_mel_bins / 2 + 1), hp.enc_downsample_hidden), 4, key);
        // One audio row for eight padded frames, plus one: 300 frames give 37 + 1 = 38.
        const int64_t tokens = padded / 8 + 1;
        cost.attention(tokens, std::min(tokens, budget::mul(c, 4)), hp.enc_n_heads, 1, hp.enc_n_layers, key);
    });
}

// Results are written to the session only near the end, after decoding has succeeded, but mel,
// enc_out and the stage times change along the way even when a later stage fails.
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const QwenAsrModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    const QwenAsrModel & m = *mp;
    auto & s = static_cast<QwenAsrSession &>(*session);
    const QwenAsrHParams & hp = m.hp;
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    std::vector<int32_t> hint;
    // An empty language string means the same as null: no hint, and the model names the language
    // itself. The hint is encoded before any audio work, so an unknown code fails early.
    const bool hinted = params != nullptr && params->language != nullptr && *params->language != '\0';
    if (hinted)
        if (harkwell_status st = encode_language_prefix(m.tok, params->language, hint); st != HARKWELL_OK) return st;
    debug::init();
    if (m.frontend == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }

    // Comes before the front end so that a clip over the budget costs no mel computation.
    if (harkwell_status st = check_encoder_budget(hp, n_samples); st != HARKWELL_OK) return st;
    Perf perf;
    const int64_t tf = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    // Returns a plain int in which 0 is success and other values are cast to harkwell_status.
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
    // Uses the frame count the front end reported, not one estimated from the samples, so that the
    // windows match the contents of s.mel.
    const EncoderTiming timing = compute_encoder_timing(n_frames, hp);
    if (timing.n_chunks < 1) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    int64_t enc_us = 0;
    if (harkwell_status st = encode_utterance(s, m, timing, enc_us, &perf.enc_build); st != HARKWELL_OK) return st;
    s.encode_us = perf.enc_compute = enc_us;
    const int64_t td = ggml_time_us();  // the decode stage starts with the read-back of the encoder rows
    // Whatever passed since tf without being timed: if 100 ms went by with 20 for mel, 10 for
    // build and 65 for compute, 5 remain. Debug dumps made in between are included.
    perf.enc_d2h = td - tf - perf.mel - perf.enc_build - perf.enc_compute;
    const int N = timing.total_tokens;

    std::vector<int32_t> ids;
    std::vector<int64_t> audio_positions;
    // N is both the number of encoder rows and the number of placeholders; the two must agree for
    // each row to have its place in the prompt.
    build_prompt_tokens(hp, m.chat, N, hinted ? &hint : nullptr, ids, audio_positions);
    const int T_prompt = static_cast<int>(ids.size());
    audio_llm::UtteranceTimes times;
    // Single steps are timed only under the flag that also prints the breakdown.
    times.per_step = env::flag("HARKWELL_PERF_DEBUG");
    audio_llm::GreedyResult result;
    if (harkwell_status st = audio_llm::decode_utterance(
            decoding(s, m), s, s.kv,
            {ids, N, static_cast<int>(audio_positions.front()), s.enc_out.data(), s.enc_out.size()}, result, times);
        st != HARKWELL_OK)
        return st;
    // Counted from td, so it includes building the prompt above.
    perf.prefill_build = times.prefill_start - td;
    perf.prefill_compute = times.prefill_end - times.prefill_start;
    perf.prefill_logits = times.logits_end - times.prefill_end;
    // Starts at the same mark as step_loop and is therefore a part of it, not a phase beside it.
    perf.graph_build = times.steps_built - times.logits_end;
    perf.step_loop = times.steps_end - times.logits_end;
    perf.steps = result.steps;
    const auto total = [](const std::vector<int64_t> & v) { return std::accumulate(v.begin(), v.end(), int64_t{0}); };
    perf.tensor_set = total(times.steps.input_set);
    perf.compute = total(times.steps.compute);
    perf.tensor_get = total(times.steps.argmax_get);
    const std::vector<int32_t> & gen = result.ids;
    // Decoded with the special tokens kept, because parse_output finds the transcript by the
    // marker's text.
    std::string raw = m.tok.decode(gen.data(), static_cast<int>(gen.size()));
    ParsedOutput parsed = parse_output(raw, hinted);
    s.decode_us = ggml_time_us() - td;
    if (env::flag("HARKWELL_PERF_DEBUG")) log_perf(perf, s.enc_out.size(), T_prompt, hp.dec.vocab_size);

    // Replaces the text but not the language, which still comes from parse_output. With
    // keep_special_tokens the text cut from the raw string stays.
    if (params == nullptr || !params->keep_special_tokens) parsed.text = transcript_text(m.tok, gen, hinted);
    s.raw_text = std::move(raw);
    // A copy, since parsed.text is moved into the segment below.
    s.full_text = parsed.text;
    // With a hint the parser reports no language, so the session's field is left alone.
    if (!hinted) s.detected_language = std::move(parsed.language);
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    SegmentEntry seg;
    seg.text = std::move(parsed.text);
    seg.t0_ms = 0;
    // Widened before multiplying: at 16 kHz a 32-bit product would overflow after about 134
    // seconds. 40,000 samples at that rate end at 2500 ms.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate;
    // Replaces the segments of an earlier run with one that spans the whole clip.
    s.segments.assign(1, std::move(seg));
    // Truncation is reported last, when the partial text is already stored, so the caller can
    // still read it.
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

}  // namespace harkwell::qwen3_asr
