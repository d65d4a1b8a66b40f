#pragma once
// Small graph helpers shared by the block builders.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/out_of_memory.h"
#include "ggml.h"

namespace harkwell::graph {

// A graph input [ne0] (ne1 = 0) or [ne0, ne1], named unless name is null.
ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, const char * name);
// A graph input [ne0, ne1, ne2, ne3], named unless name is null.
ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                    const char * name);

// F32 accumulation for a product with an F16 weight.
inline void accumulate_f32(ggml_tensor * product) { ggml_prec_set_acc(product, GGML_PREC_F32); }

// W x as ggml_mul_mat computes it. A weight in host memory times at least 32 contiguous F32 columns runs as one
// single-threaded OpenBLAS sgemm per graph thread over its share of the rows and columns instead: ggml's own F32
// product does not pack its operands and reaches a fraction of the machine's rate, and its quantized and F16
// products multiply one row by one column at a time. An F16, BF16 or quantized weight is converted to F32 band by
// band as it is multiplied (ggml converts the columns to the weight's type instead, so the values differ by that
// rounding: these are the closer to the F32 product). F32 weights give ggml's values up to the order of F32
// additions. OpenBLAS is held to one thread so that the graph's n_threads stay the only workers.
ggml_tensor * product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

// True when weight w (or what it views) is in host memory: the graph that reads it runs on the CPU.
bool on_host(const ggml_tensor * w);

// A custom node's own settings ride in its parameters after ggml's custom-op record (no pointer to keep alive).
constexpr size_t kCustomSettingsAt = 32;
template <class T> void set_custom_settings(ggml_tensor * node, const T & settings) {
    static_assert(std::is_trivially_copyable_v<T> && kCustomSettingsAt + sizeof(T) <= GGML_MAX_OP_PARAMS);
    std::memcpy(reinterpret_cast<char *>(node->op_params) + kCustomSettingsAt, &settings, sizeof settings);
}
template <class T> T custom_settings(const ggml_tensor * node) {
    T settings;
    std::memcpy(&settings, reinterpret_cast<const char *>(node->op_params) + kCustomSettingsAt, sizeof settings);
    return settings;
}

// Runs task(i) once for each i in [0, count), each taken by whichever of the node's threads asks next, so that a
// preempted thread holds up only the task it is in rather than a fixed share of the node. Every thread of a
// custom node calls it once per compute (ggml calls custom nodes on all its threads); the last one out resets
// the node's counters, which ride in its parameters between ggml's custom-op record and the node's settings,
// and the barrier after the node publishes the reset. A task that throws (its scratch, its OpenBLAS slot) leaves
// its part of the output unmade and the call's result lost (core/out_of_memory.h); the others go on.
constexpr size_t kCustomTasksAt = 24;
struct CustomOpRecordShape { void (*fun)(); int n_tasks; void * userdata; };  // ggml's, as it lays it out
static_assert(sizeof(CustomOpRecordShape) <= kCustomTasksAt);
template <class F> void shared_tasks(ggml_tensor * node, int nth, int64_t count, F && task) {
    static_assert(kCustomTasksAt + 2 * sizeof(int32_t) <= kCustomSettingsAt);
    auto * counters = reinterpret_cast<int32_t *>(reinterpret_cast<char *>(node->op_params) + kCustomTasksAt);
    std::atomic_ref<int32_t> next(counters[0]), out(counters[1]);
    for (int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < count; i = next.fetch_add(1, std::memory_order_relaxed)) {
        try {
            task(i);
        } catch (...) {
            oom::lost();
        }
    }
    if (out.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        next.store(0, std::memory_order_relaxed);
        out.store(0, std::memory_order_relaxed);
    }
}

enum class Act : int32_t { none, relu, silu, gelu_erf };

// act(y) as its own ggml node; Act::none gives y.
ggml_tensor * activate(ggml_context * ctx, ggml_tensor * y, Act act);

// act(W x (+ b)). An F16 weight accumulates in F32 when raise_prec is set. On the sgemm path of product() the
// bias and activation are applied by the product's own threads to the columns they just wrote, in one node.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b = nullptr,
                     bool raise_prec = true, Act act = Act::none);

// Layer norm of x's rows, times w (plus b). Over many rows on the CPU one node, its rows handed out as tasks;
// otherwise ggml's norm, mul and add.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps);

