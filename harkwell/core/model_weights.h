#pragma once
// What a family's model owns for its weights, freed in the one safe order: promotion buffers, the weight
// buffer, the weight context, then the backends (reverse list order).
#include <functional>
#include <utility>
#include <vector>

#include "core/backend.h"
#include "harkwell.h"

struct gguf_context;
struct ggml_context;
struct ggml_backend_buffer;

namespace harkwell::core {

class ModelWeights {
public:
    ModelWeights() = default;
    ModelWeights(const ModelWeights &) = delete;
    ModelWeights & operator=(const ModelWeights &) = delete;
    ~ModelWeights();

    // Reopens the file with its tensor descriptions (no data): 0, or 4 when ggml cannot read it. The returned
    // gguf context is the caller's until finish_load().
    harkwell_status open(const char * path, gguf_context *& gguf);
    // After binding and init_backends: allocates every weight on the primary backend, streams the bytes from
    // the file and frees `gguf` whatever happens. 0, 4 or the stream's status.
    harkwell_status finish_load(const char * path, gguf_context *& gguf, const char * label);
    // The whole load: open, `bind` the family's tensors into ctx, the backends the caller asks for,
    // `before_bytes` (optional: work after the backends, before the bytes), then finish_load. On success
    // model.backend and backend_name name the primary backend. 0 or the first failing step's status.
    harkwell_status load(harkwell_model & model, const char * path, const harkwell_model_load_params * params,
                         const char * label, const std::function<harkwell_status()> & bind,
                         const std::function<harkwell_status()> & before_bytes = nullptr);
    // Keeps a context and buffer made later (for instance by a weight promotion) for the model's life.
    void keep(ggml_context * ctx, ggml_backend_buffer * buffer) { extras_.emplace_back(ctx, buffer); }

    BackendPlan plan;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer * buffer = nullptr;

private:
    std::vector<std::pair<ggml_context *, ggml_backend_buffer *>> extras_;
};

}  // namespace harkwell::core
