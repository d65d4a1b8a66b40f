// Qwen3-ASR decoder graphs: the shared audio-LLM stack with this family's checks and names.
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/qwen3_asr/qwen3_asr.h"

namespace harkwell::qwen3_asr {

namespace {
// Handed to the two unbatched builders, where the shared checked_ functions do the argument
// checks. The batched builders don't use it and spell out their own checks and messages.
constexpr audio_llm::GraphChecks k_checks{.family = "qwen3_asr", .audio_name = "T_enc", .min_audio = 1};
}  // namespace

// Builds the graph that runs a whole prompt, with the audio rows injected into the token
// embeddings. A refused request comes back as a default PrefillGraph, so callers must test graph
// for null before using any tensor in it.
audio_llm::PrefillGraph build_prefill_graph(ggml_context * ctx, const QwenAsrModel & m, const causal_lm::KvCache & kv,
                                            const audio_llm::PrefillSpec & spec) {
    audio_llm::PrefillGraph g = audio_llm::checked_prefill(ctx, k_checks, m.decoder_view(), kv, spec);
    // Must come before the naming: ggml_set_name writes into the tensor it is given, and a refused
    // graph has none to write to.
    if (g.graph == nullptr) return {};
    ggml_set_name(g.audio_in, "dec.enc_out");
    ggml_set_name(g.with_audio, "dec.audio_injected");
    // Stages the builder left null are skipped; those present are marked so a debug dump can show
    // them.
    for (ggml_tensor * t : {g.token_emb, g.with_audio, g.first_block, g.last_block, g.normed, g.logits})
        if (t != nullptr) debug::mark_tensor_for_dump(t);
    return g;
}

// The graph for decoding after the prompt; max_n_kv is the number of cache positions it may attend
// to. Its checks and failure reporting lie wholly in checked_step.
audio_llm::StepGraph build_step_graph(ggml_context * ctx, const QwenAsrModel & m, const causal_lm::KvCache & kv,
                                      int max_n_kv, bool use_flash) {
    return audio_llm::checked_step(ctx, k_checks, m.decoder_view(), kv, max_n_kv, use_flash);
}

// The same prefill for B prompts at once, T being the longest of them in tokens. The cache must be
// allocated for exactly B sequences and hold at least T positions. Each refusal logs its reason
// and returns a default graph before any tensor is created.
audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const QwenAsrModel & m,
                                                           const causal_lm::KvCache & kv, int T, int max_audio_rows,
                                                           int B, bool use_flash) {
    if (T <= 0 || ctx == nullptr || max_audio_rows <= 0 || B <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)",
                T, max_audio_rows, B);
        return {};
    }
    // An unallocated cache and one made for another batch size share this message; the step
    // builder below tells them apart.
    if (kv.k == nullptr || kv.n_seq != B) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return {};
    }
    if (!use_flash) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
        return {};
    }
    // Equality passes: T=256 fits n_ctx=256, while T=257 is refused.
    if (kv.n_ctx < T) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T, kv.n_ctx);
        return {};
    }
    audio_llm::PrefillBatchedGraph g = audio_llm::build_prefill_batched(ctx, m.decoder_view(), kv, T, B, use_flash);
    // The arguments have passed by now, so a null graph means the builder itself gave up. Return
    // before name_tensors sees it.
    if (g.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr prefill(batched): graph build failed (no room for the graph or a block refused)");
        return {};
    }
    audio_llm::name_tensors(g);
    return g;
}

// One decoding step for B sequences, with the same contract as the batched prefill: max_n_kv takes
// the place of T, and an empty graph means refusal.
audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const QwenAsrModel & m,
                                                     const causal_lm::KvCache & kv, int max_n_kv, int B,
                                                     bool use_flash) {
    if (B <= 0 || max_n_kv <= 0 || ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv, B);
        return {};
    }
    // Tested before n_seq, so that a cache that was never set up isn't reported as a batch
    // mismatch.
    if (kv.k == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
        return {};
    }
    if (kv.n_seq != B) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", kv.n_seq, B);
        return {};
    }
    // The graph views the first max_n_kv cache positions, so the limit may equal n_ctx but not
    // pass it.
    if (kv.n_ctx < max_n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", max_n_kv, kv.n_ctx);
        return {};
    }
    if (!use_flash) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
        return {};
    }
    audio_llm::StepBatchedGraph g = audio_llm::build_step_batched(ctx, m.decoder_view(), kv, max_n_kv, B, use_flash);
    if (g.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr step(batched): graph build failed (no room for the graph or a block refused)");
        return {};
    }
    audio_llm::name_tensors(g);
    return g;
}

}  // namespace harkwell::qwen3_asr
