// FunASR-Nano decoder graphs: the shared audio-LLM stack with this family's checks and names.
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/funasr_nano/funasr_nano.h"

namespace harkwell::funasr_nano {

audio_llm::PrefillGraph build_prefill_graph(ggml_context * ctx, const FunAsrNanoModel & m,
                                            const causal_lm::KvCache & kv, int T_prompt, int N, int prefix_len,
                                            int suffix_len, bool use_flash, bool last_only) {
    if (N < 0 || T_prompt <= 0 || ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", T_prompt, N);
        return {};
    }
    if (prefix_len < 0 || suffix_len < 0 || prefix_len + N + suffix_len != T_prompt) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                prefix_len, N, suffix_len, T_prompt);
        return {};
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano decoder: kv_cache not initialized");
        return {};
    }
    if (kv.n_ctx < T_prompt) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, kv.n_ctx);
        return {};
    }
    audio_llm::PrefillSpec spec;
    spec.T = T_prompt;
    spec.N = N;
    spec.prefix_len = prefix_len;
    spec.suffix_len = suffix_len;
    spec.use_flash = use_flash;
    spec.last_only = last_only;
    audio_llm::PrefillGraph g = audio_llm::build_prefill(ctx, m.decoder_view(), kv, spec);
    if (g.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
        return {};
    }
    for (ggml_tensor * t : {g.token_emb, g.with_audio, g.first_block, g.last_block, g.normed, g.logits})
        if (t != nullptr) debug::mark_tensor_for_dump(t);
    return g;
}

audio_llm::StepGraph build_step_graph(ggml_context * ctx, const FunAsrNanoModel & m, const causal_lm::KvCache & kv,
                                      int max_n_kv, bool use_flash) {
    if (max_n_kv <= 0 || ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", max_n_kv);
        return {};
    }
    if (kv.k == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano step: kv_cache not initialized");
        return {};
    }
    if (kv.n_ctx < max_n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return {};
    }
    audio_llm::StepGraph g = audio_llm::build_step(ctx, m.decoder_view(), kv, max_n_kv, use_flash);
    if (g.graph == nullptr) log_msg(HARKWELL_LOG_ERROR, "funasr_nano step: ggml_new_graph_custom failed");
    return g;
}

audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const FunAsrNanoModel & m,
                                                           const causal_lm::KvCache & kv, int T, int max_audio_tokens,
                                                           int B, bool use_flash) {
    if (ctx == nullptr || T <= 0 || max_audio_tokens <= 0 || B <= 0 || !use_flash || kv.k == nullptr ||
        kv.n_seq != B || kv.n_ctx < T) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
        return {};
    }
    return audio_llm::build_prefill_batched(ctx, m.decoder_view(), kv, T, B, use_flash);
}

audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const FunAsrNanoModel & m,
                                                     const causal_lm::KvCache & kv, int max_n_kv, int B,
                                                     bool use_flash) {
    if (ctx == nullptr || max_n_kv <= 0 || B <= 0 || !use_flash || kv.k == nullptr || kv.n_seq != B ||
        kv.n_ctx < max_n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano step(batched): invalid arg");
        return {};
    }
    return audio_llm::build_step_batched(ctx, m.decoder_view(), kv, max_n_kv, B, use_flash);
}

}  // namespace harkwell::funasr_nano
