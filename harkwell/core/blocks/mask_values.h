#pragma once
// Additive attention-mask values. A hidden key gets a large finite negative instead of -inf, so that a row
// whose every key is hidden (a batch lane that takes no part) averages its values rather than turning NaN.
#include "ggml.h"

namespace harkwell::mask {

inline constexpr float kHidden = -65504.0f;  // the lowest finite F16 value

inline ggml_fp16_t hidden_f16() { return ggml_fp32_to_fp16(kHidden); }
inline ggml_fp16_t open_f16() { return ggml_fp32_to_fp16(0.0f); }

}  // namespace harkwell::mask
