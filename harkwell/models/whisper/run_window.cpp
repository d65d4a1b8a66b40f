// One window of Whisper's single run: caches, the prompt graph, token steps (a reusable step graph on GPU
// backends, a small graph per token elsewhere) and the temperature fallback.
#include "models/whisper/run_window.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/backend.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace harkwell::whisper {

namespace {

using debug::dump_if;

// Decodes one encoded window into tokens, trying again at higher temperatures when the result
// looks poor. decode_window fills the cross-attention cache once, then for each temperature runs
// the prompt, samples a first token and steps until end of text or a limit. Each pass leaves its
// logits in s_.logits, where sample() picks them up, so a forward pass has to come before each
// sample. The caches, compute context and scheduler belong to the session and are reused between
// passes, which makes the order of these calls essential.
void dump_prompt(const WhisperDecoderGraph & g) {
    dump_if(g.token_emb, "dec.token_emb", "decoder.embedding");
    dump_if(g.pos_emb, "dec.pos_emb", "decoder.position_embedding");
    dump_if(g.embed_sum, "dec.embed_sum", "decoder.embed_sum");
    debug::dump_blocks(g.block_outs, "dec", "decoder");
    dump_if(g.out_before_head, "dec.out_before_head", "decoder.output_before_head");
    dump_if(g.logits_raw, "dec.logits_raw", "decoder.logits_raw");
    dump_if(g.logits, "dec.logits", "decoder.logits");
}

// Row r of `rows` rows of `width`: 0 where column c <= visible(r), the hidden value elsewhere.
template <class F> void upload_mask(ggml_tensor * t, int rows, F visible_to) {
    // A graph may have been built without this mask, and then there is nothing to upload.
    if (t == nullptr) return;
    // The width comes from the tensor, so columns added by padding are covered and get the hidden
    // value. With 3 rows and a width of 32, a causal row 1 has zeros in columns 0 and 1 and
    // k_mask_off in the other 30.
    const auto width = static_cast<int>(t->ne[0]);
    std::vector<float> m(static_cast<size_t>(width) * rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < width; ++c) m[static_cast<size_t>(r) * width + c] = c <= visible_to(r) ? 0.0f : k_mask_off;
    ggml_backend_tensor_set(t, m.data(), 0, m.size() * sizeof(float));
}

// Defined by exclusion: a backend kind added later counts as a GPU, and so takes the reusable step
// graph, unless it is listed here.
bool is_gpu_kind(BackendKind k) { return k != BackendKind::Unknown && k != BackendKind::Cpu && k != BackendKind::Accel; }

}  // namespace

// The prompt graph and the per-token graphs both take their padding from here, so they agree
// within a run.
int WindowRun::pad() const {
    return m_.store.plan.primary_kind == BackendKind::Metal && s_.flash_attn_dec ? 32 : 1;
}

// Must run once per window, after the encoder and before the prompt. The cache memory is kept
// while its shape fits, but the cross keys and values are computed anew because they depend on
// this window's audio.
harkwell_status WindowRun::prepare_caches(int T_enc) {
    const WhisperHParams & hp = m_.hparams;
    WhisperKvCache & kv = s_.kv;
    // A cache made with another batch size, context length or encoder length cannot be reused, so
    // it is freed and built again.
    if (kv.ctx == nullptr || kv.n_batch != 1 || kv.n_ctx != hp.max_target_positions || kv.n_enc != T_enc) {
        kv.free();
        if (!kv_cache_init(kv, m_.backend, hp.max_target_positions, T_enc, hp.decoder_d_model, hp.decoder_n_layers,
                           kv_element_type(s_, m_))) {
            log_msg(HARKWELL_LOG_ERROR, "whisper run: KV cache init failed");
            return HARKWELL_ERR_BACKEND;
        }
    }
    int64_t t = ggml_time_us();
    if (!ensure_compute_ctx(s_, 8 * k_mib)) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const WhisperDecoderGraph g = build_cross_kv_graph(s_.compute_ctx, m_.weights, hp, kv, s_.enc_out.tensor, T_enc);
    if (g.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    s_.add_perf(kPerfCrossBuild, ggml_time_us() - t);
    t = ggml_time_us();
    // This is where the scheduler is sure to exist; run_prompt and run_steps use s_.sched without
    // creating it.
    if (ensure_sched(s_, m_) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    s_.add_perf(kPerfCrossAlloc, ggml_time_us() - t);
    t = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s_.sched, g.graph);
    s_.add_perf(kPerfCrossCompute, ggml_time_us() - t);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(st));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Set only after the compute succeeded, so a failed pass does not mark the cross cache as
    // filled.
    kv.cross_ready = true;
    return HARKWELL_OK;
}

