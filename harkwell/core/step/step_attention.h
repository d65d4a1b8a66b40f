#pragma once
// Attention of one query token over a K/V cache, for decode steps. ggml's fused kernel walks the cache one
// row at a time per query head with F16 accumulators, well below the memory's rate; this one reads each
// cache row once for all query heads that share it, in F32, and hands the rows out in pieces to the graph's
// threads.
#include <atomic>

#include "ggml.h"

namespace harkwell::step_attention {

// What the op keeps between its threads; it must outlive every graph that uses it.
struct State {
    std::atomic<int> next{0};     // the next piece of the rows to hand out
    std::atomic<int> done{0};     // pieces finished; the worker that finishes the last one merges
    std::atomic<int> left{0};     // workers out of pieces; the last one resets the three
    float scale = 1.0f;
    float rms_eps = 1e-6f;        // attend_new: the per-head norms
    float rope_base = 10000.0f;   // attend_new: NEOX rotation over the whole head
    const float * q_norm = nullptr;  // attend_new: the norms' weights (host memory), none when null
    const float * k_norm = nullptr;
};

// Back to the start of a compute, for a node whose work not every one of its nth workers came to (step_pool).
void restart(State & state);

// q [hd, 1, n_heads, B] F32 contiguous (B sequences, one token each); k, v [hd, n_keys, n_kv_heads, B] F16 or
// F32 with contiguous rows (cache views); mask F16 additive [n_keys, 1] (B = 1) or [n_keys, 1, 1, B], or null.
// True when attend() takes these.
bool fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * mask);

// softmax(scale * q k^T + mask) v per query head, query head i reading K/V head i / (n_heads / n_kv_heads):
// [hd, n_heads, 1, B], as ggml_flash_attn_ext gives it.
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     State & state);

// The new token as projected: q [hd, n_heads, 1, B], k, v [hd, n_kv_heads, 1, B] F32 contiguous; q_norm, k_norm
// [hd] F32 weights in host memory, or null; positions I32 [B]; kv_idx I64 [B], the cache row each sequence's
// token goes to.
struct NewToken {
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * q_norm = nullptr;
    ggml_tensor * k_norm = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;
};

// True when attend_new() takes these; k and v then view the cache from row 0.
bool fits_new(const NewToken & t, const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * mask);

// What ggml's per-head RMS norms (times q_norm / k_norm), NEOX rotations, cache row writes and attend() compute
// in six nodes, in one: each worker normalises and rotates the queries it needs and writes the new K/V row of
// a sequence before it reads that row.
ggml_tensor * attend_new(ggml_context * ctx, const NewToken & t, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                         State & state);

// The operands of either form in memory, for a node that runs the attention among other work of its own.
struct Operands {
    const ggml_tensor * k = nullptr;  // cache views and mask as attend() takes them
    const ggml_tensor * v = nullptr;
    const ggml_tensor * mask = nullptr;
    const float * q = nullptr;        // [hd, n_heads, n_seq]
    const float * new_k = nullptr;    // attend_new only: the new token as projected, [hd, n_kv_heads, n_seq] each
    const float * new_v = nullptr;
    const int32_t * positions = nullptr;
    const int64_t * kv_idx = nullptr;
    int hd = 0, n_heads = 0, n_seq = 0;
};

// Floats the output takes: the result [hd, n_heads, n_seq] first, then the workers' partial sums.
size_t output_floats(int64_t hd, int64_t n_heads, int64_t n_seq);

// What each of the nth workers calls. True for the worker that finished the last piece of the rows: the
// result is in out then, whichever workers have yet to return. State is ready for the next compute once all
// nth have returned.
bool compute(const Operands & o, State & state, int nth, float * out);

}  // namespace harkwell::step_attention
