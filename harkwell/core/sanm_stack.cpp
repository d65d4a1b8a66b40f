// SANM block binding and the residual stack.
#include "core/sanm_stack.h"

#include "core/harkwell_debug.h"
#include "core/weights.h"

namespace harkwell::sanm {

// On failure the view is only partly filled: the tensor that failed and those after it are null,
// so the block must not be used.
harkwell_status bind_block(ggml_context * ctx, const std::string & p, int64_t d_in, int64_t d_model, int64_t d_ff,
                           int64_t kernel_size, const char * label, SanmBlockView & b) {
    static const std::vector<ggml_type> kF32{GGML_TYPE_F32};
    static const std::vector<ggml_type> kTaps{GGML_TYPE_F32, GGML_TYPE_F16};
    const auto & M = core::matrix_types();
    bool ok = true;
    // Stops at the first failure: its message is the one that names the fault.
    auto bind = [&](const char * suffix, const std::vector<ggml_type> & types, const std::vector<int64_t> & ne) {
        // Later calls return null without a lookup, which keeps them from logging further errors.
        if (!ok) return static_cast<ggml_tensor *>(nullptr);
        ggml_tensor * t = weights::find_tensor(ctx, (p + suffix).c_str(), types, ne, label);
        ok = t != nullptr;
        return t;
    };
    b.norm_attn_w = bind(".norm_attn.weight", kF32, {d_in});
    b.norm_attn_b = bind(".norm_attn.bias", kF32, {d_in});
    // One matrix yields query, key and value together, hence three times the model width: d_in 80
    // and d_model 32 give [80, 96]. The input width matters only up to here; later tensors use
    // d_model.
    b.qkv_w = bind(".attn.qkv.weight", M, {d_in, 3 * d_model});
    b.qkv_b = bind(".attn.qkv.bias", kF32, {3 * d_model});
    b.out_w = bind(".attn.out.weight", M, {d_model, d_model});
    b.out_b = bind(".attn.out.bias", kF32, {d_model});
    b.fsmn_w = bind(".attn.fsmn.weight", kTaps, {kernel_size, 1, d_model});
    b.norm_ffn_w = bind(".norm_ffn.weight", kF32, {d_model});
    b.norm_ffn_b = bind(".norm_ffn.bias", kF32, {d_model});
    b.fc1_w = bind(".ffn.fc1.weight", M, {d_model, d_ff});
    b.fc1_b = bind(".ffn.fc1.bias", kF32, {d_ff});
    b.fc2_w = bind(".ffn.fc2.weight", M, {d_ff, d_model});
    b.fc2_b = bind(".ffn.fc2.bias", kF32, {d_model});
    return ok ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// Each block's output is the next one's input, so the blocks must be in layer order and their
// widths must chain.
ggml_tensor * residual_stack(ggml_context * ctx, ggml_tensor * x, std::span<const SanmBlockView> blocks,
                             const SanmBlockParams & params, const StackNames & names) {
    const int m = static_cast<int>(blocks.size());
    for (int i = 0; i < m; ++i) {
        x = sanm_block_residual(ctx, x, blocks[static_cast<size_t>(i)], params);
        // With 5 blocks this picks 0, 2 and 4. With 2 blocks the middle and the last are both
        // block 1, and with one block all three are block 0.
        if (i == 0 || i == m / 2 || i == m - 1) {
            ggml_format_name(x, names.format, i);
            debug::mark_tensor_for_dump(x);
        }
        // Separate tests rather than an else chain, because one block can fill several slots. A
        // null slot is skipped, though its tensor is still named and marked.
        if (i == 0 && names.first != nullptr) *names.first = x;
        if (i == m / 2 && names.mid != nullptr) *names.mid = x;
        if (i == m - 1 && names.last != nullptr) *names.last = x;
    }
    return x;
}

}  // namespace harkwell::sanm
