// One utterance's prefill and greedy steps over the single decoder cache.
#include "core/audio_llm/audio_llm_run.h"

#include <algorithm>
#include <string>

#include "core/audio_llm/audio_llm_load.h"
#include "core/backend.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/model.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"

namespace harkwell::audio_llm {

namespace {

// Runs one prompt through a prefill graph, takes the most likely token from its logits, and
// extends it greedily through a single reused step graph. Both graphs are built in the session's
// compute context and share one cache, whose head and used counts move only after a successful
// compute. The order matters: size check, cache, prefill, reading the logits, then the step graph.
// The helpers here settle the cache size and the token limits that this path relies on.
harkwell_status fresh_ctx(harkwell_session & s, size_t mib, const char * text, harkwell_status failed) {
    // The reset's own status is dropped; the caller gets the one the family chose for this
    // failure.
    if (scratch::reset_ctx(s, static_cast<int>(mib)) == HARKWELL_OK) return HARKWELL_OK;
    if (text != nullptr) log_msg(HARKWELL_LOG_ERROR, "%s", text);
    return failed;
}

// The cache for n positions: reused and cleared when it holds them, else remade.
harkwell_status ready_cache(const UtteranceFamily & f, harkwell_session & s, causal_lm::KvCache & kv, int32_t n) {
    // A larger cache is kept as it is, so n_ctx may exceed n and callers must not take it for the
    // size they asked for.
    if (kv.k != nullptr && kv.n_ctx >= n) {
        ggml_backend_buffer_clear(kv.buf, 0);
        kv.head = kv.used = 0;
        return HARKWELL_OK;
    }
    // The old buffers go first, so the old and new caches are not held in memory together.
    kv.free();
    const std::string who = std::string(f.texts.family) + " run";
    return family_setup::alloc_decoder_kv(kv, static_cast<const harkwell_model *>(s.model)->backend, n, f.n_kv_heads,
                                          f.head_dim, f.n_layers, s.kv_type, who.c_str(), true);
}

}  // namespace

void UtteranceFamily::use_decoder(const DecoderView & view, int32_t vocab_size, int32_t eos, int32_t positions,
                                  int32_t max_new) {
    n_kv_heads = view.params.n_kv_heads;
    head_dim = view.params.head_dim;
    // Counted from the bound layer views, so the cache gets one entry per layer the graphs really
    // run.
    n_layers = static_cast<int32_t>(view.layers.size());
    vocab = vocab_size;
    eos_id = eos;
    context = positions;
    max_new_tokens = max_new;
}

int32_t context_cap(const harkwell_session & s, const DecoderHParams & dec) {
    const int32_t max = dec.max_position_embeddings;
    // With a maximum of 32768, n_ctx 4096 gives 4096, while 0 or 40000 gives 32768.
    return s.n_ctx >= 1 && s.n_ctx <= max ? s.n_ctx : max;
}

int run_token_cap(const harkwell_session & s, int family_cap) {
    // With a family cap of 256, a caller's 100 gives 100, and 1000 or 0 gives 256.
    return s.run_max_new_tokens > 0 ? std::min(s.run_max_new_tokens, family_cap) : family_cap;
}

int32_t cache_positions(int64_t need) {
    // Kept in 64 bits because the last doubling can pass INT32_MAX before the clamp. A need of
    // 1156 gives 2048, so a later, somewhat longer utterance can reuse the same cache.
    int64_t p = 1024;
    while (p < need) p *= 2;
    return static_cast<int32_t>(std::min<int64_t>(p, INT32_MAX));
}

harkwell_status decode_utterance(const UtteranceFamily & f, harkwell_session & s, causal_lm::KvCache & kv,
                                 const UtterancePrompt & prompt, GreedyResult & out, UtteranceTimes & times) {
    const char * family = f.texts.family;
    const int T = static_cast<int>(prompt.ids.size());
    // The family's whole output budget is reserved even when the caller asked for fewer tokens:
    // 900 prompt ids and 256 new tokens need 1156 positions.
    const int64_t need = static_cast<int64_t>(T) + f.max_new_tokens;
    if (need > f.context) {
        log_msg(HARKWELL_LOG_ERROR,
                "%s run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %lld). Shorten the audio (see harkwell_capabilities.max_audio_ms) or split it "
                "into segments.",
                family, prompt.n_audio, T - prompt.n_audio, f.context, static_cast<long long>(need));
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    const int32_t positions = cache_positions(need);
    // Capping at the context still leaves room for need, which was checked against it above: a
    // context of 1500 asks for 1500 positions instead of 2048.
    if (harkwell_status st = ready_cache(f, s, kv, std::min(positions, f.context)); st != HARKWELL_OK) return st;
    times.cache_ready = ggml_time_us();

    // The encoder may have taken a while: a stop asked meanwhile spares the prefill.
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    if (f.prefill_ctx_mib > 0)
        if (harkwell_status st = fresh_ctx(s, f.prefill_ctx_mib, f.texts.prefill_ctx, f.ctx_failed); st != HARKWELL_OK)
            return st;
    const bool dumping = debug::enabled();
    // The suffix is what remains after prefix and audio: 900 - 14 - 880 = 6. While dumping,
    // last_only is false.
    const PrefillGraph pg = f.prefill(s.compute_ctx, kv, T, prompt.n_audio, prompt.prefix_len,
                                      T - prompt.prefix_len - prompt.n_audio, !dumping);
    if (pg.graph == nullptr || pg.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, pg.graph)) {
        log_msg(HARKWELL_LOG_ERROR,
                "%s run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "harkwell_session_params.n_ctx or shorten the audio.",
                family, T);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // The inputs can be filled only once the graph is allocated. A prompt without placeholders
    // passes 0 floats, whatever audio_floats says.
    upload_prompt(pg.input_ids, pg.audio_in, pg.positions, pg.mask, prompt.ids.data(), T, prompt.audio,
                  prompt.n_audio > 0 ? prompt.audio_floats : 0);
    configure_sched_n_threads(s.sched, s.n_threads);
    times.prefill_start = ggml_time_us();
    const ggml_status ps = ggml_backend_sched_graph_compute(s.sched, pg.graph);
    times.prefill_end = ggml_time_us();
    if (ps != GGML_STATUS_SUCCESS) {
        if (f.texts.prefill_compute != nullptr)
            log_msg(HARKWELL_LOG_ERROR, f.texts.prefill_compute, static_cast<int>(ps));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The prompt now fills positions 0 to T - 1, so the first step writes at T.
    kv.head = kv.used = T;
    // Must run before the step context is made, while the prefill's tensors still exist.
    if (dumping && f.dump_prefill) f.dump_prefill(pg);
    std::vector<float> logits(static_cast<size_t>(f.vocab));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    const int32_t first = argmax(logits.data(), f.vocab);
    times.logits_end = times.steps_built = ggml_time_us();

    out.ids.assign(1, first);
    out.truncated = false;
    out.steps = 0;
    // An end token straight from the prefill needs no step graph at all.
    if (first != f.eos_id) {
        // This resets the context that holds the prefill graph, so pg must not be used from here
        // on; the logits were copied out above.
        if (harkwell_status st = fresh_ctx(s, f.step_ctx_mib, f.texts.step_ctx, f.ctx_failed); st != HARKWELL_OK)
            return st;
        // A reused cache may be larger than this run needs, so the step graph is bounded by
        // positions as well.
        const int max_n_kv = std::min(positions, kv.n_ctx);
        causal_lm::use_step_pool(kv, s.n_threads);  // workers that stay from one step to the next
        const StepGraph sg = f.step(s.compute_ctx, kv, max_n_kv);
        if (sg.graph == nullptr || sg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        if (!scratch::alloc_graph(s, sg.graph)) {
            log_msg(HARKWELL_LOG_ERROR,
                    "%s step: decode graph allocation failed — out of memory. Lower harkwell_session_params.n_ctx or "
                    "shorten the audio.",
                    family);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        times.steps_built = ggml_time_us();
        times.max_n_kv = max_n_kv;
        if (f.on_step_graph) f.on_step_graph(sg.graph);
        StepRunner runner(s.sched, sg, times.per_step ? &times.steps : nullptr);
        const StepFn step = [&](int32_t token, int32_t position, int j, int32_t & next) -> harkwell_status {
            // Polled before each step, so a stop request takes effect within one token.
            if (s.abort_now()) return HARKWELL_ERR_ABORTED;
            const harkwell_status st = runner(token, position, next);
            // Only a failed compute gets the family's text; other statuses are returned without a
            // message from here.
            if (st == HARKWELL_ERR_GGUF_LOAD && f.texts.step_compute != nullptr)
                log_msg(HARKWELL_LOG_ERROR, f.texts.step_compute, runner.compute_status());
            if (st != HARKWELL_OK) return st;
            // Advanced only after success: a token written at position 900 leaves 901 positions in
            // use.
            kv.head = kv.used = position + 1;
            if (dumping && j == 7 && f.gen8_stage != nullptr)
                debug::dump_tensor("dec.logits_raw.gen8", sg.logits, f.gen8_stage);
            return HARKWELL_OK;
        };
        // Positions left after the prompt: 2048 - 900 = 1148. The token cap is passed separately,
        // and here 256 would be reached first.
        const int budget = std::max(max_n_kv, T) - T;
        if (harkwell_status st = greedy_decode(first, T, f.eos_id, run_token_cap(s, f.max_new_tokens), budget, step, out);
            st != HARKWELL_OK)
            return st;
    }
    times.steps_end = ggml_time_us();
    if (out.truncated) {
        // Truncation is not an error: the status stays HARKWELL_OK and the flag is only ever
        // raised here, not cleared.
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "%s run: output truncated at %d tokens — decode reached the generation budget before end-of-stream; "
                "the transcript may be incomplete.",
                family, static_cast<int>(out.ids.size()));
    }
    // Only a final end token is removed, so a run that began with one returns empty ids and
    // HARKWELL_OK.
    if (!out.ids.empty() && out.ids.back() == f.eos_id) out.ids.pop_back();
    return HARKWELL_OK;
}

void dump_prefill(const PrefillGraph & g, const char * logits_stage, bool with_mid) {
    using debug::dump_if;
    dump_if(g.token_emb, "dec.token_emb");
    dump_if(g.with_audio, "dec.audio_injected");
    dump_if(g.first_block, "dec.block.0");
    if (with_mid) dump_if(g.mid_block, "dec.block.mid");
    // When one tensor serves as both middle and last block, it is dumped once, as the middle.
    // Without with_mid the last block is dumped regardless.
    if (!with_mid || g.last_block != g.mid_block) dump_if(g.last_block, "dec.block.last");
    dump_if(g.normed, "dec.out_before_head");
    dump_if(g.logits, logits_stage);
}

}  // namespace harkwell::audio_llm
