#pragma once
// The lock-step batch of the audio-LLM families. The family turns each utterance into a prompt and the audio
// rows that replace its placeholders (front end, encoder and prompt stay with the family); run_lockstep then
// checks each prompt against the context, sizes and keeps the batched cache, prefills every prompt in one
// graph (padded to the longest, token 0 in the padding), decodes all utterances together through the shared
// step loop and appends one result per utterance. The family supplies its numbers, graphs, texts and
// messages through a LockstepFamily.
//
// Statuses: 0 (each utterance's own status is in its result: 18 for a transcript cut by the budget or the
// cache, 10 for a prompt the context cannot hold, the family's status for one it could not prepare); 8 when
// the batched cache cannot be made; the family's statuses when a compute context or a graph allocation
// fails; 4 when a graph cannot be built or computed; 13 on abort.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/audio_llm/audio_llm.h"
#include "core/audio_llm/audio_llm_model.h"
#include "core/audio_llm/audio_llm_run.h"
#include "core/blocks/causal_lm.h"
#include "core/model.h"
#include "harkwell.h"

namespace harkwell {
struct BackendPlan;
class Tokenizer;
}

namespace harkwell::audio_llm {

// One utterance as the family prepared it.
struct BatchItem {
    bool active = false;                                     // takes part in the prefill and the steps
    harkwell_status status = HARKWELL_ERR_INVALID_ARGUMENT;  // its result's status while not active
    std::vector<int32_t> ids;                                // the whole prompt, audio rows as placeholders
    std::vector<float> audio;                                // [hidden, audio_rows.size()]
    std::vector<int32_t> audio_rows;                         // the prompt row each audio row replaces

    int n_audio() const { return static_cast<int>(audio_rows.size()); }
    // audio_rows = first .. first + n - 1.
    void place_audio(int first, int n);
};

// Cache positions and the step budget for a batch whose longest prompt is T_max and whose longest audio
// span is A_max.
struct CachePlan {
    int32_t n_ctx = 0;
    int32_t max_new_tokens = 0;
};

struct LockstepStats {
    int32_t n = 0;         // utterances
    int32_t n_active = 0;  // utterances decoded
    int32_t n_ctx = 0;     // cache positions
    int32_t T_max = 0;     // longest prompt
    int32_t A_max = 0;     // longest audio span
    int32_t steps = 0;     // batched steps
    int32_t longest = 0;   // most tokens one utterance wrote (end token included)
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t prefill_us = 0;
    int64_t step_us = 0;
};

// Message texts, printf formats (empty: nothing logged); a format may leave trailing arguments unused.
struct LockstepTexts {
    std::string too_long;  // (%d utterance, %d audio rows, %d other prompt tokens, %d context, %d need)
    std::string kv_alloc;  // (%d cache positions, %d utterances)
    std::string prefill_ctx;
    std::string prefill_alloc;
    std::string step_ctx;
    std::string step_alloc;

    // too_long and kv_alloc as most families word them, naming `family` ("<family> run_batch: ...").
    static LockstepTexts worded_for(const std::string & family);
};

struct LockstepFamily {
    LockstepTexts texts{};
    // Model values.
    const BackendPlan * plan = nullptr;
    int sched_nodes = 16384;  // graph size of a scheduler made here
    int32_t hidden = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t n_layers = 0;
    int32_t eos_id = -1;
    // A prompt takes part when prompt + reserve <= context.
    int32_t context = 0;
    int32_t reserve = 0;
    size_t prefill_ctx_mib = 32;
    size_t step_ctx_mib = 16;
    harkwell_status ctx_failed = HARKWELL_ERR_GGUF_LOAD;    // a compute context cannot be made
    harkwell_status alloc_failed = HARKWELL_ERR_GGUF_LOAD;  // a graph does not fit
    bool decode_counts_prefill = false;                     // a result's decode time includes the prefill
    std::function<CachePlan(int T_max, int A_max)> cache_plan;
    // Graphs, built into the given no-alloc context; audio_bound >= 1.
    std::function<PrefillBatchedGraph(ggml_context *, const causal_lm::KvCache &, int T, int audio_bound, int B)>
        prefill;
    std::function<StepBatchedGraph(ggml_context *, const causal_lm::KvCache &, int max_n_kv, int B)> step;
    // The result of utterance b from its tokens (end token removed); status 0 and has_result set.
    std::function<harkwell_session::ResultSet(int32_t b, const std::vector<int32_t> & tokens)> finish;
    // Called when the batch is done, for the family's timing line (optional).
    std::function<void(const LockstepStats &)> report;

