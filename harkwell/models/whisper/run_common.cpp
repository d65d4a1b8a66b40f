// Compute scratch, the encoder step and the per-run values shared by Whisper's single and batched runs.
#include "models/whisper/run_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "core/graph_util.h"
#include "core/backend.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace harkwell::whisper {

namespace {

using debug::dump_if;

// Runs Whisper's encoder on one mel window and works out the values a decode needs before it
// starts. The encoder step builds its graph in the session's compute context, allocates it on the
// session's scheduler and copies the result into s.enc_out, which outlives the graph.
// detect_language reads that tensor, so it must follow an encoder step. Both reuse one context and
// one scheduler, so building a new graph invalidates the tensors of the one before. Functions such
// as run_shape and build_user_prompt turn model parameters and caller options into plain values
// and leave that scratch alone.
void dump_encoder(const WhisperEncoderGraph & g) {
    dump_if(g.mel_in, "enc.mel.in", "encoder.mel");
    dump_if(g.conv1_out, "enc.conv1.out", "encoder.conv1");
    dump_if(g.conv2_out, "enc.conv2.out", "encoder.conv2");
    dump_if(g.pos_emb, "enc.pos_emb", "encoder.pos_emb");
    dump_if(g.embed_out, "enc.embed.out", "encoder.embed");
    debug::dump_blocks(g.block_outs, "enc", "encoder");
    dump_if(g.final, "enc.final", "encoder.final");
}

}  // namespace

