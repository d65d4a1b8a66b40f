// Granite Speech batched run: features in parallel, encoder and projector per utterance, then one batched
// prefill and one batched greedy loop over all utterances; one run per utterance where batching cannot run.
#include <algorithm>

#include "core/audio_llm/audio_llm_batch.h"
#include "core/backend.h"
#include "core/batch.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

// Unqualified, the name would find this wrapper again, so the shared harkwell::run_serially is
// called with its namespace. The lambda gives it this model's single-utterance run() as the step
// to repeat.
harkwell_status run_serially(GraniteSession & s, const float * const * pcm, const int32_t * counts, int32_t n,
                             const harkwell_run_params * params) {
    return harkwell::run_serially(s, pcm, counts, n, [&](const float * p, int32_t c) {
        // The status is kept in a local so that scratch memory is released after a failed
        // utterance too, before the next one starts.
        const harkwell_status st = run(&s, p, c, params);
        s.release_scratch();
        return st;
    });
}

// One slot per utterance: front fills it, prepare reads it. T is the frame count and must be above
// 0 for front to report success.
struct Utterance {
    std::vector<float> features;
    int T = 0;
};

// Describes this model to the shared lockstep loop. The closures outlive this call, so what they
// capture matters: s and m are references to the caller's objects and may be taken with [&], while
// params, counts and the timings are local copies and are captured by value. The objects behind s,
// m, params and counts must live until the loop has ended.
audio_llm::LockstepFamily lockstep(GraniteSession & s, const GraniteModel & m, const harkwell_run_params * params,
                                   const int32_t * counts, int64_t frontend_us, int64_t encode_us) {
    const GraniteHParams & hp = m.hp;
    audio_llm::LockstepFamily f;
    f.texts = audio_llm::LockstepTexts::worded_for("granite");
    f.texts.kv_alloc = "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.";
    f.texts.prefill_ctx = "granite run_batch: prefill compute context allocation failed — out of memory.";
    f.texts.prefill_alloc = "granite run_batch: batched prefill graph allocation failed — out of memory.";
    f.texts.step_ctx = "granite run_batch: step compute context allocation failed — out of memory.";
    f.texts.step_alloc = "granite run_batch: batched step graph allocation failed — out of memory.";
    f.plan = &m.weights.plan;
    f.sched_nodes = 32768;
    f.hidden = static_cast<int32_t>(hp.dec.hidden_size);
    f.n_kv_heads = hp.dec.n_kv_heads;
    f.head_dim = hp.dec.head_dim;
    f.n_layers = hp.dec.n_layers;
    f.eos_id = hp.eos_id;
    f.context = audio_llm::context_cap(s, hp.dec);
    f.reserve = k_max_new_tokens;
    f.prefill_ctx_mib = 64;
    f.step_ctx_mib = 32;
    f.ctx_failed = HARKWELL_ERR_OUT_OF_MEMORY;
    f.alloc_failed = HARKWELL_ERR_OUT_OF_MEMORY;
    // cap is copied out of f.context because f is a local here; capturing f by reference would
    // dangle once the descriptor is returned. The length asked for is T plus the full
    // k_max_new_tokens, the same figure as f.reserve.
    f.cache_plan = [cap = f.context](int T, int) {
        return audio_llm::CachePlan{batched_lane_positions(T + k_max_new_tokens, cap), k_max_new_tokens};
    };
    f.prefill = [&](ggml_context * ctx, const causal_lm::KvCache & kv, int T, int A, int B) {
        return build_prefill_graph_batched(ctx, m, kv, T, A, B, s.dec_use_flash);
    };
    f.step = [&](ggml_context * ctx, const causal_lm::KvCache & kv, int n_kv, int B) {
        return build_step_graph_batched(ctx, m, kv, n_kv, B, s.dec_use_flash);
    };
    // b must be the utterance's index in the caller's arrays, since it selects the sample count
    // for the duration.
    f.finish = [&m, params, counts](int32_t b, const std::vector<int32_t> & tokens) {
        harkwell_session::ResultSet r;
        r.has_result = true;
        r.status = HARKWELL_OK;
        finalize_granite_result(&m, params, m.tok.decode(tokens.data(), static_cast<int>(tokens.size())),
                                static_cast<int64_t>(counts[b]) * 1000 / m.hp.sample_rate, r);
        return r;
    };
    // Times arrive in microseconds and are printed in milliseconds. The per-step figure falls back
    // to 0 when no step ran; 120000 us over 60 steps prints as 2.00ms/step.
    f.report = [frontend_us, encode_us](const audio_llm::LockstepStats & st) {
        if (!env::flag("HARKWELL_PERF_DEBUG")) return;
        log_msg(HARKWELL_LOG_DEBUG,
                "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                st.n, st.n_ctx, st.longest, st.T_max, std::max(st.A_max, 1), frontend_us / 1000.0, encode_us / 1000.0,
                st.n, st.prefill_us / 1000.0, st.step_us / 1000.0,
                st.steps > 0 ? st.step_us / 1000.0 / st.steps : 0.0);
    };
    return f;
}

}  // namespace