    // plan, the cache sizes and the end token of a family that binds its decoder as a DecoderView.
    void use_decoder(const BackendPlan & backends, const DecoderView & view, int32_t eos);
    // A prompt takes part when it leaves max_new_tokens of `context` free; the cache holds the smallest of
    // 1024, 2048, ... positions that fits the longest prompt and them, at most `context`.
    void keep_free(int32_t context, int32_t max_new_tokens);
    // finish: the tokens' text over the utterance's samples (counts[b] at sample_rate), without its special
    // tokens unless keep_special (the raw text keeps them); tok and counts must outlive the batch.
    void plain_text(const Tokenizer & tok, const int32_t * counts, int32_t sample_rate, bool keep_special = true);
    // prefill and step from the family's batched graph builders, with fused attention as `flash`; the model
    // must outlive the batch.
    template <class M>
    void use_graphs(const M & m, bool flash,
                    PrefillBatchedGraph (*prefill_graph)(ggml_context *, const M &, const causal_lm::KvCache &, int,
                                                         int, int, bool),
                    StepBatchedGraph (*step_graph)(ggml_context *, const M &, const causal_lm::KvCache &, int, int,
                                                   bool)) {
        prefill = [&m, flash, prefill_graph](ggml_context * ctx, const causal_lm::KvCache & kv, int T, int A, int B) {
            return prefill_graph(ctx, m, kv, T, A, B, flash);
        };
        step = [&m, flash, step_graph](ggml_context * ctx, const causal_lm::KvCache & kv, int n_kv, int B) {
            return step_graph(ctx, m, kv, n_kv, B, flash);
        };
    }
    // use_decoder, keep_free and use_graphs for a model whose decoder is m.decoder_view() on m.weights.plan
    // with end token m.hp.eos_id: max_new tokens kept free of the session's context_cap over m.hp.dec, and
    // the session's fused-attention switch.
    template <class M, class S, class Prefill, class Step>
    void use_model(const M & m, const S & s, int32_t max_new, Prefill prefill_graph, Step step_graph) {
        use_decoder(m.weights.plan, m.decoder_view(), m.hp.eos_id);
        keep_free(context_cap(s, m.hp.dec), max_new);
        use_graphs(m, s.dec_use_flash, prefill_graph, step_graph);
    }
};

// The settings of a family that takes every one as most do: texts worded_for(family), use_model, and
// plain_text over the utterances' samples at m.hp.sample_rate.
template <class M, class S, class Prefill, class Step>
LockstepFamily plain_lockstep(const std::string & family, const M & m, const S & s, const int32_t * counts,
                              int32_t max_new, Prefill prefill_graph, Step step_graph, bool keep_special = true) {
    LockstepFamily f;
    f.texts = LockstepTexts::worded_for(family);
    f.use_model(m, s, max_new, prefill_graph, step_graph);
    f.plain_text(m.tok, counts, m.hp.sample_rate, keep_special);
    return f;
}

// The items of a batch (n of them): the front ends in parallel (front(i) for each utterance with samples,
// true when it gave rows; the pass's time in frontend_us), then in order, for each utterance an abort check
// (13 with `aborted` set) and, for one whose front end gave rows, prepare(i, its item).
harkwell_status prepare_items(harkwell_session & s, const float * const * pcm, const int32_t * counts, int32_t n,
                              const std::function<bool(int32_t)> & front,
                              const std::function<void(int32_t, BatchItem &)> & prepare,
                              std::vector<BatchItem> & items, int64_t & frontend_us);

// After debug::init: the batch runs in lock step when fused attention is on, there is more than one
// utterance and no dumps are wanted.
bool lockstep_wanted(bool flash, int32_t n);

// A result of one text spanning the utterance (0 .. t1_ms), without timestamps: status 0.
harkwell_session::ResultSet text_result(std::string text, int64_t t1_ms);

// The batch in the session's batched cache (kept between batches with the shape it was made for).
// frontend_us and encode_us: the whole batch's, shared out over the decoded utterances with the decoding.
harkwell_status run_lockstep(const LockstepFamily & f, Session & s, std::vector<BatchItem> & items,
                             int64_t frontend_us, int64_t encode_us);

}  // namespace harkwell::audio_llm