// Works on the V logits left in s_.logits by the latest forward pass. `first` selects the rules
// and timing slots for the token right after the prompt. rng_ is carried from call to call, so
// draws depend on how many came before.
int32_t WindowRun::sample(bool first, float temperature, const std::vector<int32_t> & generated, float & logprob) {
    const int64_t t = ggml_time_us();
    SampleTimes times;
    const Sampled sp = prepare_and_sample(s_.logits.data(), rules, generated, first, temperature, rng_,
                                          s_.sample_scratch, &times);
    // The stage times go to four consecutive slots from the base, so the order of PerfSlot must
    // match the order of times.us.
    const int base = first ? kPerfPromptSuppress : kPerfStepSuppress;
    for (int i = 0; i < 4; ++i) {
        // Greedy sampling has no separate log-probability stage.
        if (i == 3 && temperature <= 0.0f) continue;
        s_.add_perf(static_cast<PerfSlot>(base + i), times.us[i]);
    }
    // The host slot spans the whole call and therefore includes the stage times added above.
    s_.add_perf(first ? kPerfPromptHost : kPerfStepHost, ggml_time_us() - t);
    logprob = sp.logprob;
    return sp.token;
}

// Feeds the whole prompt in one pass, filling cache positions 0 to L - 1, and leaves the last
// token's logits in s_.logits. no_speech is written only for index 0; on later temperatures the
// caller's value stays.
harkwell_status WindowRun::run_prompt(const std::vector<int32_t> & prompt, int prefix_len, int T_enc, int index,
                                      bool dump, float & no_speech) {
    const WhisperHParams & hp = m_.hparams;
    const int L = static_cast<int>(prompt.size());
    const int64_t V = hp.vocab_size;
    int64_t t = ggml_time_us();
    if (!ensure_compute_ctx(s_, 16 * k_mib)) return HARKWELL_ERR_GGUF_LOAD;
    const WhisperDecoderGraph g = build_decoder_graph_kv(
        s_.compute_ctx, m_.weights, hp, s_.kv,
        {.n_tokens = L, .T_enc = T_enc, .pad = pad(), .raw_logits = false, .flash = s_.flash_attn_dec});
    if (g.output == nullptr || g.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    s_.add_perf(kPerfPromptBuild, ggml_time_us() - t);
    t = ggml_time_us();
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    std::vector<int32_t> positions(static_cast<size_t>(L));
    // Positions start at 0 because each attempt rebuilds the self-attention cache from its
    // beginning.
    for (int i = 0; i < L; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions.data(), 0,
                            positions.size() * sizeof(int32_t));
    // Token r sees itself and the tokens before it, while the cross mask opens all T_enc encoder
    // frames to each token and hides any columns beyond them.
    upload_mask(g.causal_mask, L, [L](int r) { return std::min(r, L - 1); });
    upload_mask(g.cross_mask, L, [T_enc](int) { return T_enc - 1; });
    s_.add_perf(kPerfPromptAlloc, ggml_time_us() - t);
    t = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s_.sched, g.graph);
    s_.add_perf(kPerfPromptCompute, ggml_time_us() - t);
    if (st != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    // Advanced only after a successful compute, so the counters do not cover positions that were
    // not written.
    s_.kv.n_past = s_.kv.n_used = L;
    if (dump) dump_prompt(g);

    t = ggml_time_us();
    // Sized here for the rest of the attempt; run_steps writes V floats into it without resizing.
    s_.logits.resize(static_cast<size_t>(V));
    const int32_t no_ts = hp.no_timestamps_token_id;
    // The probability is taken from the output row of the token just after the prefix, so
    // prefix_len must be below L. With V = 51865 and prefix_len = 4, the row starts at byte 4 *
    // 51865 * 4 = 829840. The bounds on no_ts keep the index no_ts - 1 inside the row.
    if (index == 0 && no_ts > 0 && no_ts <= V) {
        ggml_backend_tensor_get(g.output, s_.logits.data(), static_cast<size_t>(prefix_len) * V * sizeof(float),
                                static_cast<size_t>(V) * sizeof(float));
        no_speech = no_speech_probability(s_.logits.data(), V, no_ts);
    }
    // Read second on purpose: it replaces the no-speech row, and sample() needs the logits that
    // follow the last prompt token.
    ggml_backend_tensor_get(g.output, s_.logits.data(), static_cast<size_t>(L - 1) * V * sizeof(float),
                            static_cast<size_t>(V) * sizeof(float));
    s_.add_perf(kPerfPromptGet, ggml_time_us() - t);
    return HARKWELL_OK;
}

// Takes the token already sampled after the prompt and extends it one step at a time. Reaching a
// length limit is a normal end and returns OK with what was kept; an abort or a failed graph
// returns an error, and decode_window then drops the attempt.
harkwell_status WindowRun::run_steps(int L, int T_enc, int index, bool first_window, float temperature, int32_t first,
                                     Attempt & a) {
    const WhisperHParams & hp = m_.hparams;
    const int64_t V = hp.vocab_size;
    // Debugging also forces the per-token path, where the step logits can be dumped.
    const bool per_token = !is_gpu_kind(m_.store.plan.primary_kind) || debug::enabled();
    // Doubles from 256 until the prompt and a full attempt fit, then is capped by the model's
    // context. With L = 4, 260 slots are needed, so w becomes 512 and a 448-position model gets a
    // window of 448.
    int w = 256;
    while (w < L + k_max_step_tokens) w *= 2;
    const int window = std::min(w, hp.max_target_positions);

    WhisperStepGraph sg;
    std::vector<ggml_fp16_t> self_mask;
    std::vector<float> cross_mask;
    if (!per_token) {
        int64_t t = ggml_time_us();
        if (!ensure_compute_ctx(s_, 8 * k_mib)) return HARKWELL_ERR_GGUF_LOAD;
        // Built and allocated once, then computed for each token with new inputs. The compute
        // context must not be reset while the loop runs, since the graph lives in it.
        sg = build_step_graph(s_.compute_ctx, m_.weights, hp, s_.kv, window, T_enc, s_.flash_attn_dec);
        if (sg.logits == nullptr || sg.graph == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "whisper run: build_step_graph failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
        s_.add_perf(kPerfStepBuild, ggml_time_us() - t);
        t = ggml_time_us();
        ggml_backend_sched_reset(s_.sched);
        if (!ggml_backend_sched_alloc_graph(s_.sched, sg.graph)) {
            log_msg(HARKWELL_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
            return HARKWELL_ERR_GGUF_LOAD;
        }
        // One row over all cache slots, open for the prompt and hidden beyond it. Slots past the
        // prompt may still hold entries from an earlier temperature, and the mask is what keeps
        // them out of the attention.
        self_mask.assign(static_cast<size_t>(window), ggml_fp32_to_fp16(k_mask_off));
        for (int i = 0; i < L; ++i) self_mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        if (sg.cross_mask != nullptr) {
            cross_mask.assign(static_cast<size_t>(sg.cross_mask->ne[0]), k_mask_off);
            // Columns beyond the real encoder frames stay hidden.
            std::fill(cross_mask.begin(), cross_mask.begin() + T_enc, 0.0f);
        }
        s_.add_perf(kPerfStepAlloc, ggml_time_us() - t);
    }

    int32_t tok = first;
    // `steps` counts finished forward passes, and tok is sampled but not yet in the cache. End of
    // text leaves the loop before being stored, so it does not appear in all_tokens.
    for (int steps = 0;;) {
        if (tok == shape_.eot) break;
        if (s_.abort_now()) return HARKWELL_ERR_ABORTED;
        a.all_tokens.push_back(tok);
        if (is_text_token(tok, shape_.timestamp_begin, V)) a.text_tokens.push_back(tok);
        const int n_past = L + steps;
        // The token has been kept by now, but there is no position left to decode it at. With L =
        // 227 and 448 positions this happens at steps = 221, with 222 tokens kept.
        if (n_past >= hp.max_target_positions) break;
        if (!per_token && n_past >= window) {
            log_msg(HARKWELL_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", window, n_past);
            break;
        }
        int64_t t = ggml_time_us();
        ggml_tensor * out = nullptr;
        ggml_cgraph * graph = nullptr;
        if (!per_token) {
            // Every input is uploaded before every compute: the allocator may reuse an input's memory once
            // its last reader has run.
            const int64_t row = n_past;
            // Opens the slot this step writes, so the token can attend to itself. Slots opened by
            // earlier steps stay open, which is why the mask is kept outside the loop.
            self_mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sg.token_id, &tok, 0, sizeof tok);
            ggml_backend_tensor_set(sg.pos_id, &n_past, 0, sizeof n_past);
            // The cache slot equals the position; the 64-bit copy exists because the index is
            // uploaded as eight bytes.
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
            if (sg.cross_mask != nullptr)
                ggml_backend_tensor_set(sg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(float));
            s_.add_perf(kPerfStepAlloc, ggml_time_us() - t);
            out = sg.logits;
            graph = sg.graph;
        } else {
            // Resetting the context here discards the previous step's graph, which is fine because
            // its logits were already copied to the host.
            if (!ensure_compute_ctx(s_, 4 * k_mib)) return HARKWELL_ERR_GGUF_LOAD;
            const WhisperDecoderGraph g = build_decoder_graph_kv(
                s_.compute_ctx, m_.weights, hp, s_.kv,
                {.n_past = n_past, .T_enc = T_enc, .pad = pad(), .raw_logits = true, .flash = s_.flash_attn_dec});
            if (g.output == nullptr || g.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
            s_.add_perf(kPerfStepBuild, ggml_time_us() - t);
            t = ggml_time_us();
            ggml_backend_sched_reset(s_.sched);
            if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph)) return HARKWELL_ERR_GGUF_LOAD;
            ggml_backend_tensor_set(g.token_ids, &tok, 0, sizeof tok);
            ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &n_past, 0, sizeof n_past);
            // The single row sees slots 0 to n_past, the last being the token's own.
            upload_mask(g.causal_mask, 1, [n_past](int) { return n_past; });
            upload_mask(g.cross_mask, 1, [T_enc](int) { return T_enc - 1; });
            s_.add_perf(kPerfStepAlloc, ggml_time_us() - t);
            out = g.output;
            graph = g.graph;
        }
        t = ggml_time_us();
        const ggml_status st = ggml_backend_sched_graph_compute(s_.sched, graph);
        s_.add_perf(kPerfStepCompute, ggml_time_us() - t);
        if (st != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
        // The token's keys and values are now in the cache, so the next step starts one position
        // further on.
        s_.kv.n_past = s_.kv.n_used = n_past + 1;
        // Dumps the logits of the 20th step, for the first window and first temperature only.
        if (per_token && first_window && index == 0 && steps + 1 == 20)
            debug::dump_tensor("dec.logits_raw.gen20", out, "decoder.logits_raw.gen20");
        t = ggml_time_us();
        ggml_backend_tensor_get(out, s_.logits.data(), 0, static_cast<size_t>(V) * sizeof(float));
        s_.add_perf(kPerfStepGet, ggml_time_us() - t);

        float lp = 0.0f;
        tok = sample(false, temperature, a.all_tokens, lp);
        // The first token was counted by decode_window, so an attempt that uses all 256 steps has
        // 257 samples in its average but 256 kept tokens.
        a.n_sampled += 1;
        a.sum_logprob += lp;
        a.last = tok;
        // The token sampled by the last allowed step counts in the average but is never kept.
        if (++steps == k_max_step_tokens) break;
    }
    return HARKWELL_OK;
}

// `kept` is overwritten by each completed attempt, so if no temperature passes the checks, the
// last one is the result. Errors return at once.
harkwell_status WindowRun::decode_window(const std::vector<int32_t> & prompt, int prefix_len, int T_enc,
                                         bool first_window, WindowResult & kept) {
    if (harkwell_status st = prepare_caches(T_enc); st != HARKWELL_OK) return st;
    const int64_t V = m_.hparams.vocab_size;
    const int L = static_cast<int>(prompt.size());
    float no_speech = 0.0f;
    for (size_t i = 0; i < temperatures.size(); ++i) {
        const float T = temperatures[i];
        const int index = static_cast<int>(i);
        // Rewinds the self-attention cache to empty. The cross cache is left alone, as the audio
        // is the same for all temperatures.
        s_.kv.n_past = s_.kv.n_used = 0;
        // The prompt is run again for each temperature because the steps of the last attempt have
        // overwritten s_.logits.
        if (harkwell_status st = run_prompt(prompt, prefix_len, T_enc, index, first_window && i == 0, no_speech);
            st != HARKWELL_OK)
            return st;
        Attempt a;
        float lp = 0.0f;
        // Nothing has been generated yet, so an empty token list is passed. This sample opens the
        // attempt's sum and count.
        const int32_t first = sample(true, T, a.all_tokens, lp);
        a.sum_logprob = lp;
        a.n_sampled = 1;
        a.last = first;
        if (harkwell_status st = run_steps(L, T_enc, index, first_window, T, first, a); st != HARKWELL_OK) return st;

        std::vector<int32_t> seq = a.all_tokens;
        // The stepping loop leaves end of text out of all_tokens; it is put back in a copy just
        // for the compression ratio.
        if (a.last == shape_.eot) seq.push_back(shape_.eot);
        kept.compression_ratio = compute_compression_ratio_hf(seq, V);
        kept.avg_logprob = a.n_sampled > 0 ? static_cast<float>(a.sum_logprob / a.n_sampled)
                                           : -std::numeric_limits<float>::infinity();
        // Moved only after the ratio and the average are computed; from here on the attempt's
        // vectors must not be read.
        kept.all_tokens = std::move(a.all_tokens);
        kept.text_tokens = std::move(a.text_tokens);
        kept.temperature = T;
        kept.index = index;
        kept.no_speech_prob = no_speech;
        // Likely silence needs both signs. With thresholds of 0.6 and -1.0, a no-speech value of
        // 0.8 and an average of -1.5 skip the window, and no hotter attempt is made. With an
        // average of -0.5 the text is trusted despite the 0.8.
        if (no_speech > ext_.no_speech_threshold && kept.avg_logprob < ext_.logprob_threshold) {
            kept.skipped = true;
            break;
        }
        // A high compression ratio points to repeated text and a low average to unsure tokens;
        // either one moves on to the next temperature. With a limit of 2.4, a ratio of 3.1 causes
        // another attempt.
        const bool fallback = kept.compression_ratio > ext_.compression_ratio_threshold ||
                              kept.avg_logprob < ext_.logprob_threshold;
        if (!fallback) break;
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::whisper
