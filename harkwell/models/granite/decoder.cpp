// Granite Speech decoder graphs: the shared audio-LLM stack with this decoder's four multipliers (input
// embedding scale, softmax scale, residual branch scale, logits divisor), its checks and names.
#include "core/audio_llm/audio_llm.h"
#include "core/harkwell_debug.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

// Builds the prefill and step graphs, single and batched, by handing the shared builders a view of
// this model's decoder together with these check settings. Every builder takes its view from
// decoder_view(), so prompt and generated tokens go through the same scaling. Only the single
// prefill does more, naming its audio tensors and marking layer outputs for the dump. The
// arguments of bad_sum are fixed by its conversions: family, prefix length, audio name, audio
// count, suffix length, prompt length.
constexpr audio_llm::GraphChecks k_checks{.family = "granite",
                                          .audio_name = "n_audio",
                                          .min_audio = 1,
                                          .bad_sum = "%s decoder: prefix(%d)+%s(%d)+suffix(%d) != T_prompt(%d)"};

}  // namespace

// The view holds pointers into the model's weights, so the model must outlive it. Two multipliers
// go into the block parameters because they act inside every layer; the other two act once, before
// the first block and after the last.
audio_llm::DecoderView GraniteModel::decoder_view() const {
    audio_llm::DecoderView v = view_of(hp.dec, w.token_embd, w.output_norm, w.output);
    v.params.attn_scale = hp.dec_attention_multiplier;
    v.params.residual_scale = hp.dec_residual_multiplier;
    v.input_scale = hp.dec_embedding_multiplier;
    v.logits_divisor = hp.dec_logits_scaling;
    return v;
}

audio_llm::PrefillGraph build_prefill_graph(ggml_context * ctx, const GraniteModel & m, const causal_lm::KvCache & kv,
                                            const audio_llm::PrefillSpec & spec) {
    audio_llm::PrefillGraph g = audio_llm::checked_prefill(ctx, k_checks, m.decoder_view(), kv, spec);
    // A refused spec gives no graph, and its tensors must not be named; the empty result passes
    // the failure on.
    if (g.graph == nullptr) return {};
    ggml_set_name(g.audio_in, "dec.audio_features");
    ggml_set_name(g.with_audio, "dec.audio_injected");
    // In a very short stack the middle layer is also the last. Clearing last_block keeps that
    // tensor from being marked twice, and the null test in the loop below then skips it.
    if (g.last_block == g.mid_block) g.last_block = nullptr;  // one role per layer
    for (ggml_tensor * t : {g.token_emb, g.with_audio, g.first_block, g.mid_block, g.last_block, g.normed})
        if (t != nullptr) debug::mark_tensor_for_dump(t);
    return g;
}

// n_kv must cover the cache positions filled so far, since the step reads its past from kv.
audio_llm::StepGraph build_step_graph(ggml_context * ctx, const GraniteModel & m, const causal_lm::KvCache & kv,
                                      int n_kv, bool flash) {
    return audio_llm::checked_step(ctx, k_checks, m.decoder_view(), kv, n_kv, flash);
}

audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const GraniteModel & m,
                                                           const causal_lm::KvCache & kv, int T, int n_audio_max,
                                                           int B, bool flash) {
    return audio_llm::checked_prefill_batched(ctx, k_checks, m.decoder_view(), kv,
                                              {.T = T, .audio_bound = n_audio_max, .B = B, .use_flash = flash});
}

audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const GraniteModel & m,
                                                     const causal_lm::KvCache & kv, int n_kv, int B, bool flash) {
    return audio_llm::checked_step_batched(ctx, k_checks, m.decoder_view(), kv, n_kv, B, flash);
}

}  // namespace harkwell::granite
