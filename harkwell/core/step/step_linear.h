#pragma once
// The products of a one-token decode step as few graph nodes. Every node of a graph ends at a barrier of its
// workers, and with workers that sleep while they wait, waking them costs about as much as a step's small
// node: ggml runs a decoder layer's step as some twenty of them (norms, products and their conversions of the
// input, biases, residual adds, the gated unit). Here each worker normalises and converts the input itself and
// finishes its own output rows (bias, residual or gate), so a layer takes five nodes: q/k/v, attention, out
// with its residual, the gated unit, down with its residual. Products use the CPU backend's own row kernels,
// as ggml does for a single column, and give the same values.
#include <atomic>

#include "ggml.h"

namespace harkwell::step_pool {
class Pool;
}

namespace harkwell::step_linear {

enum class After { Nothing, Residual, SwiGlu };

struct Spec {
    ggml_tensor * x = nullptr;           // F32, one contiguous column of n values
    ggml_tensor * norm = nullptr;        // F32 [n]: the product takes x / rms(x) * norm, or x when null
    ggml_tensor * norm_scale = nullptr;  // F32 [n]: a second factor after norm (After::SwiGlu only), or none
    float rms_eps = 1e-6f;
    ggml_tensor * w[3] = {};             // [n, rows_i] in host memory; outputs one after another
    ggml_tensor * b[3] = {};             // F32 [rows_i] added to each product, or none
    After after = After::Nothing;
    ggml_tensor * residual = nullptr;    // After::Residual: F32 with one value per output row
    float residual_scale = 1.0f;         // out = residual + scale * (W x + b)
};

// True when apply() takes s. After::SwiGlu takes one weight of 2m rows, gate rows first, and no bias. x (and
// a residual) may still be null, to check a node before the nodes that make its input: they are then taken
// to be F32 columns of the weights' sizes.
bool fits(const Spec & s);

// What one node keeps between its workers and computes: one per node, outliving every graph that uses it.
struct State {
    std::atomic<int64_t> next{0};  // the next chunk of rows to hand out
    std::atomic<int64_t> done{0};  // chunks finished
    std::atomic<int> finished{0};  // workers out of chunks; the last one resets the three
    After after = After::Nothing;  // the rest is set by apply()
    float rms_eps = 0.0f;
    float residual_scale = 1.0f;
    // Set before apply() to hand the node's work to these workers (the node itself then one task); none by default.
    step_pool::Pool * pool = nullptr;
};

// Back to the start of a compute, for a node whose work not every one of its nth workers came to (step_pool).
void restart(State & state);

// F32 [rows] (After::SwiGlu: [m], silu(gate x) * (up x)).
ggml_tensor * apply(ggml_context * ctx, const Spec & s, State & state);

// The output length of s: its weights' rows (After::SwiGlu: half of them).
int64_t output_rows(const Spec & s);
// Sets state for s, as apply() does; for callers that run compute() inside a node of their own.
void prepare(const Spec & s, State & state);

// One product's operands in memory, for a node that runs several products between barriers of its own.
struct Operands {
    const float * x = nullptr;     // n values
    int64_t n = 0;
    const float * norm = nullptr;
    const float * aux = nullptr;   // the residual (After::Residual) or norm_scale (After::SwiGlu)
    const ggml_tensor * w[3] = {};
    const float * b[3] = {};
    float * out = nullptr;         // units values
    int64_t units = 0;
};

// What every one of the nth workers calls for one product; state as prepare() left it. True for the worker
// that finished the last rows: they are all done then, whichever workers have yet to return (a worker that was
// preempted holds up only the rows it took). State is ready for the next compute once all nth have returned.
bool compute(const Operands & o, State & state, int nth);

}  // namespace harkwell::step_linear