// Returns an empty string for empty or all-blank input; the early return keeps npos out of the
// substr arithmetic.
std::string trim_ws(const std::string & s) {
    const char * ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Either path invalidates tensors made earlier in this context, so results that must survive have
// to be copied out first. The buffer grows but does not shrink here: after a 16 MiB request, later
// 8 MiB requests just reset it.
bool ensure_compute_ctx(WhisperSession & s, size_t bytes) {
    if (s.compute_ctx != nullptr && s.compute_ctx_size >= bytes) {
        ggml_reset(s.compute_ctx);
        return true;
    }
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    // Cleared before the new allocation, so a failure leaves no dangling pointer and the next call
    // starts afresh.
    s.compute_ctx = nullptr;
    s.compute_ctx_size = 0;
    s.compute_ctx = graph::new_context(bytes);
    if (s.compute_ctx == nullptr) return false;
    s.compute_ctx_size = bytes;
    return true;
}

// An existing scheduler is returned as it is, so the thread count is applied here only at
// creation.
harkwell_status ensure_sched(WhisperSession & s, const WhisperModel & m) {
    if (s.sched != nullptr) return HARKWELL_OK;
    s.sched = scratch::new_sched(s, m.store.plan.backends, 16384);
    if (s.sched == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    return HARKWELL_OK;
}

// T_enc and s.last_t_enc are written only on success. The caller's window is read during the call,
// when it is uploaded to the graph input.
harkwell_status run_whisper_encoder_on_window(WhisperSession & s, const WhisperModel & m, const float * window,
                                              int n_mels, int n_frames, bool dump, int & T_enc) {
    int64_t t = ggml_time_us();
    if (!ensure_compute_ctx(s, 8 * k_mib)) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const WhisperEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, n_frames, s.flash_attn_enc);
    if (g.input == nullptr || g.output == nullptr || g.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    const auto D = static_cast<int>(g.output->ne[0]);
    const auto T = static_cast<int>(g.output->ne[1]);
    // The output tensor is kept between windows and made again only when the width or the frame
    // count changes.
    if (s.enc_out.tensor == nullptr || s.enc_out.n_state != D || s.enc_out.n_frames != T) {
        if (!enc_out_init(s.enc_out, m.backend, D, T)) {
            log_msg(HARKWELL_LOG_ERROR, "whisper run: enc_out_init failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    // The view's metadata lives in the compute context but its data is s.enc_out's own memory.
    // Adding the copy to the graph moves the result there during compute; g.output itself sits in
    // scheduler memory that the next graph may reuse. The node must be added before the graph is
    // allocated.
    ggml_tensor * dst = ggml_view_2d(s.compute_ctx, s.enc_out.tensor, D, T, s.enc_out.tensor->nb[1], 0);
    ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.output, dst));
    s.add_perf(kPerfEncBuild, ggml_time_us() - t);

    t = ggml_time_us();
    if (ensure_sched(s, m) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    // Drops the previous graph's allocation, which must happen before another graph is allocated
    // on the same scheduler.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The input has memory only once the graph is allocated, hence the upload here. With 80 mels
    // and 3000 frames it is 80 * 3000 * 4 = 960000 bytes.
    ggml_backend_tensor_set(g.input, window, 0, static_cast<size_t>(n_mels) * n_frames * sizeof(float));
    s.add_perf(kPerfEncAlloc, ggml_time_us() - t);

    t = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    s.add_perf(kPerfEncCompute, ggml_time_us() - t);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(st));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (dump) dump_encoder(g);
    T_enc = T;
    s.last_t_enc = T;
    return HARKWELL_OK;
}

// Missing model values fall back to Whisper's 30 second window: 480000 samples at 16 kHz and 3000
// frames, which is 160 samples per frame.
RunShape run_shape(const WhisperModel & m) {
    const WhisperHParams & hp = m.hparams;
    RunShape r;
    r.n_samples_max = hp.n_samples > 0 ? hp.n_samples : 480000;
    r.window_frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : 3000;
    // Timestamp ids start right after the no-timestamps token, so this is also the bound between
    // text or special ids and times.
    r.timestamp_begin = hp.no_timestamps_token_id + 1;
    r.eot = m.tok.eos_id >= 0 ? m.tok.eos_id : 50257;
    r.multilingual = m.caps.lang_detect;
    return r;
}

// Both outputs are reset first. A multilingual model given no language returns OK with lang_token
// at -1, which leaves the choice of language to the caller. An English-only model accepts "en" or
// nothing and leaves both tokens at -1.
harkwell_status resolve_task_and_language(const WhisperModel & m, const harkwell_run_params * params, bool quiet,
                                          int32_t & task_token, int32_t & lang_token) {
    const WhisperHParams & hp = m.hparams;
    const bool multilingual = m.caps.lang_detect;
    const bool translate = params != nullptr && params->task == HARKWELL_TASK_TRANSLATE;
    task_token = -1;
    lang_token = -1;
    if (multilingual) {
        task_token = translate ? hp.translate_token_id : hp.transcribe_token_id;
        // A multilingual model without an id for the task cannot form a prompt, so this counts as
        // a model error and not a caller error.
        if (task_token < 0) return HARKWELL_ERR_GGUF_LOAD;
    } else if (translate) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const char * code = params != nullptr ? params->language : nullptr;
    if (code == nullptr || *code == '\0') return HARKWELL_OK;
    if (multilingual) {
        for (size_t i = 0; i < m.lang_codes.size(); ++i) {
            // The match is exact, including case, and the first matching entry decides. If that
            // entry has no valid token id, the search still stops and the language is refused
            // below.
            if (m.lang_codes[i] != code) continue;
            if (i < m.lang_token_ids.size() && m.lang_token_ids[i] >= 0) lang_token = m.lang_token_ids[i];
            break;
        }
        if (lang_token < 0) {
            if (!quiet)
                log_msg(HARKWELL_LOG_ERROR,
                        "whisper run: language '%s' not in model's language table — cannot build decoder prompt", code);
            return HARKWELL_ERR_INVALID_ARGUMENT;
        }
    } else if (std::string(code) != "en") {
        if (!quiet)
            log_msg(HARKWELL_LOG_ERROR,
                    "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", code);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    return HARKWELL_OK;
}

// The id from the model's parameters wins; the vocabulary is searched only when that id is
// negative.
int32_t prev_sot_of(const WhisperModel & m) {
    return m.hparams.prev_sot_token_id >= 0 ? m.hparams.prev_sot_token_id : m.tok.find("<|startofprev|>");
}

// A positive caller limit is used as given. Otherwise it is half the decoder context less one: 448
// positions give 448 / 2 - 1 = 223. The max() keeps a model value of 0 from giving -1, which would
// turn into a huge size_t in build_user_prompt.
int32_t prompt_cap(const WhisperModel & m, const harkwell_whisper_run_ext & ext) {
    if (ext.max_prompt_tokens > 0) return ext.max_prompt_tokens;
    return std::max(0, m.hparams.max_target_positions / 2 - 1);
}

// Token ids take precedence over text. With neither, or with blank text, the result is OK and an
// empty `out`. Errors are found before `out` is filled, so a refused prompt also leaves it empty.
harkwell_status build_user_prompt(const WhisperModel & m, const harkwell_whisper_run_ext & ext, int32_t prev_sot,
                                  int32_t eot, bool quiet, std::vector<int32_t> & out) {
    out.clear();
    const auto cap = static_cast<size_t>(prompt_cap(m, ext));
    const int32_t V = m.hparams.vocab_size;
    if (ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0) {
        const uint64_t n = ext.n_prompt_tokens;
        if (ext.prompt_tokens[0] == prev_sot) {
            if (!quiet)
                log_msg(HARKWELL_LOG_ERROR,
                        "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                        "prepends it. See harkwell_whisper_run_ext docs.",
                        prev_sot);
            return HARKWELL_ERR_INVALID_ARGUMENT;
        }
        // The ids become embedding rows: each must be a row, and below the special tokens.
        const int32_t bound = std::min(V, eot);
        // The whole array is checked, including ids that the cut below will drop, so the answer
        // does not depend on the cap.
        for (uint64_t i = 0; i < n; ++i) {
            const int32_t id = ext.prompt_tokens[i];
            if (id < 0 || id >= bound) {
                if (!quiet)
                    log_msg(HARKWELL_LOG_ERROR,
                            "whisper run: prompt_tokens[%llu]=%d is not a text token (expected 0 <= id < %d)",
                            static_cast<unsigned long long>(i), id, bound);
                return HARKWELL_ERR_INVALID_ARGUMENT;
            }
        }
        // The cut keeps the end of the prompt, the part nearest to the new speech. With n = 300
        // and cap = 223, from is 77 and ids 77 to 299 remain.
        const uint64_t from = n > cap ? n - cap : 0;
        out.assign(ext.prompt_tokens + from, ext.prompt_tokens + n);
        return HARKWELL_OK;
    }
    const std::string text = trim_ws(ext.initial_prompt != nullptr ? ext.initial_prompt : "");
    if (text.empty()) return HARKWELL_OK;
    // Text is trimmed and then given exactly one leading space, because the BPE vocabulary encodes
    // a word with its preceding space and a bare first word would get different ids.
    const std::string prompt = " " + text;
    // Looks for special tokens spelled out in the text. In " <|foo|>" the span starts at 1 and
    // closes at 6; if its id is below eot it passes as plain text and the scan resumes at 8. A
    // "<|" that is not closed advances by one character.
    for (size_t pos = 0; pos < prompt.size();) {
        if (prompt.compare(pos, 2, "<|") == 0) {
            const size_t close = prompt.find("|>", pos + 2);
            if (close != std::string::npos) {
                const std::string piece = prompt.substr(pos, close + 2 - pos);
                const int id = m.tok.find(piece);
                if (id >= eot) {
                    if (!quiet)
                        log_msg(HARKWELL_LOG_ERROR,
                                "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                                piece.c_str(), id);
                    return HARKWELL_ERR_INVALID_ARGUMENT;
                }
                pos = close + 2;
                continue;
            }
        }
        ++pos;
    }
    std::vector<int> ids;
    harkwell_status st = HARKWELL_OK;
    try {
        st = m.tok.encode(prompt, ids);
    } catch (const std::invalid_argument &) {
        st = HARKWELL_ERR_GGUF_LOAD;  // malformed UTF-8 from the caller
    }
    if (st != HARKWELL_OK) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Second check, on the encoded ids, for whatever the text scan let through.
    for (int id : ids) {
        if (id >= eot) {
            if (!quiet) log_msg(HARKWELL_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
            return HARKWELL_ERR_INVALID_ARGUMENT;
        }
    }
    const size_t from = ids.size() > cap ? ids.size() - cap : 0;
    out.assign(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end());
    return HARKWELL_OK;
}

// The starting temperature is in the list even when it is above 1. An increment that is zero,
// negative or NaN fails the comparisons and leaves that single entry. From 0 with 0.2 the list is
// 0, 0.2, 0.4, 0.6, 0.8, 1.0.
std::vector<float> temperature_schedule(const harkwell_whisper_run_ext & ext) {
    std::vector<float> temps{ext.temperature};
    // Every temperature is one more decode of the window: a step below the floor is raised to it, so a
    // caller's 1e-30 cannot ask for millions of attempts (nor 0.01 for a hundred).
    constexpr float kMinStep = 0.1f;
    constexpr size_t kMaxTemperatures = 11;
    const float inc = ext.temperature_inc > 0.0f ? std::max(ext.temperature_inc, kMinStep) : ext.temperature_inc;
    if (inc > 0.0f) {
        // Repeated float addition can land slightly above 1.0; the margin keeps that last step in
        // the list.
        const float top = 1.0001f;
        for (float t = ext.temperature + inc; t <= top && temps.size() < kMaxTemperatures; t += inc) temps.push_back(t);
    }
    return temps;
}

// Converts seconds to timestamp steps of 0.02 s, so 1.0 gives 50. Negative, infinite or NaN input
// gives -1.
int32_t max_initial_index(const harkwell_whisper_run_ext & ext) {
    const double v = ext.max_initial_timestamp;
    if (!std::isfinite(v) || v < 0.0) return -1;
    const double steps = std::floor(v / 0.02);
    // Casting a double beyond the int32 range is undefined, so large values are clamped before the
    // cast.
    return steps >= static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                             : static_cast<int32_t>(steps);
}

// An explicit session setting wins. Otherwise the first decoder block's query weight decides: F32
// weights get an F32 cache, while any other type, quantised ones included, or a model with no
// decoder blocks gets F16.
ggml_type kv_element_type(const WhisperSession & s, const WhisperModel & m) {
    if (s.kv_type == HARKWELL_KV_F32) return GGML_TYPE_F32;
    if (s.kv_type == HARKWELL_KV_F16) return GGML_TYPE_F16;
    const auto & blocks = m.weights.dec_blocks;
    return !blocks.empty() && blocks[0].self_attn.q_w->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

TokenRules token_rules(const WhisperModel & m, const RunShape & shape, bool want_ts, int32_t mii) {
    TokenRules r;
    // The rules point into the model's own lists, so the model must outlive them.
    r.suppress = &m.hparams.suppress_tokens;
    r.begin_suppress = &m.hparams.begin_suppress_tokens;
    r.want_ts = want_ts;
    r.no_timestamps = m.hparams.no_timestamps_token_id;
    r.timestamp_begin = shape.timestamp_begin;
    r.vocab_size = m.hparams.vocab_size;
    r.eot = shape.eot;
    r.max_initial_index = mii;
    return r;
}

// Softmax of one entry, with the largest logit subtracted first so that no exponent is above 0 and
// exp() cannot overflow. Non-finite entries count as probability 0. For the row {2, 2, -inf} and
// no_timestamps id 2, the entry is index 1, q = 1 and s = 2, giving 0.5.
float no_speech_probability(const float * row, int64_t V, int32_t no_timestamps_token_id) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < V; ++i)
        if (std::isfinite(row[i]) && row[i] > m) m = row[i];
    if (!std::isfinite(m)) return 0.0f;
    double s = 0.0;
    for (int64_t i = 0; i < V; ++i)
        if (std::isfinite(row[i])) s += std::exp(static_cast<double>(row[i]) - m);
    // The no-speech token sits directly before the no-timestamps token; an id that falls outside
    // the row yields 0.
    const int64_t ns = no_timestamps_token_id - 1;
    const double q = ns >= 0 && ns < V && std::isfinite(row[ns]) ? std::exp(static_cast<double>(row[ns]) - m) : 0.0;
    return s > 0.0 ? static_cast<float>(q / s) : 0.0f;
}

// Runs the decoder on the start token alone and compares the logits of the language tokens. OK
// with lang_index at -1 is a possible outcome, so callers must test the index as well as the
// status.
harkwell_status detect_language(WhisperSession & s, const WhisperModel & m, int T_enc, int & lang_index) {
    const WhisperHParams & hp = m.hparams;
    lang_index = -1;
    // The encoder result goes through host memory because this graph takes it as an input of its
    // own and not as a reference to s.enc_out.
    s.enc_out_host.resize(static_cast<size_t>(s.enc_out.n_state) * s.enc_out.n_frames);
    ggml_backend_tensor_get(s.enc_out.tensor, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    if (!ensure_compute_ctx(s, 16 * k_mib)) return HARKWELL_ERR_GGUF_LOAD;
    const WhisperDecoderGraph g = build_decoder_prefill_graph(s.compute_ctx, m.weights, hp, 1, T_enc, s.flash_attn_dec);
    if (g.output == nullptr || g.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return HARKWELL_ERR_GGUF_LOAD;
    const int32_t start = hp.decoder_start_token_id;
    ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
    ggml_backend_tensor_set(g.encoder_out, s.enc_out_host.data(), 0,
                            static_cast<size_t>(hp.decoder_d_model) * T_enc * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    std::vector<float> row(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.output, row.data(), 0, row.size() * sizeof(float));
    float best = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < m.lang_token_ids.size(); ++i) {
        const int32_t id = m.lang_token_ids[i];
        // Ids outside the vocabulary are skipped before they index the row. The negated comparison
        // also rejects NaN and -inf, and on a tie the earlier language stays.
        if (id < 0 || id >= hp.vocab_size || !(row[static_cast<size_t>(id)] > best)) continue;
        best = row[static_cast<size_t>(id)];
        lang_index = static_cast<int>(i);
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::whisper
