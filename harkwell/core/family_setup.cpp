#include "core/family_setup.h"

#include "core/log.h"

namespace harkwell::family_setup {

harkwell_status alloc_decoder_kv(causal_lm::KvCache & kv, ggml_backend_t backend, int n_ctx, int n_kv_heads,
                                 int head_dim, int n_layers, int32_t kv_type, const char * who, bool advise) {
    if (causal_lm::kv_init(kv, backend, n_ctx, n_kv_heads, head_dim, n_layers, kv_element(kv_type))) return HARKWELL_OK;
    log_msg(HARKWELL_LOG_ERROR,
            "%s: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory.%s", who,
            n_ctx, n_kv_heads, head_dim, n_layers,
            advise ? " Lower harkwell_session_params.n_ctx or shorten the audio." : "");
    return HARKWELL_ERR_OUT_OF_MEMORY;
}

}  // namespace harkwell::family_setup
