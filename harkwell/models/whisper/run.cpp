// Whisper's single-utterance run: the log-mel spectrogram of the whole utterance walked in 30-second windows;
// per window the encoder, the cross-attention cache, decoding with temperature fallback, and the segments
// that decide where the next window starts.
#include <cstring>
#include <random>

#include "core/backend.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/whisper/run_common.h"
#include "models/whisper/run_window.h"

namespace harkwell::whisper {

namespace {

// Turns one utterance into text, segments and per-window traces held by the session. whisper_run
// computes the spectrogram once, settles the options, then loops on a frame offset: encode a
// window, build its token prefix from the prompt and earlier segments, decode, commit. Segments
// and traces go into the session window by window, while tokens gather in RunOutput until finalise
// turns them into text. finalise runs at the normal end and on an abort inside the loop; other
// errors return without it. The language found in the first window is reused by the later ones.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Sums the microsecond slots of each stage into millisecond lines; each total is the sum of the
// columns printed after it. Averages divide a slot by its own count.
void perf_report(const WhisperSession & s) {
    const auto & p = s.perf;
    const auto us = [&](int slot) { return p[static_cast<size_t>(slot)].us; };
    log_msg(HARKWELL_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", s.n_chunks,
            p[kPerfEncCompute].count, p[kPerfCrossCompute].count, p[kPerfPromptCompute].count, p[kPerfStepCompute].count);
    log_msg(HARKWELL_LOG_DEBUG, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
            ms(us(kPerfEncBuild) + us(kPerfEncAlloc) + us(kPerfEncCompute) + us(kPerfEncGet)), ms(us(kPerfEncBuild)),
            ms(us(kPerfEncAlloc)), ms(us(kPerfEncCompute)), ms(us(kPerfEncGet)));
    log_msg(HARKWELL_LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
            ms(us(kPerfCrossBuild) + us(kPerfCrossAlloc) + us(kPerfCrossCompute)), ms(us(kPerfCrossBuild)),
            ms(us(kPerfCrossAlloc)), ms(us(kPerfCrossCompute)));
    log_msg(HARKWELL_LOG_DEBUG,
            "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            ms(us(kPerfPromptBuild) + us(kPerfPromptAlloc) + us(kPerfPromptCompute) + us(kPerfPromptGet) +
               us(kPerfPromptHost)),
            ms(us(kPerfPromptBuild)), ms(us(kPerfPromptAlloc)), ms(us(kPerfPromptCompute)), ms(us(kPerfPromptGet)),
            ms(us(kPerfPromptHost)));
    log_msg(HARKWELL_LOG_DEBUG,
            "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            ms(us(kPerfStepBuild) + us(kPerfStepAlloc) + us(kPerfStepCompute) + us(kPerfStepGet) + us(kPerfStepHost)),
            ms(us(kPerfStepBuild)), ms(us(kPerfStepAlloc)), ms(us(kPerfStepCompute)), ms(us(kPerfStepGet)),
            ms(us(kPerfStepHost)));
    const auto per = [&](int slot) {
        const int32_t n = p[static_cast<size_t>(slot)].count;
        // A slot that was not hit has count 0 and prints 0.0 instead of dividing by zero.
        return n < 1 ? 0.0 : static_cast<double>(us(slot)) / n;
    };
    log_msg(HARKWELL_LOG_DEBUG,
            "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
            per(kPerfStepBuild), per(kPerfStepAlloc), per(kPerfStepCompute), per(kPerfStepGet), per(kPerfStepHost));
    // The finer host-side breakdown is printed only if the variable's text contains "cpu" or
    // "all"; an unset variable becomes an empty string and stops here.
    const char * value = env::str("HARKWELL_PERF_DEBUG");
    const std::string v = value != nullptr ? value : "";
    if (v.find("cpu") == std::string::npos && v.find("all") == std::string::npos) return;
    log_msg(HARKWELL_LOG_DEBUG,
            "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(us(kPerfPromptSuppress)), ms(us(kPerfPromptTs)), ms(us(kPerfPromptSample)), ms(us(kPerfPromptLogprob)));
    log_msg(HARKWELL_LOG_DEBUG, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(us(kPerfStepSuppress)), ms(us(kPerfStepTs)), ms(us(kPerfStepSample)), ms(us(kPerfStepLogprob)));
    log_msg(HARKWELL_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
            per(kPerfStepSuppress), per(kPerfStepTs), per(kPerfStepSample), per(kPerfStepLogprob));
}

// The run's accumulated output, installed into the session's result store at the end or on an abort.
struct RunOutput {
    std::vector<int> text_tokens;
    // The kept tokens of the committed windows, which finalise renders with timestamp_begin;
    // text_tokens feeds the plain text instead.
    std::vector<int32_t> raw_tokens;
    // Set once the first window's encoder has succeeded. Until then decoder_start_us holds no
    // time, and finalise reports a decode time of 0.
    bool decoder_started = false;
    int64_t decoder_start_us = 0;
};

void finalise(WhisperSession & s, const WhisperModel & m, const RunOutput & out, const RunShape & shape, bool want_ts) {
    // The span starts after the first encoder pass, so in a long utterance it also contains the
    // encoder passes of the later windows.
    s.decode_us = out.decoder_started ? ggml_time_us() - out.decoder_start_us : 0;
    s.full_text = trim_ws(m.tok.decode(out.text_tokens.data(), static_cast<int>(out.text_tokens.size())));
    if (!want_ts) {
        // Without timestamps the result carries the whole text as one segment whose times stay at
        // their defaults.
        SegmentEntry seg;
        seg.text = s.full_text;
        s.segments.push_back(std::move(seg));
    }
    s.raw_text = whisper_decode_raw(m.tok, out.raw_tokens, shape.timestamp_begin);
    s.returned_timestamps = want_ts ? HARKWELL_TIMESTAMPS_SEGMENT : HARKWELL_TIMESTAMPS_NONE;
    // Also set after an abort, so the text of the windows committed before it can be read back.
    s.has_result = true;
    if (env::flag("HARKWELL_PERF_DEBUG")) perf_report(s);
}

// Prefix of earlier context for the window at `seek`, rebuilt for every window.
std::vector<int32_t> window_prefix(const RunPrompt & p, bool first_window, const RunShape & shape) {
    std::vector<int32_t> prefix;
    // Earlier segments are used only while conditioning is on, some history exists and the model
    // has the token that opens a context.
    if (p.conditioning && !p.history.empty() && p.prev_sot >= 0) {
        prefix.push_back(p.prev_sot);
        // The user prompt goes ahead of the history here and is not counted against the cap
        // applied below, so it stays in the prefix however long the history grows.
        if (p.condition == HARKWELL_WHISPER_PROMPT_ALL_SEGMENTS)
            prefix.insert(prefix.end(), p.user_prompt.begin(), p.user_prompt.end());
        std::vector<int32_t> all;
        for (const auto & entry : p.history) {
            // An entry ending on a timestamp pair keeps its closing timestamp out of the context.
            const bool drop_last = entry.size() >= 3 && is_timestamp(entry[entry.size() - 2], shape.timestamp_begin, p.vocab_size);
            all.insert(all.end(), entry.begin(), drop_last ? entry.end() - 1 : entry.end());
        }
        // Trims from the old end: with 300 history tokens and a cap of 200, the first 100 are
        // dropped and the newest 200 kept in order.
        const size_t keep = std::min(all.size(), static_cast<size_t>(p.cap));
        prefix.insert(prefix.end(), all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
    } else if (p.prev_sot >= 0 && !p.user_prompt.empty() &&
               (first_window || p.condition == HARKWELL_WHISPER_PROMPT_ALL_SEGMENTS)) {
        // Reached when history is off or empty: the user prompt then serves the first window
        // alone, or each window under ALL_SEGMENTS.
        prefix.push_back(p.prev_sot);
        prefix.insert(prefix.end(), p.user_prompt.begin(), p.user_prompt.end());
    }
    return prefix;
}

}  // namespace

// Runs on the calling session and overwrites its result. Input must be non-null with at least one
// sample. Errors after clear_result leave the previous result gone; errors before it leave that
// result in place.
harkwell_status whisper_run(harkwell_session * session, const float * pcm, int32_t n_samples,
                            const harkwell_run_params * params) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto * mp = static_cast<const WhisperModel *>(session->model);
    // The cast from the base model is unchecked, so comparing ops is what rejects a model of
    // another architecture before its Whisper fields are used.
    if (mp == nullptr || mp->ops != &arch || mp->store.plan.backends.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    const WhisperModel & m = *mp;
    auto & s = static_cast<WhisperSession &>(*session);
    const WhisperHParams & hp = m.hparams;
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    s.perf = {};
    // The loop recognises its first window by this counter being 0, so it must be reset for each
    // run.
    s.n_chunks = 0;

    // Front end: the short form is padded to exactly one window.
    const int64_t t_front = ggml_time_us();
    if (!m.mel) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const RunShape shape = run_shape(m);
    const bool short_form = n_samples <= shape.n_samples_max;
    std::vector<float> padded;
    const float * samples = pcm;
    int32_t count = n_samples;
    if (short_form) {
        // Zero samples fill the rest of the window, so a short utterance gives a spectrogram of
        // exactly window_frames, which is checked below.
        padded.assign(static_cast<size_t>(shape.n_samples_max), 0.0f);
        std::memcpy(padded.data(), pcm, static_cast<size_t>(n_samples) * sizeof(float));
        samples = padded.data();
        count = shape.n_samples_max;
    }
    std::vector<float> features;
    int n_mels = 0, n_frames = 0;
    if (const int st = m.mel->compute(samples, count, features, n_mels, n_frames, 0); st != 0) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", st);
        return st;
    }
    if (n_mels != hp.num_mel_bins) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels, hp.num_mel_bins);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (short_form && n_frames != shape.window_frames) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", n_frames,
                shape.window_frames);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The front end delivers one mel band after another, while the encoder window is copied as
    // whole frames, so the matrix is transposed. With 80 bands, band 2 of frame 5 lands at 5 * 80
    // + 2 = 402.
    s.mel_frames.resize(static_cast<size_t>(n_mels) * n_frames);
    for (int mel = 0; mel < n_mels; ++mel)
        for (int t = 0; t < n_frames; ++t)
            s.mel_frames[static_cast<size_t>(t) * n_mels + mel] = features[static_cast<size_t>(mel) * n_frames + t];
    s.frontend_us = ggml_time_us() - t_front;
    // With no frames the window loop would not run at all and an empty result would be reported as
    // success.
    if (n_frames < 1) return HARKWELL_ERR_GGUF_LOAD;

    // Task, language, extension and prompt.
    const int32_t granularity = params != nullptr ? params->timestamps : HARKWELL_TIMESTAMPS_NONE;
    if (granularity == HARKWELL_TIMESTAMPS_WORD) return HARKWELL_ERR_UNSUPPORTED_TIMESTAMPS;
    // Missing params mean no timestamps, whereas an explicit DEFAULT asks for segment timestamps.
    const bool want_ts = granularity == HARKWELL_TIMESTAMPS_DEFAULT || granularity == HARKWELL_TIMESTAMPS_SEGMENT;
    int32_t task_token = -1, lang_token = -1;
    if (harkwell_status st = resolve_task_and_language(m, params, false, task_token, lang_token); st != HARKWELL_OK)
        return st;
    s.clear_result();
    s.chunk_traces.clear();
    const void * ext_ptr = params != nullptr ? params->ext : nullptr;
    if (harkwell_status st = harkwell_ext_check(ext_ptr, HARKWELL_EXT_WHRN, 80); st != HARKWELL_OK) return st;
    harkwell_whisper_run_ext ext;
    harkwell_whisper_run_ext_init(&ext);
    // Copied only after the check has accepted the block; with a null pointer the initialised
    // defaults stand.
    if (ext_ptr != nullptr) std::memcpy(&ext, ext_ptr, sizeof ext);
    // A nonzero seed makes sampling repeatable; 0 draws a new seed from the system for each run.
    std::mt19937 rng(ext.seed != 0 ? ext.seed : std::random_device{}());
    if (ext.prompt_condition == HARKWELL_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens) {
        log_msg(HARKWELL_LOG_ERROR,
                "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    RunPrompt prompt;
    prompt.prev_sot = prev_sot_of(m);
    const bool has_ids = ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0;
    const bool has_text = ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0';
    // Options that need a context are refused here, because window_prefix would otherwise drop
    // them silently when prev_sot is negative.
    if (prompt.prev_sot < 0 && (has_ids || has_text || ext.condition_on_prev_tokens)) {
        log_msg(HARKWELL_LOG_ERROR,
                "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    prompt.cap = prompt_cap(m, ext);
    prompt.vocab_size = hp.vocab_size;
    prompt.condition = ext.prompt_condition;
    if (harkwell_status st = build_user_prompt(m, ext, prompt.prev_sot, shape.eot, false, prompt.user_prompt);
        st != HARKWELL_OK)
        return st;
    // FIRST_SEGMENT enters the user prompt as the oldest history entry, so under conditioning it
    // is the first to fall out when the cap trims.
    if (ext.prompt_condition == HARKWELL_WHISPER_PROMPT_FIRST_SEGMENT && !prompt.user_prompt.empty())
        prompt.history.push_back(prompt.user_prompt);
    prompt.conditioning = ext.condition_on_prev_tokens;

    WindowRun win(s, m, shape, ext, rng);
    win.want_ts = want_ts;
    win.rules = token_rules(m, shape, want_ts, max_initial_index(ext));
    win.temperatures = temperature_schedule(ext);

    RunOutput out;
    std::vector<float> window(static_cast<size_t>(shape.window_frames) * hp.num_mel_bins);
    // seek counts spectrogram frames and its step at the bottom is chosen by the decoded segments,
    // so windows may overlap.
    for (int seek = 0; seek < n_frames;) {
        if (s.abort_requested()) {
            s.aborted = true;
            finalise(s, m, out, shape, want_ts);
            return HARKWELL_ERR_ABORTED;
        }
        const bool first_window = s.n_chunks == 0;
        s.n_chunks += 1;
        // The last window may be partly filled: with 7000 frames, a 3000-frame window and seek
        // 6000, F is 1000 and the other 2000 frames stay zero.
        const int F = std::min(shape.window_frames, n_frames - seek);
        // The buffer is reused, so frames of the previous window must be wiped before a shorter
        // tail is copied in.
        std::fill(window.begin(), window.end(), 0.0f);
        std::memcpy(window.data(), s.mel_frames.data() + static_cast<size_t>(seek) * hp.num_mel_bins,
                    static_cast<size_t>(F) * hp.num_mel_bins * sizeof(float));
        const int64_t t_enc = ggml_time_us();
        int T_enc = 0;
        if (harkwell_status st = run_whisper_encoder_on_window(s, m, window.data(), hp.num_mel_bins,
                                                               shape.window_frames, first_window, T_enc);
            st != HARKWELL_OK)
            return st;
        // Encoder time is recorded for this window alone. Detection also happens only here and
        // only if the caller gave no language; the result stays in lang_token for the rest of the
        // run.
        if (first_window) {
            s.encode_us = ggml_time_us() - t_enc;
            out.decoder_started = true;
            out.decoder_start_us = ggml_time_us();
            if (lang_token < 0 && shape.multilingual && !m.lang_token_ids.empty()) {
                int index = -1;
                if (detect_language(s, m, T_enc, index) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
                if (index >= 0) {
                    lang_token = m.lang_token_ids[static_cast<size_t>(index)];
                    // The code list may be shorter than the id list; decoding then still uses the
                    // token, but no code is reported.
                    if (static_cast<size_t>(index) < m.lang_codes.size())
                        s.detected_language = m.lang_codes[static_cast<size_t>(index)];
                }
            }
        }
        if (shape.multilingual && lang_token < 0) {
            log_msg(HARKWELL_LOG_ERROR, "whisper run: could not resolve a decoder language token");
            return HARKWELL_ERR_GGUF_LOAD;
        }

        std::vector<int32_t> tokens = window_prefix(prompt, seek == 0, shape);
        // Marks where the context ends and the start token sits. With a 101-token prefix on a
        // multilingual model, start, language and task take positions 101, 102 and 103.
        const auto prefix_len = static_cast<int32_t>(tokens.size());
        tokens.push_back(hp.decoder_start_token_id);
        if (shape.multilingual) {
            tokens.push_back(lang_token);
            tokens.push_back(task_token);
        }
        if (!want_ts) tokens.push_back(hp.no_timestamps_token_id);
        // At least one position must remain for output: with a limit of 448, 447 tokens pass and
        // 448 are refused.
        if (static_cast<int64_t>(tokens.size()) >= hp.max_target_positions) {
            log_msg(HARKWELL_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                    static_cast<int>(tokens.size()), static_cast<long long>(hp.max_target_positions));
            return HARKWELL_ERR_INVALID_ARGUMENT;
        }

        WindowResult kept;
        const harkwell_status st = win.decode_window(tokens, prefix_len, T_enc, first_window, kept);
        // The interrupted window adds nothing; finalise installs what earlier windows committed.
        if (st == HARKWELL_ERR_ABORTED) {
            finalise(s, m, out, shape, want_ts);
            return st;
        }
        if (st != HARKWELL_OK) return st;

        // Commit the window.
        if (kept.skipped) {
            kept.all_tokens.clear();
            kept.text_tokens.clear();
        }
        harkwell_whisper_chunk_trace trace;
        harkwell_whisper_chunk_trace_init(&trace);
        // One frame is 10 ms, so seek 3000 starts at 30000 ms.
        trace.start_ms = static_cast<int64_t>(seek) * 10;
        trace.end_ms = static_cast<int64_t>(seek + F) * 10;
        trace.temperature = kept.temperature;
        trace.compression_ratio = kept.compression_ratio;
        trace.avg_logprob = kept.avg_logprob;
        trace.no_speech_prob = kept.no_speech_prob;
        trace.skipped = kept.skipped ? 1 : 0;
        trace.fallback_index = kept.index;
        s.chunk_traces.push_back(trace);
        // A window that needed a temperature of 0.5 or more is not used as context for the next
        // one. The test is repeated per window, so conditioning comes back after a cooler result,
        // with the history gathered meanwhile.
        prompt.conditioning = kept.temperature < 0.5f && ext.condition_on_prev_tokens;
        WhisperSegmentResult seg = whisper_retrieve_segment(kept.all_tokens, m.tok, static_cast<int64_t>(seek) * 10, F,
                                                            want_ts, shape.timestamp_begin, hp.vocab_size);
        for (SegmentEntry & e : seg.segments) s.segments.push_back(std::move(e));
        if (!kept.skipped)
            for (auto & slice : seg.segment_tokens) prompt.history.push_back(std::move(slice));
        out.text_tokens.insert(out.text_tokens.end(), kept.text_tokens.begin(), kept.text_tokens.end());
        out.raw_tokens.insert(out.raw_tokens.end(), kept.all_tokens.begin(), kept.all_tokens.end());
        // F is at least 1 because seek is below n_frames, so the loop moves forward even when the
        // segments give no usable advance. With an advance of 2400 in a 3000-frame window, the
        // last 600 frames are decoded again.
        seek += !kept.skipped && seg.seek_advance > 0 ? seg.seek_advance : F;
    }
    finalise(s, m, out, shape, want_ts);
    return HARKWELL_OK;
}

}  // namespace harkwell::whisper
