// Session compute scratch.
#include "core/session_scratch.h"

#include <cstdarg>
#include <vector>

#include "core/backend.h"
#include "core/graph_util.h"
#include "core/log.h"
#include "core/model.h"
#include "core/out_of_memory.h"
#include "ggml-backend.h"

namespace harkwell::scratch {

// Runs ggml graphs in two parts that live for different lengths of time: a scheduler kept in the
// session once made, and a graph context freed and remade for each new graph. A caller readies the
// scheduler and the context, builds its graph in the context, allocates it and computes it.
// prepare_graph joins the middle steps for a context and scheduler passed in. Renewing a context
// ends the life of the graph built in it, so nothing from that graph may be used afterwards.
bool renew_compute_ctx(harkwell_session & s, size_t bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = graph::new_context(bytes);
    return s.compute_ctx != nullptr;
}

// After a failed build or allocation ctx still holds the new context, which the next call frees;
// after a failed creation it is null and the free is skipped.
harkwell_status prepare_graph(ggml_context *& ctx, ggml_backend_sched * sched, size_t bytes, const GraphTexts & texts,
                              const std::function<ggml_cgraph *(ggml_context *)> & build) {
    if (ctx != nullptr) ggml_free(ctx);
    ctx = graph::new_context(bytes);
    if (ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s", texts.ctx_failed);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_cgraph * graph = build(ctx);
    if (graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    // The scheduler still holds the previous graph's allocation, which must be dropped before it
    // takes another graph.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
        log_msg(HARKWELL_LOG_ERROR, "%s", texts.alloc_failed);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    return HARKWELL_OK;
}

harkwell_status compute_or_log(ggml_backend_sched * sched, ggml_cgraph * graph, const char * failed, ...) {
    if (ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS) return HARKWELL_OK;
    std::va_list args;
    va_start(args, failed);
    log_vmsg(HARKWELL_LOG_ERROR, failed, args);
    va_end(args);
    return HARKWELL_ERR_GGUF_LOAD;
}

// Order and length are kept, and null or non-CPU entries pass through: {GPU, CPU} becomes {GPU,
// s.cpu_backend}.
std::vector<ggml_backend *> session_backends(harkwell_session & s, const std::vector<ggml_backend *> & backends) {
    std::vector<ggml_backend *> list = backends;
    for (ggml_backend *& b : list) {
        ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
        if (dev == nullptr || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
        if (s.cpu_backend == nullptr) {
            s.cpu_backend = ggml_backend_dev_init(dev, nullptr);
            oom::watch_backend(s.cpu_backend);
        }
        // Giving up on the whole list keeps the model's shared CPU backend out of the session's
        // scheduler.
        if (s.cpu_backend == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "session: the CPU backend of the session could not be made");
            return {};
        }
        b = s.cpu_backend;
    }
    return list;
}

ggml_backend_sched * new_sched(harkwell_session & s, const std::vector<ggml_backend *> & backends, int graph_size) {
    std::vector<ggml_backend *> list = session_backends(s, backends);  // the scheduler copies the list
    if (list.empty()) return nullptr;
    return ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), static_cast<size_t>(graph_size),
                                  false, true);
}

bool ensure_sched(harkwell_session & s, const BackendPlan & plan, int graph_size) {
    // graph_size counts only when the scheduler is made; a later call with a larger one gets the
    // existing scheduler unchanged.
    if (s.sched != nullptr) return true;
    if (plan.backends.empty()) return false;
    s.sched = new_sched(s, plan.backends, graph_size);
    return s.sched != nullptr;
}

harkwell_status reset_ctx(harkwell_session & s, int mib) {
    // The cast comes before the shift because 2048 MiB is already 2^31 bytes, one more than a
    // 32-bit int holds.
    return renew_compute_ctx(s, static_cast<size_t>(mib) << 20) ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

harkwell_status sched_ready(harkwell_session & s, const BackendPlan & plan, int graph_size) {
    return ensure_sched(s, plan, graph_size) ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

bool alloc_graph(harkwell_session & s, ggml_cgraph * graph) {
    if (s.sched == nullptr || graph == nullptr) return false;
    ggml_backend_sched_reset(s.sched);
    return ggml_backend_sched_alloc_graph(s.sched, graph);
}

int compute(harkwell_session & s, ggml_cgraph * graph) {
    // Set before every compute, so a changed s.n_threads takes effect on the next run; s.sched
    // must already exist.
    configure_sched_n_threads(s.sched, s.n_threads);
    return static_cast<int>(ggml_backend_sched_graph_compute(s.sched, graph));
}

}  // namespace harkwell::scratch
