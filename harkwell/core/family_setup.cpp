/*
 * Holds the parts of family set-up that need no template: fixed capabilities, a bound on the layer
 * counts and the decoder cache allocation. The two steps that can fail log the reason and return a
 * status, leaving clean-up to the caller.
 */
#include "core/family_setup.h"

#include "core/log.h"
#include "gguf.h"

namespace harkwell::family_setup {

void set_invariants(harkwell_model & m, const Invariants & inv) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = inv.timestamps;
    m.caps.translate = inv.translate;
    m.caps.lang_detect = inv.lang_detect;
    m.caps.streaming = inv.streaming;
    // Feature bits are merged, so bits set earlier survive, while the capability fields above are
    // overwritten.
    m.features |= inv.features;
    m.set_languages({});
}

harkwell_status check_layer_counts(const gguf_context * gguf, int32_t encoder_layers, int32_t decoder_layers,
                                   const char * family) {
    const int64_t n_tensors = gguf_get_n_tensors(gguf);
    // Each count is compared with the whole file separately: with 100 tensors, 100 layers pass and
    // 101 are refused.
    if (encoder_layers > n_tensors || decoder_layers > n_tensors) {
        log_msg(HARKWELL_LOG_ERROR, "%s: n_layers (encoder %d, decoder %d) exceeds the %lld tensors of the file",
                family, encoder_layers, decoder_layers, static_cast<long long>(n_tensors));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    return HARKWELL_OK;
}

harkwell_status alloc_decoder_kv(causal_lm::KvCache & kv, ggml_backend_t backend, int n_ctx, int n_kv_heads,
                                 int head_dim, int n_layers, int32_t kv_type, const char * who, bool advise) {
    // kv_init reports failure as false, and the message repeats the dimensions because their
    // product drives the size of the cache.
    if (causal_lm::kv_init(kv, backend, n_ctx, n_kv_heads, head_dim, n_layers, kv_element(kv_type))) return HARKWELL_OK;
    log_msg(HARKWELL_LOG_ERROR,
            "%s: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory.%s", who,
            n_ctx, n_kv_heads, head_dim, n_layers,
            advise ? " Lower harkwell_session_params.n_ctx or shorten the audio." : "");
    return HARKWELL_ERR_OUT_OF_MEMORY;
}

}  // namespace harkwell::family_setup
