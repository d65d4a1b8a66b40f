#pragma once
// Attention of a whole sequence of queries at once, for encoders on the CPU. ggml's fused kernel walks the keys
// one row at a time per query; this one takes a block of queries of one head at a time and runs its three
// products as packed sgemm calls on the block (scores, relative-position scores, weights times values), with the
// softmax in between while the block is in cache. It reads the heads straight from the projections' [H hd, T, B]
// rows and writes its output in the same layout, so no head permutes or copies surround it.
#include "ggml.h"

namespace harkwell::block_attention {

struct Inputs {
    ggml_tensor * q = nullptr;  // F32 [H hd, Tq, B], unit element stride (rows may be a view of a wider one)
    ggml_tensor * k = nullptr;  // F32 [H hd, Tkv, B], the same
    ggml_tensor * v = nullptr;
    int n_heads = 0;
    float scale = 1.0f;
    // Additive masks (F32 or F16), [Tkv, Tq or 1, 1, 1 or B]; either may be null.
    ggml_tensor * masks[2] = {nullptr, nullptr};
    // Relative positions: query i and key j also score (q_i + bias_v) . pos[:, j - i + pos_offset], the content
    // term using q_i + bias_u. pos F32 [H hd, P] (columns outside [0, P) are masked); biases F32 [hd, H] or null.
    ggml_tensor * pos = nullptr;
    ggml_tensor * bias_u = nullptr;
    ggml_tensor * bias_v = nullptr;
    int pos_offset = 0;
    // Both >= 0: query i sees keys i - left .. i + right only.
    int left = -1;
    int right = -1;
};

// True when attend() takes these. The caller checks that the graph runs on the CPU.
bool fits(const Inputs & in);

// softmax(scale (q k^T + position scores) + masks) v per head: [H hd, Tq, B], contiguous. A query that sees
// no key gets zeros.
ggml_tensor * attend(ggml_context * ctx, const Inputs & in);

}  // namespace harkwell::block_attention
