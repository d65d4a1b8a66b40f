#pragma once
// What the SANM-encoder families share beyond the single block: binding one block's thirteen tensors by
// their GGUF names, and a stack of residual blocks whose first, middle and last outputs carry their layer
// index in their names (so tensor dumps line up with the reference's layers).
#include <cstdint>
#include <span>
#include <string>

#include "core/sanm.h"
#include "harkwell.h"

namespace harkwell::sanm {

// Binds "<prefix>.norm_attn.weight" ... "<prefix>.ffn.fc2.bias" in SanmBlockView order: matrices of any
// matrix type, the FSMN taps F32 or F16 [K, 1, d_model], norms and biases F32. 0, or 4 at the first missing
// or mismatching tensor (logged by find_tensor with `label`).
harkwell_status bind_block(ggml_context * ctx, const std::string & prefix, int64_t d_in, int64_t d_model, int64_t d_ff,
                           int64_t kernel_size, const char * label, SanmBlockView & out);

struct StackNames {
    const char * format;   // "enc.encoders.%d.out"
    ggml_tensor ** first;  // output of block 0
    ggml_tensor ** mid;    // of block m / 2
    ggml_tensor ** last;   // of block m - 1
};

// sanm_block_residual over every block in order; the three named outputs are marked for dumping. With no
// blocks x comes back unchanged and the three slots are left as they were.
ggml_tensor * residual_stack(ggml_context * ctx, ggml_tensor * x, std::span<const SanmBlockView> blocks,
                             const SanmBlockParams & params, const StackNames & names);

}  // namespace harkwell::sanm
