#pragma once
// Greedy lock-step decoding of a batch of utterances through an encoder-decoder's batched step graph.
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "harkwell.h"

struct harkwell_session;

namespace harkwell {

// An input of the step graph that the loop itself does not compute (a cross-attention mask, say), with
// the bytes it must hold. The allocator may reuse an input's memory once its last reader has run, so an
// input uploaded once after allocation is stale by the next compute: the loop uploads these every step.
struct EncDecStepInput {
    ggml_tensor * tensor = nullptr;
    std::vector<uint8_t> bytes;  // exactly ggml_nbytes(tensor)
};

// Tensors of the current step graph, filled by the family's build callback.
struct EncDecStepIO {
    ggml_tensor * tokens = nullptr;     // I32 [B]
    ggml_tensor * positions = nullptr;  // I32 [B], the same step for all
    ggml_tensor * kv_idx = nullptr;     // I64 [B]
    ggml_tensor * mask = nullptr;       // F16 [n_kv * B], one row per utterance
    ggml_tensor * argmax = nullptr;     // I32 [B], output
    ggml_cgraph * graph = nullptr;      // allocated on the scheduler by the callback
    std::vector<EncDecStepInput> extra; // cleared before every build; the callback lists its own
};

// Builds and allocates the step graph for n_kv self-attention positions; false = failure.
using EncDecBuildStep = std::function<bool(int n_kv, EncDecStepIO & io)>;

// Forces prompt[0..n_prompt) through every utterance, then decodes greedily until all produced eos_id,
// max_tokens tokens each (eos not counted, not appended) or max_positions steps. The graph width starts at
// n_kv_initial and doubles (capped at max_positions) when a step reaches it.
// Before every compute the loop uploads tokens, positions, kv_idx, mask and every io.extra input.
// 0 ok, 4 first build, an extra input of the wrong size or a compute failed, 7 a wider rebuild failed,
// 13 aborted. n_steps and truncated
// (1 = active and never produced eos_id) are written only on success.
harkwell_status run_batched_encdec_step_loop(harkwell_session * session, ggml_backend_sched_t sched,
                                             const EncDecBuildStep & build_step, const std::vector<int32_t> & prompt,
                                             int n_prompt, int n_kv_initial, int max_tokens, int max_positions,
                                             int eos_id, int n_batch, const std::vector<uint8_t> & active,
                                             std::vector<std::vector<int32_t>> & out_tokens, int * n_steps,
                                             std::vector<uint8_t> * truncated);

}  // namespace harkwell