// Arguments are checked first, then the choice between serial and batched is made, so the prompt
// affixes and feature slots are built only for a batched run. A failure in the affixes or in
// prepare_items ends the call before any decoding.
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (n <= 0 || pcm == nullptr || counts == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const GraniteModel *>(session->model);
    // front dereferences m.mel without a further check, so a model lacking it has to be turned
    // away here.
    if (mp == nullptr || mp->backend == nullptr || mp->mel == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const GraniteModel & m = *mp;
    auto & s = static_cast<GraniteSession &>(*session);
    debug::init();
    if (!audio_llm::lockstep_wanted(s.dec_use_flash, n)) return run_serially(s, pcm, counts, n, params);

    std::vector<int> prefix, suffix;
    if (build_granite_affixes(&m, params, prefix, suffix) != HARKWELL_OK) return HARKWELL_ERR_INVALID_ARGUMENT;
    // Sized in full up front, so front calls running side by side each write their own element and
    // the vector never reallocates under them.
    std::vector<Utterance> u(static_cast<size_t>(n));
    const auto front = [&](int32_t i) {
        Utterance & x = u[static_cast<size_t>(i)];
        return compute_mel_encoder_input(*m.mel, pcm[i], counts[i], 1, x.features, x.T) == HARKWELL_OK && x.T > 0;
    };
    int64_t frontend_total = 0, enc_total = 0;
    // Goes through the session's single mel_buf, audio_embeds and n_audio_tokens, so calls must
    // not overlap. Each early return leaves item.active unset by this function.
    const auto prepare = [&](int32_t i, audio_llm::BatchItem & item) {
        Utterance & x = u[static_cast<size_t>(i)];
        s.mel_buf = x.features;
        if (encode_and_project(s, m, x.T, "granite encode_one", enc_total) != HARKWELL_OK) return;
        const int n_audio = s.n_audio_tokens;
        if (n_audio < 1) return;
        // Taken before the next utterance is encoded, because that one goes through the same
        // session fields.
        item.audio = s.audio_embeds;
        item.ids.assign(prefix.begin(), prefix.end());
        // Zeros hold the places of the audio embeddings. With 5 prefix ids, 30 audio tokens and 8
        // suffix ids the prompt has 43 ids, and place_audio(5, 30) marks positions 5 to 34.
        item.ids.insert(item.ids.end(), static_cast<size_t>(n_audio), 0);
        item.ids.insert(item.ids.end(), suffix.begin(), suffix.end());
        item.place_audio(static_cast<int>(prefix.size()), n_audio);
        item.active = true;
    };
    std::vector<audio_llm::BatchItem> items;
    if (harkwell_status st = audio_llm::prepare_items(s, pcm, counts, n, front, prepare, items, frontend_total);
        st != HARKWELL_OK)
        return st;
    // lockstep() copies both totals, so it can be called only now that prepare has run for the
    // utterances and the sums are complete.
    return audio_llm::run_lockstep(lockstep(s, m, params, counts, frontend_total, enc_total), s, items,
                                   frontend_total, enc_total);
}

}  // namespace harkwell::granite
