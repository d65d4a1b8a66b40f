#pragma once
// Audio projectors that stack consecutive encoder frames: each run of `stack` frames, laid end to end, is
// one input row of a two-matrix projector with a GELU (erf form) between the matrices and no biases.
#include "ggml.h"

namespace harkwell::frame_stack {

// x [d, T, B] (views are fine) -> [d * stack, T / stack, B]; the last T % stack frames are dropped.
// Null when stack < 1 or T < stack.
ggml_tensor * stack_frames(ggml_context * ctx, ggml_tensor * x, int stack);

// w2 · gelu_erf(w1 · stack_frames(x)): w1 [d * stack, H], w2 [H, H] -> [H, T / stack, B]. Null as above.
ggml_tensor * project(ggml_context * ctx, ggml_tensor * x, int stack, ggml_tensor * w1, ggml_tensor * w2);

}  // namespace harkwell::frame_stack
