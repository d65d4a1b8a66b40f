#pragma once
// A depthwise convolution over time on frames as the matrix products leave them ([C, T, B], channels
// contiguous), with what encoders put around it in the same pass: a GLU and a frame mask before it; a bias, a
// per-channel affine (a folded batch norm), SiLU and a residual of its input after. ggml's depthwise kernels
// want time contiguous, so each block transposed its frames there and back around several element-wise nodes.
// CPU only: the caller checks that the graph runs there.
#include "ggml.h"

namespace harkwell::time_conv {

struct Inputs {
    ggml_tensor * x = nullptr;       // F32 [C, T, B], or [2C, T, B] with glu; rows may be a view of wider ones
    bool glu = false;                // the input is x[:C] * sigmoid(x[C:])
    ggml_tensor * mask = nullptr;    // F32, T B contiguous values (1 real, 0 padded) multiplying input frames
    ggml_tensor * kernel = nullptr;  // F32 or F16 [K, 1, C] contiguous (as bias, scale and shift)
    int left = 0;                    // zero frames before the input; output T + left + right - K + 1 frames
    int right = 0;
    ggml_tensor * bias = nullptr;    // [C] each, or null
    ggml_tensor * scale = nullptr;
    ggml_tensor * shift = nullptr;
    bool silu = false;
    bool add_input = false;          // + the input frame of the same index (before the mask): needs T' = T
};

bool fits(const Inputs & in);

// [C, T', B], contiguous.
ggml_tensor * apply(ggml_context * ctx, const Inputs & in);

}  // namespace harkwell::time_conv
