/*
 * Loads a model file's weights into a backend buffer and owns the tensor contexts, buffers and
 * backends involved. Loading reads the metadata, lets the family bind its tensors, starts the
 * backends, and only then allocates memory and streams the data in. Whatever a failed load has
 * created, apart from the GGUF metadata, stays with the object until its destructor runs.
 */
#include "core/model_weights.h"

#include "core/log.h"
#include "core/model.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace harkwell::core {

// Buffers go before the backends they were allocated from, so the plan is released last.
ModelWeights::~ModelWeights() {
    for (auto & [c, b] : extras_) {
        safe_buffer_free(b);
        if (c != nullptr) ggml_free(c);
    }
    safe_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    plan.free_backends();
}

harkwell_status ModelWeights::open(const char * path, gguf_context *& gguf) {
    // With no_alloc, ctx receives tensor descriptions without memory for their data; finish_load
    // supplies that later.
    gguf = gguf_init_from_file(path, {.no_alloc = true, .ctx = &ctx});
    return gguf != nullptr ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

harkwell_status ModelWeights::load(harkwell_model & model, const char * path, const harkwell_model_load_params * params,
                                   const char * label, const std::function<harkwell_status()> & bind,
                                   const std::function<harkwell_status()> & before_bytes) {
    gguf_context * gguf = nullptr;
    if (open(path, gguf) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    harkwell_status s = bind();
    if (s == HARKWELL_OK)
        s = load_common::init_backends(params != nullptr ? params->backend : 0,
                                       params != nullptr ? params->device : nullptr, label, plan);
    // An optional last check: failing here, or in bind, costs no weight memory.
    if (s == HARKWELL_OK && before_bytes) s = before_bytes();
    if (s != HARKWELL_OK) {
        gguf_free(gguf);
        return s;
    }
    model.backend = plan.primary;
    model.backend_name = ggml_backend_name(model.backend);
    return finish_load(path, gguf, label);
}

// Frees the metadata and nulls the caller's pointer on success and failure alike, so load must not
// free it again.
harkwell_status ModelWeights::finish_load(const char * path, gguf_context *& gguf, const char * label) {
    harkwell_status status = HARKWELL_OK;
    buffer = plan.primary != nullptr ? ggml_backend_alloc_ctx_tensors(ctx, plan.primary) : nullptr;
    if (buffer == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", label);
        status = HARKWELL_ERR_GGUF_LOAD;
    } else {
        // The weights mark lets ggml's scheduler prefer the backend that holds an operation's
        // weights.
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        status = load_common::stream_tensor_data(path, gguf, ctx, label);
    }
    gguf_free(gguf);
    gguf = nullptr;
    return status;
}

}  // namespace harkwell::core
