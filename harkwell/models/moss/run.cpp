// Moss single-utterance run: audio path, prompt, prefill (one graph or chunks), greedy steps, transcript;
// with HARKWELL_PERF_DEBUG, a per-operation profile of the run.
#include <algorithm>
#include <cmath>

#include "core/audio_llm/audio_llm_run.h"
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

constexpr int kOps = 101;

// Holds totals indexed by operation number. start_us has room for one pending start, so each ask
// call must be followed by its completion call before the next ask.
struct OpProf {
    int64_t total_us[kOps] = {};
    int64_t count[kOps] = {};
    int64_t start_us = 0;
};

// Observing every node makes the scheduler compute node by node, so the totals are wall times per kind.
bool op_prof_eval_cb(ggml_tensor * t, bool ask, void * user) {
    auto * prof = static_cast<OpProf *>(user);
    if (prof == nullptr) return true;
    // The scheduler calls twice per node: first with ask set, where true requests the node, then
    // after it has been computed, where true lets the graph go on.
    if (ask) {
        prof->start_us = ggml_time_us();
        return true;
    }
    const int op = static_cast<int>(t->op);
    // An operation number outside the arrays is left out of the totals instead of writing past
    // their end.
    if (op >= 0 && op < kOps) {
        prof->total_us[op] += ggml_time_us() - prof->start_us;
        prof->count[op] += 1;
    }
    return true;
}

void op_prof_report(const char * name, const OpProf & prof) {
    int64_t total = 0;
    for (int64_t v : prof.total_us) total += v;
    log_msg(HARKWELL_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", name, total / 1000.0);
    int order[kOps];
    for (int i = 0; i < kOps; ++i) order[i] = i;
    // Sorts operation numbers, not the totals themselves, so each number still finds its time and
    // count; equal totals stay in operation order.
    std::stable_sort(order, order + kOps, [&](int a, int b) { return prof.total_us[a] > prof.total_us[b]; });
    for (int op : order) {
        // The order is descending, so the first operation without a measured microsecond ends the
        // list.
        if (prof.total_us[op] < 1) break;
        log_msg(HARKWELL_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(static_cast<ggml_op>(op)),
                prof.total_us[op] / 1000.0, total > 0 ? 100.0 * static_cast<double>(prof.total_us[op]) / total : 0.0,
                static_cast<long long>(prof.count[op]));
    }
}

// compute_us gets one entry per step and so also supplies the step count; the other two are sums
// over the steps. The first token comes from the prefill and is not counted here.
struct StepTimes {
    std::vector<int64_t> compute_us;
    int64_t input_us = 0;
    int64_t argmax_us = 0;
};

// Reads the stage times from the session, so s.decode_us must be set before the call. Without
// steps, as when the first token is already the end token, the per-step lines are left out because
// they divide by N.
void profile_report(const MossSession & s, int64_t prefill_us, int T_prompt, int T_audio, const StepTimes & st,
                    const OpProf & enc, const OpProf & dec) {
    log_msg(HARKWELL_LOG_DEBUG,
            "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
            "encoder_use_flash=%d)",
            s.frontend_us / 1000.0, s.encode_us / 1000.0, s.decode_us / 1000.0, s.dec_use_flash ? 1 : 0,
            s.enc_use_flash ? 1 : 0);
    const int N = static_cast<int>(st.compute_us.size());
    log_msg(HARKWELL_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", prefill_us / 1000.0,
            N, T_prompt, T_audio);
    if (N > 0) {
        std::vector<int64_t> sorted = st.compute_us;
        std::sort(sorted.begin(), sorted.end());
        int64_t sum = 0;
        for (int64_t v : sorted) sum += v;
        // Takes the entry at q * (N - 1), rounded down, without interpolation. With 10 steps p90
        // reads index 8 (from 8.1) and p99 also reads index 8 (from 8.91), so on short runs p99
        // can lie below the maximum.
        const auto at = [&](double q) {
            return sorted[static_cast<size_t>(std::min<int64_t>(N - 1, static_cast<int64_t>(q * (N - 1))))] / 1000.0;
        };
        log_msg(HARKWELL_LOG_DEBUG,
                "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
                sum / 1000.0, sum / 1000.0 / N, at(0.5), at(0.9), at(0.99), sorted.back() / 1000.0);
        log_msg(HARKWELL_LOG_DEBUG,
                "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
                st.input_us / 1000.0, st.input_us / 1000.0 / N, st.argmax_us / 1000.0, st.argmax_us / 1000.0 / N);
    }
    op_prof_report("ENCODE", enc);
    op_prof_report("DECODE", dec);
}

using debug::dump_if;

std::vector<int32_t> iota_positions(int n, int first) {
    std::vector<int32_t> p(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) p[static_cast<size_t>(i)] = first + i;
    return p;
}

}  // namespace

