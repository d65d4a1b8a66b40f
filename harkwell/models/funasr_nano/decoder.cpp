// FunASR-Nano decoder graphs: the shared audio-LLM stack with this family's checks and names.
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/funasr_nano/funasr_nano.h"

namespace harkwell::funasr_nano {

namespace {
// Builds the decoder's prefill and step graphs, single and batched, by handing the family's
// checks, the model's decoder view and the KV cache to the shared audio_llm builders. The single
// prefill alone adds work of its own: it names the logits and marks its intermediate tensors for
// dumping.
constexpr audio_llm::GraphChecks k_checks{.family = "funasr_nano"};
}  // namespace

audio_llm::PrefillGraph build_prefill_graph(ggml_context * ctx, const FunAsrNanoModel & m,
                                            const causal_lm::KvCache & kv, const audio_llm::PrefillSpec & spec) {
    audio_llm::PrefillGraph g = audio_llm::checked_prefill(ctx, k_checks, m.decoder_view(), kv, spec);
    // Must come before the naming below: ggml_set_name writes into the tensor it is given, and a
    // failed build may have no logits. Callers see the failure as a null graph.
    if (g.graph == nullptr) return {};
    ggml_set_name(g.logits, "dec.logits_raw.prefill");
    // Some of these tensors can be null, so each is tested before it is marked.
    for (ggml_tensor * t : {g.token_emb, g.with_audio, g.first_block, g.last_block, g.normed, g.logits})
        if (t != nullptr) debug::mark_tensor_for_dump(t);
    return g;
}

audio_llm::StepGraph build_step_graph(ggml_context * ctx, const FunAsrNanoModel & m, const causal_lm::KvCache & kv,
                                      int max_n_kv, bool use_flash) {
    return audio_llm::checked_step(ctx, k_checks, m.decoder_view(), kv, max_n_kv, use_flash);
}

audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const FunAsrNanoModel & m,
                                                           const causal_lm::KvCache & kv, int T, int max_audio_tokens,
                                                           int B, bool use_flash) {
    // T, the audio bound and B are fixed when the graph is built, so a batch of another shape
    // needs another graph.
    const audio_llm::PrefillBatchedSpec spec{.T = T, .audio_bound = max_audio_tokens, .B = B, .use_flash = use_flash};
    return audio_llm::checked_prefill_batched(ctx, k_checks, m.decoder_view(), kv, spec);
}

audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const FunAsrNanoModel & m,
                                                     const causal_lm::KvCache & kv, int max_n_kv, int B,
                                                     bool use_flash) {
    return audio_llm::checked_step_batched(ctx, k_checks, m.decoder_view(), kv, max_n_kv, B, use_flash);
}

}  // namespace harkwell::funasr_nano
