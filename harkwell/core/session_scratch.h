#pragma once
// The per-run compute scratch of a session (its scheduler and no-allocation graph context), as the families
// that rebuild a graph per stage use it. The core releases both after every run.
#include <cstddef>
#include <functional>
#include <vector>

#include "core/model.h"
#include "harkwell.h"

struct ggml_backend;
struct ggml_cgraph;
struct ggml_context;
struct ggml_backend_sched;
struct harkwell_session;

namespace harkwell {
struct BackendPlan;
}

namespace harkwell::scratch {

// The model's backends as a scheduler of this session takes them: each CPU backend replaced by the session's
// own (made on first use), so two sessions of one model never share a work buffer or a thread count. Empty
// when the session's CPU backend cannot be made.
std::vector<ggml_backend *> session_backends(harkwell_session & session, const std::vector<ggml_backend *> & backends);

// A scheduler over session_backends (graph_size nodes, no parallel copies, operations offloaded): null when
// ggml cannot make it.
ggml_backend_sched * new_sched(harkwell_session & session, const std::vector<ggml_backend *> & backends,
                               int graph_size);

// Frees the session's compute context and makes a no-allocation one of `bytes`: false when ggml cannot.
bool renew_compute_ctx(harkwell_session & session, size_t bytes);

// The session's scheduler over the plan's backends, made on first use (graph_size nodes, no parallel copies,
// operations offloaded): false when ggml cannot make it.
bool ensure_sched(harkwell_session & session, const BackendPlan & plan, int graph_size = 16384);

// The two above as the families' statuses: 0, or 4 when ggml cannot.
harkwell_status reset_ctx(harkwell_session & session, int mib);
harkwell_status sched_ready(harkwell_session & session, const BackendPlan & plan, int graph_size = 16384);

// The lines a graph's preparation logs when its context or its allocation fails.
struct GraphTexts {
    const char * ctx_failed;
    const char * alloc_failed;
};

// A fresh no-allocation context of `bytes` in `ctx`, the graph `build` makes in it and that graph allocated on
// `sched`: 0; 7 after the text of the step that failed (logged as it is); 4 when build gives none.
harkwell_status prepare_graph(ggml_context *& ctx, ggml_backend_sched * sched, size_t bytes, const GraphTexts & texts,
                              const std::function<ggml_cgraph *(ggml_context *)> & build);

// prepare_graph on the session's context and scheduler; `out` the record build(ctx) returns, whose `graph` is
// the one allocated.
template <class Graph, class Build>
harkwell_status prepare_session_graph(harkwell_session & s, size_t bytes, const GraphTexts & texts, Graph & out,
                                      Build build) {
    return prepare_graph(s.compute_ctx, s.sched, bytes, texts, [&](ggml_context * ctx) {
        out = build(ctx);
        return out.graph;
    });
}

// Computes the graph on `sched`: 0, or 4 after the line `failed` (a printf format with its arguments).
harkwell_status compute_or_log(ggml_backend_sched * sched, ggml_cgraph * graph, const char * failed, ...)
    __attribute__((format(printf, 3, 4)));

// Resets the scheduler and allocates the graph on it: false when it does not fit.
bool alloc_graph(harkwell_session & session, ggml_cgraph * graph);

// Sets the scheduler's thread count from the session and computes: ggml's status.
int compute(harkwell_session & session, ggml_cgraph * graph);

}  // namespace harkwell::scratch