// Runs the whole prompt through one graph over s.kv and copies out one vocabulary-sized row of
// logits. The caller must have prepared the cache for at least T rows, since the decoding steps
// continue from row T.
harkwell_status prefill_once(MossSession & s, const MossModel & m, const std::vector<int32_t> & tokens,
                               const std::vector<float> & dense, const std::vector<float> & keep, bool dumping,
                               std::vector<float> & logits) {
    const int T = static_cast<int>(tokens.size());
    if (scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    if (harkwell_status st = scratch::reset_ctx(s, 16); st != HARKWELL_OK) return st;
    const MossPrefillGraph g = build_prefill_graph(s.compute_ctx, m, s.kv, T, s.dec_use_flash, !dumping);
    if (g.graph == nullptr || g.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    // The reset drops the previous graph's allocation. Inputs can be written only after the new
    // allocation, because until then their tensors have no backing memory.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return HARKWELL_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.input_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep, keep.data(), 0, keep.size() * sizeof(float));
    const std::vector<int32_t> positions = iota_positions(T, 0);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    // One half-precision value per pair of positions, so the size grows with the square of the
    // prompt: 1000 tokens need 1,000,000 entries, or 2 MB. The chunked path keeps each graph's
    // mask smaller.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "moss run: prefill compute failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The tensors are read straight after the compute, before another graph is allocated by the
    // scheduler and can reuse their memory.
    if (dumping) {
        dump_if(g.token_emb, "dec.token_emb");
        dump_if(g.injected, "dec.audio_injected");
        dump_if(g.first_block, "dec.block.0");
        dump_if(g.last_block, "dec.block.last");
        dump_if(g.normed, "dec.out_before_head");
        dump_if(g.logits_raw, "dec.logits_raw");
    }
    logits.resize(static_cast<size_t>(m.hp.dec.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return HARKWELL_OK;
}

// Feeds the prompt in order, at most C tokens per graph, with each chunk attending to the rows
// that earlier chunks left in s.kv. For T 10 and C 4 the chunks hold 4, 4 and 2 tokens and see 4,
// 8 and 10 cache rows. Chunks cannot be reordered or skipped, and only the last one yields logits.
harkwell_status prefill_chunked(MossSession & s, const MossModel & m, const std::vector<int32_t> & tokens,
                                const std::vector<float> & dense, const std::vector<float> & keep, int C,
                                std::vector<float> & logits) {
    const int T = static_cast<int>(tokens.size());
    // C is the divisor of the chunk count below, and an empty prompt would have no last chunk to
    // give logits.
    if (T < 1 || C < 1) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const int n_chunks = (T + C - 1) / C;
    const int64_t H = m.hp.dec.hidden_size;
    // Sized for the largest case: a chunk has at most min(T, C) rows and sees at most T columns.
    // The buffer is allocated once and each chunk fills the front of it.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * std::min(T, C));
    std::vector<int32_t> positions(static_cast<size_t>(C));
    std::vector<int64_t> kv_idx(static_cast<size_t>(C));
    log_msg(HARKWELL_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", T, n_chunks, C);
    for (int i = 0; i < n_chunks; ++i) {
        const int first = i * C;
        const int t = std::min(T - first, C);
        // The visible cache covers everything before this chunk plus the chunk itself.
        const int n_kv = first + t;
        const bool last = i == n_chunks - 1;
        if (scratch::reset_ctx(s, 16) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
        const MossPrefillChunkGraph g = build_prefill_chunk_graph(s.compute_ctx, m, s.kv, t, n_kv, s.dec_use_flash, last);
        // Logits are required from the last chunk only; for earlier ones a null pointer is no
        // error.
        if (g.graph == nullptr || (last && g.logits == nullptr)) return HARKWELL_ERR_GGUF_LOAD;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
            log_msg(HARKWELL_LOG_ERROR, "moss prefill: chunk %d/%d graph alloc failed", i + 1, n_chunks);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        // Positions and cache rows both count from the start of the prompt, not of the chunk. With
        // first 4 and t 4 both run from 4 to 7; restarting at 0 would overwrite the first chunk's
        // rows.
        for (int j = 0; j < t; ++j) {
            positions[static_cast<size_t>(j)] = first + j;
            kv_idx[static_cast<size_t>(j)] = first + j;
        }
        ggml_backend_tensor_set(g.input_ids, tokens.data() + first, 0, static_cast<size_t>(t) * sizeof(int32_t));
        // dense holds H floats per token, so its offset is first * H, while tokens and keep move
        // by first alone.
        ggml_backend_tensor_set(g.audio_dense, dense.data() + static_cast<int64_t>(first) * H, 0,
                                static_cast<size_t>(t) * H * sizeof(float));
        ggml_backend_tensor_set(g.keep, keep.data() + first, 0, static_cast<size_t>(t) * sizeof(float));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, static_cast<size_t>(t) * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, static_cast<size_t>(t) * sizeof(int64_t));
        causal_lm::fill_prefill_chunk_mask(mask.data(), n_kv, t, first);
        // The upload is t * n_kv entries, not the whole buffer, because the mask for this chunk is
        // packed to its own width.
        ggml_backend_tensor_set(g.mask, mask.data(), 0, static_cast<size_t>(t) * n_kv * sizeof(ggml_fp16_t));
        configure_sched_n_threads(s.sched, s.n_threads);
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(HARKWELL_LOG_ERROR, "moss prefill: chunk %d/%d compute failed", i + 1, n_chunks);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        if (last) {
            if (debug::enabled()) debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
            logits.resize(static_cast<size_t>(m.hp.dec.vocab_size));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return HARKWELL_OK;
}

// Encodes the audio, places it in the prompt, fills the KV cache by prefill, then feeds back one
// greedy token at a time until the end token or a limit. A truncated run still installs its
// transcript and sets has_result; its status only tells the caller that the text was cut. Earlier
// error returns install nothing.
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n, const harkwell_run_params * params) {
    if (n <= 0 || pcm == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto * mp = static_cast<const MossModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr || mp->frontend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const MossModel & m = *mp;
    const MossHParams & hp = m.hp;
    auto & s = static_cast<MossSession &>(*session);
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    // The debug state is initialised before it is queried; dumping then stays fixed for the whole
    // run.
    debug::init();
    const bool dumping = debug::enabled();
    const bool profiling = env::flag("HARKWELL_PERF_DEBUG");
    OpProf enc_prof, dec_prof;
    if (profiling) {
        // The scheduler must exist before a callback can be set on it, so it is made ready here,
        // ahead of the encoder.
        if (harkwell_status st = scratch::sched_ready(s, m.weights.plan); st != HARKWELL_OK) return st;
        ggml_backend_sched_set_eval_callback(s.sched, op_prof_eval_cb, &enc_prof);
    }
    // The profiler's accumulators live on this frame: never leave the callback pointing at them.
    struct Unhook {
        harkwell_session & s;
        bool on;
        // Runs on every return below, errors included. unhook is declared after the two
        // accumulators and is therefore destroyed before them, so the callback is gone while they
        // still exist.
        ~Unhook() {
            if (on && s.sched != nullptr) ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
        }
    } unhook{s, profiling};

    // Cleared up front so that a run which fails part way does not leave the previous run's decode
    // time, which is written only near the end.
    s.frontend_us = s.encode_us = s.decode_us = 0;
    int32_t T_audio = 0;
    if (harkwell_status st = encode_one(s, m, pcm, n, true, s.audio_embeds, T_audio, s.frontend_us, s.encode_us);
        st != HARKWELL_OK)
        return st;
    const int64_t t0 = ggml_time_us();
    // From here on node times go to the decoder's totals, which cover both the prefill and the
    // steps.
    if (profiling) ggml_backend_sched_set_eval_callback(s.sched, op_prof_eval_cb, &dec_prof);

    std::vector<int32_t> tokens, audio_positions;
    build_prompt_tokens(hp, T_audio, tokens, audio_positions);
    // Each encoded row needs its own placeholder. build_injection quietly ignores a surplus on
    // either side, so a mismatch has to be stopped here or audio would be lost without an error.
    if (static_cast<int64_t>(audio_positions.size()) != T_audio) {
        log_msg(HARKWELL_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", audio_positions.size(), T_audio);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int T_prompt = static_cast<int>(tokens.size());
    const int32_t n_ctx = audio_llm::context_cap(s, hp.dec);
    // Summed in 64 bits so a long prompt cannot overflow the comparison. Passing it leaves at
    // least k_output_reserve tokens of room for the answer.
    if (static_cast<int64_t>(n_ctx) < static_cast<int64_t>(T_prompt) + k_output_reserve) {
        log_msg(HARKWELL_LOG_ERROR, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.",
                T_prompt, k_output_reserve, n_ctx);
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    // The answer is bounded by the audio length and by the room left. With 2900 audio tokens, a
    // 3000-token prompt and a context of 8192, the cap is 5928 but the room is 5192, so max_new is
    // 5192 and total is 8192.
    const int max_new = std::min(generation_cap(T_audio), n_ctx - T_prompt);
    const int total = T_prompt + max_new;

    const int need = causal_lm::pick_kv_cache_context(total, n_ctx);
    // A cache that is large enough is kept, even when larger than needed. It is zeroed and rewound
    // so that no rows of the previous utterance remain.
    if (s.kv.k != nullptr && s.kv.n_ctx >= need) {
        ggml_backend_buffer_clear(s.kv.buf, 0);
        s.kv.head = s.kv.used = 0;
    } else {
        // The old cache is released before the new one is allocated, so the two never need memory
        // at the same time.
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m.backend, need, hp.dec.n_kv_heads, hp.dec.head_dim, hp.dec.n_layers,
                                family_setup::kv_element(s.kv_type))) {
            log_msg(HARKWELL_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", need);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }

    const int C = causal_lm::prefill_chunk_size();
    std::vector<float> dense, keep;
    build_injection(hp.dec.hidden_size, T_prompt, s.audio_embeds, audio_positions, dense, keep);
    std::vector<float> logits;
    const int64_t tp = ggml_time_us();
    // A prompt of exactly C tokens still fits the single graph. run_batch draws the same line when
    // it decides whether to batch.
    if (C < T_prompt) {
        if (dumping)
            log_msg(HARKWELL_LOG_WARN,
                    "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped (per-chunk "
                    "hidden states have no single-shot counterpart)",
                    T_prompt, C);
        if (harkwell_status st = prefill_chunked(s, m, tokens, dense, keep, C, logits); st != HARKWELL_OK) return st;
    } else if (harkwell_status st = prefill_once(s, m, tokens, dense, keep, dumping, logits); st != HARKWELL_OK) {
        return st;
    }
    const int64_t prefill_us = profiling ? ggml_time_us() - tp : 0;

    const int32_t eos = hp.eos_id;
    // The first token is picked on the host from the prefill logits; later ones come from the
    // argmax inside the step graph. generated therefore always has at least one entry when the
    // loop starts.
    std::vector<int32_t> generated{audio_llm::argmax(logits.data(), static_cast<int>(logits.size()))};

    // Rounds the attention width up to 1024 times a power of two, then limits it to the cache. A
    // total of 1500 gives 2048, or 1800 if the cache has 1800 rows. The width holds for the entire
    // loop, so it has to cover the last step too.
    int w = 1024;
    while (w < total) w *= 2;
    const int n_kv = std::min(w, s.kv.n_ctx);
    // The prefill logits are already copied to the host, so its context can be given up. The step
    // graph is built and allocated once; each step changes only its inputs.
    if (harkwell_status st = scratch::reset_ctx(s, 8); st != HARKWELL_OK) return st;
    const MossStepGraph g = build_step_graph(s.compute_ctx, m, s.kv, n_kv, s.dec_use_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return HARKWELL_ERR_OUT_OF_MEMORY;
    // Starts with every cache row hidden, since rows not yet written must not take part in
    // attention. Adding minus infinity to a score removes the row in the softmax, and 0 leaves it
    // as it is.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    StepTimes times;
    if (profiling) times.compute_us.reserve(512);

    bool truncated = false;
    if (generated[0] != eos) {
        int pos = T_prompt;
        configure_sched_n_threads(s.sched, s.n_threads);
        for (bool first_step = true;; first_step = false) {
            // The count includes the token from the prefill, so a max_new of 256 allows 255 steps.
            // An end token arriving as the 256th leaves the loop at the bottom and does not count
            // as truncation. The second condition stops before a write past the attention width.
            if (static_cast<int>(generated.size()) >= max_new || pos >= std::max(n_kv, T_prompt)) {
                truncated = true;
                log_msg(HARKWELL_LOG_WARN, "moss run: output truncated at %d tokens", static_cast<int>(generated.size()));
                break;
            }
            int64_t ts = ggml_time_us();
            // The newest token has been chosen but is not yet in the cache. This step writes it at
            // row pos, which also serves as its position; the first generated token goes to
            // T_prompt, right after the prompt.
            const int32_t token = generated.back();
            const int64_t row = pos;
            ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
            // The first step opens the prompt rows and its own: with T_prompt 10 that is rows 0 to
            // 10, eleven entries. Each later step adds just its own row, 11, then 12, because the
            // mask keeps what was opened before.
            if (first_step) {
                std::fill_n(mask.begin(), std::min(T_prompt + 1, n_kv), open);
            } else {
                mask[static_cast<size_t>(pos)] = open;
            }
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (profiling) {
                const int64_t now = ggml_time_us();
                times.input_us += now - ts;
                ts = now;
            }
            if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
                log_msg(HARKWELL_LOG_ERROR, "moss step: graph compute failed");
                return HARKWELL_ERR_GGUF_LOAD;
            }
            if (profiling) {
                const int64_t now = ggml_time_us();
                times.compute_us.push_back(now - ts);
                ts = now;
            }
            // With 8 tokens in the list, 7 steps are done, so these are the logits of the eighth
            // step, which choose the ninth token.
            if (dumping && generated.size() == 8) debug::dump_tensor("dec.logits_raw.gen8", g.logits, "dec.logits_raw.gen");
            int32_t next = 0;
            ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
            if (profiling) times.argmax_us += ggml_time_us() - ts;
            generated.push_back(next);
            // Checked once per step, so an abort takes effect after the graph in progress has
            // finished. The tokens so far are dropped and no transcript is installed.
            if (s.abort_now()) return HARKWELL_ERR_ABORTED;
            ++pos;
            if (next == eos) break;
        }
    }
    // The end token is not part of the text. If it was the very first token the list becomes empty
    // here; after truncation the last token is ordinary text and stays.
    if (generated.back() == eos) generated.pop_back();
    const std::string text = m.tok.decode(generated.data(), static_cast<int>(generated.size()));
    // Counted from t0, so it includes building the prompt, preparing the cache, the prefill, the
    // steps and the detokenising. profile_report below reads it.
    s.decode_us = ggml_time_us() - t0;
    if (profiling) {
        ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
        profile_report(s, prefill_us, T_prompt, T_audio, times, enc_prof, dec_prof);
    }
    // The sample count is widened before it is multiplied: 3,000,000 samples times 1000 exceeds an
    // int32_t. At 16000 Hz they give 187,500 ms.
    install_transcript(s, params, text, static_cast<int64_t>(n) * 1000 / hp.sample_rate);
    s.has_result = true;
    s.truncated = truncated;
    return truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

}  // namespace harkwell::moss
