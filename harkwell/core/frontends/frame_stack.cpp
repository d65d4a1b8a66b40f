// Frame stacking and the two-matrix projector.
#include "core/frontends/frame_stack.h"

#include "core/graph_util.h"

namespace harkwell::frame_stack {

ggml_tensor * stack_frames(ggml_context * ctx, ggml_tensor * x, int stack) {
    if (ctx == nullptr || x == nullptr || stack < 1 || x->ne[1] < stack) return nullptr;
    const int64_t d = x->ne[0], B = x->ne[2], n = x->ne[1] / stack;
    ggml_tensor * kept = x;
    if (n * stack != x->ne[1]) kept = ggml_view_3d(ctx, x, d, n * stack, B, x->nb[1], x->nb[2], 0);  // [d, n*stack, B]
    return ggml_reshape_3d(ctx, graph::contiguous(ctx, kept), d * stack, n, B);
}

ggml_tensor * project(ggml_context * ctx, ggml_tensor * x, int stack, ggml_tensor * w1, ggml_tensor * w2) {
    ggml_tensor * y = stack_frames(ctx, x, stack);  // [d * stack, n, B]
    if (y == nullptr || w1 == nullptr || w2 == nullptr) return nullptr;
    y = ggml_gelu_erf(ctx, graph::linear(ctx, w1, y));  // [H, n, B]
    return graph::linear(ctx, w2, y);
}

}  // namespace harkwell::frame_stack
