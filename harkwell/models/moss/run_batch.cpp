// Moss batched run: every utterance encoded, all prompts prefilled in one batched graph and decoded in lock
// step; or the single-utterance run once per utterance when the batched graphs cannot serve.
#include <algorithm>

#include "core/audio_llm/audio_llm_batch.h"
#include "core/backend.h"
#include "core/batch.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

// Bundles the Moss-specific parts that run_lockstep calls back. The closures refer to the session
// and the model and hold the params and counts pointers, so the result must not be used after any
// of these are gone.
audio_llm::LockstepFamily lockstep(MossSession & s, const MossModel & m, const harkwell_run_params * params,
                                   const int32_t * counts) {
    const MossHParams & hp = m.hp;
    audio_llm::LockstepFamily f;
    f.texts.kv_alloc = "moss run_batch: batched KV allocation failed";
    f.use_decoder(m.weights.plan, m.decoder_view(), hp.eos_id);
    f.context = audio_llm::context_cap(s, hp.dec);
    f.reserve = k_output_reserve;
    f.alloc_failed = HARKWELL_ERR_OUT_OF_MEMORY;
    // n_ctx is captured by value because f is a local that is returned. For T_max 1200 and A_max
    // 500, max_new is 1128 if the context allows it; the sum of 2328 rounds W up to 4096, which is
    // then limited to the context.
    f.cache_plan = [n_ctx = f.context](int T_max, int A_max) {
        const int max_new = std::min(generation_cap(A_max), n_ctx - T_max);
        int W = 1024;
        while (W < T_max + max_new) W *= 2;
        return audio_llm::CachePlan{std::min(W, n_ctx), max_new};
    };
    // Shorter prompts are padded with token 0; their padded rows are computed but never read.
    f.prefill = [&](ggml_context * ctx, const causal_lm::KvCache & kv, int T, int, int B) {
        return build_prefill_graph_batched(ctx, m, kv, T, B, s.dec_use_flash);
    };
    f.step = [&](ggml_context * ctx, const causal_lm::KvCache & kv, int n_kv, int B) {
        return build_step_graph_batched(ctx, m, kv, n_kv, B, s.dec_use_flash);
    };
    // b is used as an index into the caller's counts, so it has to be the utterance's place in the
    // original batch, skipped utterances included.
    f.finish = [&m, params, counts](int32_t b, const std::vector<int32_t> & tokens) {
        harkwell_session::ResultSet r;
        finalize_utterance(r, m, params, tokens, counts[b]);
        return r;
    };
    return f;
}

// Encodes the utterances one after another and leaves the shared decoding to run_lockstep. A
// failure is stored in that item's status and the loop moves on, so one bad utterance does not end
// the batch; an abort does.
harkwell_status run_batched(MossSession & s, const MossModel & m, const float * const * pcm, const int32_t * counts,
                            int32_t B, const harkwell_run_params * params) {
    std::vector<audio_llm::BatchItem> items(static_cast<size_t>(B));
    int64_t mel_us = 0, enc_us = 0;
    for (int32_t i = 0; i < B; ++i) {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        audio_llm::BatchItem & x = items[static_cast<size_t>(i)];
        // The item stays in the list as inactive, which keeps item numbers equal to the caller's
        // indices.
        if (pcm[i] == nullptr || counts[i] <= 0) continue;
        int32_t T_audio = 0;
        x.status = encode_one(s, m, pcm[i], counts[i], false, x.audio, T_audio, mel_us, enc_us);
        if (x.status != HARKWELL_OK) continue;
        build_prompt_tokens(m.hp, T_audio, x.ids, x.audio_rows);
        if (static_cast<int64_t>(x.audio_rows.size()) != T_audio) {
            x.status = HARKWELL_ERR_GGUF_LOAD;  // the span did not place every audio row
            continue;
        }
        // Set last, so an item becomes active only once its audio rows and prompt are complete and
        // match in number.
        x.active = true;
    }
    return audio_llm::run_lockstep(lockstep(s, m, params, counts), s, items, mel_us, enc_us);
}

// One utterance at a time; the session counts as truncated when any transcript was cut.
harkwell_status run_each(MossSession & s, const float * const * pcm, const int32_t * counts, int32_t B,
                         const harkwell_run_params * params) {
    bool any_truncated = false;
    const harkwell_status st = harkwell::run_serially(s, pcm, counts, B, [&](const float * p, int32_t c) {
        const harkwell_status r = run(&s, p, c, params);
        // run sets s.truncated anew for each utterance it completes, so the session flag alone
        // would show only the latest one. The local flag gathers them all.
        any_truncated = any_truncated || r == HARKWELL_ERR_OUTPUT_TRUNCATED;
        return r;
    });
    // Written after the loop to replace the value left by the last utterance. On any other status
    // the session flag stays as it was.
    if (st == HARKWELL_OK) s.truncated = any_truncated;
    return st;
}

}  // namespace

// Chooses between batched and serial decoding before any audio is encoded. Serial runs are used
// without flash attention in the decoder, for a single utterance, while dumping tensors, or when
// some prompt exceeds the prefill chunk.
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t B,
                          const harkwell_run_params * params) {
    if (B <= 0 || pcm == nullptr || counts == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto * mp = static_cast<const MossModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr || mp->frontend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const MossModel & m = *mp;
    auto & s = static_cast<MossSession &>(*session);
    debug::init();
    if (!s.dec_use_flash || B == 1 || debug::enabled()) return run_each(s, pcm, counts, B, params);

    // A prompt longer than the prefill chunk needs the chunked prefill of the single run.
    const int C = causal_lm::prefill_chunk_size();
    std::vector<int32_t> tokens, positions;
    for (int32_t i = 0; i < B; ++i) {
        if (pcm[i] == nullptr || counts[i] <= 0) continue;
        // The prompt length follows from the sample count alone, so this check needs no encoder
        // run. Both vectors are overwritten on each pass and serve only for the size.
        build_prompt_tokens(m.hp, audio_token_length(counts[i], m.hp), tokens, positions);
        // A single prompt above C moves the whole batch to serial runs, because the batched
        // prefill takes all prompts in one graph. A prompt of exactly C tokens can still be
        // batched.
        if (static_cast<int64_t>(tokens.size()) > C) {
            log_msg(HARKWELL_LOG_DEBUG,
                    "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                    "prefill can chunk",
                    i, tokens.size(), C);
            return run_each(s, pcm, counts, B, params);
        }
    }
    return run_batched(s, m, pcm, counts, B, params);
}

}  // namespace harkwell::moss