// The natural log of x's values (F32). ggml's log node runs on one of the graph's threads; on the CPU (`host`) over
// many rows this is a node whose rows all its threads share, the same values.
ggml_tensor * natural_log(ggml_context * ctx, ggml_tensor * x, bool host);

// y + r, or y when r is null.
inline ggml_tensor * plus(ggml_context * ctx, ggml_tensor * y, ggml_tensor * r) { return r != nullptr ? ggml_add(ctx, r, y) : y; }

// [W0 x + b0; W1 x + b1; W2 x + b2], the three products' rows stacked ([sum of rows, N...]), as one node on the
// sgemm path (one pass over x's columns, one barrier); null when a weight does not take that path.
ggml_tensor * linear_stack(ggml_context * ctx, ggml_tensor * x, const std::array<ggml_tensor *, 3> & w,
                           const std::array<ggml_tensor *, 3> & b);

// Part i of rows cut in parts of `width` values ([width, T, B], a view: rows keep the whole row's stride).
inline ggml_tensor * row_part(ggml_context * ctx, ggml_tensor * t, int64_t width, int64_t i) {
    return ggml_view_3d(ctx, t, width, t->ne[1], t->ne[2], t->nb[1], t->nb[2], static_cast<size_t>(i * width) * ggml_element_size(t));
}

// r + scale act(W x (+ b)): a residual branch closed in the product's node on the sgemm path (r F32, the
// product's shape), a scale and an add node otherwise. A null r gives linear(w, x, b) times scale.
ggml_tensor * linear_residual(ggml_context * ctx, ggml_tensor * r, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b,
                              float scale = 1.0f, Act act = Act::none);

// n weights (a multiple of 256) of Q6_K blocks as floats, bit for bit ggml's own conversion of them.
void q6_k_to_f32(const void * blocks, float * y, int64_t n);

// act(conv(x) + b), a 2-D convolution of kernel [KW, KH, IC, OC] (F32 or F16) with stride and zero padding the
// same in both directions over x F32 [W, H, IC, N]: [OW, OH, OC, N]. On the CPU, tile by tile of output positions
// through OpenBLAS's sgemm over the tile's unfolded input in F32 (ggml unfolds all of it at once, in F16 for an
// F16 kernel). b F32 [OC] or null. Fits: the kernel in host memory, both contiguous, channels matching.
bool conv_2d_fits(const ggml_tensor * kernel, const ggml_tensor * x, const ggml_tensor * b);
ggml_tensor * conv_2d(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride, int pad, ggml_tensor * b,
                      Act act);

// t in F32 (a cast node unless it is already); null stays null.
inline ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t == nullptr || t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Reshapes need contiguous data; views and permutes are copied first.
inline ggml_tensor * contiguous(ggml_context * ctx, ggml_tensor * x) {
    return ggml_is_contiguous(x) ? x : ggml_cont(ctx, x);
}

// A fresh F32 tensor filled with a constant (padding frames, -inf columns).
inline ggml_tensor * filled(ggml_context * ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3), value);
}

// A ggml context of `bytes`, or null when its buffer cannot be had.
ggml_context * new_context(size_t bytes, bool no_alloc = true);

// Nodes for a graph of `blocks` blocks of about `per_block` nodes each plus two blocks' worth around them, at
// least 8192 and at most INT32_MAX / 2: a deep file gets a graph that holds it instead of a ggml abort.
int stack_graph_nodes(int64_t blocks, int64_t per_block);
// A no-alloc context's size for `nodes` tensors and their graph, at least `floor` bytes.
size_t graph_ctx_bytes(int nodes, size_t floor);
// ggml_new_graph_custom, or null when the context has no room for it (ggml itself would abort).
ggml_cgraph * new_graph(ggml_context * ctx, int max_nodes);
// The same, logging `failure` as it is (unless null) when there is no graph.
ggml_cgraph * new_graph(ggml_context * ctx, int max_nodes, const char * failure);

// t, named and kept for the debug dump.
ggml_tensor * marked(ggml_tensor * t, const char * name);
// The last row of x [width, n], contiguous: [width, 1].
ggml_tensor * last_row(ggml_context * ctx, ggml_tensor * x);

}  // namespace harkwell::graph
