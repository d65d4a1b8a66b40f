// Batched greedy step loop over a causal-LM step graph.
#include <algorithm>
#include <cmath>

#include "core/blocks/causal_lm.h"
#include "core/blocks/mask_values.h"
#include "core/model.h"

namespace harkwell::causal_lm {

// The caller's tokens and positions are copied and the copies advance, while out_tokens grows in
// place. After an abort or a failed compute it therefore still holds the tokens of the steps that
// finished.
harkwell_status run_batched_step_loop(harkwell_session * session, ggml_backend_sched_t sched, const StepBatchedIO & io,
                                      int n_batch, int max_n_kv, int eos_id, int max_new_tokens,
                                      const StepBatchedState & state, std::vector<std::vector<int32_t>> & out_tokens,
                                      StepLoopStats * stats, std::vector<uint8_t> * truncated) {
    const size_t B = static_cast<size_t>(std::max(n_batch, 0));
    std::vector<int32_t> token(state.tokens.begin(), state.tokens.begin() + B);
    std::vector<int32_t> position(state.positions.begin(), state.positions.begin() + B);
    std::vector<int32_t> argmax(B);
    std::vector<int64_t> kv_idx(B);
    // Lanes start as done and only active ones are cleared below. A done lane still fills its slot
    // in the graph, whose batch size is fixed.
    std::vector<uint8_t> done(B, 1);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // Lanes that take no part keep every key hidden: finite, so their rows stay finite too.
    std::vector<ggml_fp16_t> mask(B * max_n_kv, mask::hidden_f16());

    for (size_t i = 0; i < B; ++i) {
        if (state.active[i] == 0) {
            continue;
        }
        done[i] = token[i] == eos_id ? 1 : 0;
        if (position[i] >= 0) {
            // The fed token's own row is opened with the prompt's rows: position 5 opens columns
            // 0..5, six entries. The clamp keeps the fill inside this lane's stretch of the mask.
            const int last = std::min(position[i], max_n_kv - 1);
            std::fill_n(mask.begin() + i * max_n_kv, last + 1, open);
        }
    }

    const int64_t t0 = ggml_time_us();
    int32_t steps = 0;
    for (;;) {
        if (session->abort_now()) return HARKWELL_ERR_ABORTED;
        for (size_t i = 0; i < B; ++i) {
            // A stopped utterance keeps writing, so keep its row inside the graph's span.
            kv_idx[i] = done[i] != 0 ? std::min(position[i], max_n_kv - 1) : position[i];
        }
        ggml_backend_tensor_set(io.tokens, token.data(), 0, B * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, position.data(), 0, B * sizeof(int32_t));
        ggml_backend_tensor_set(io.kv_idx, kv_idx.data(), 0, B * sizeof(int64_t));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS) {
            return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_get(io.argmax, argmax.data(), 0, B * sizeof(int32_t));
        ++steps;

        bool any_live = false;
        for (size_t i = 0; i < B; ++i) {
            if (state.active[i] == 0 || done[i] != 0) {
                continue;
            }
            const int32_t t = argmax[i];
            token[i] = t;
            // An eos token is appended too, before the lane stops on it.
            out_tokens[i].push_back(t);
            const int32_t p = position[i];
            position[i] = p + 1;
            // The next step attends to the row it writes, so that column opens now. With max_n_kv
            // 8, p = 6 opens column 7 and the lane may go on; p = 7 has no next column and the
            // lane stops.
            if (p + 1 < max_n_kv) {
                mask[i * max_n_kv + p + 1] = open;
            }
            // The size includes the token the caller seeded, so max_new_tokens 4 allows at most
            // three steps.
            const bool go_on = t != eos_id && p + 1 < max_n_kv &&
                               static_cast<int32_t>(out_tokens[i].size()) < max_new_tokens;
            done[i] = go_on ? 0 : 1;
            any_live = any_live || go_on;
        }
        if (!any_live) {
            break;
        }
    }

    if (stats != nullptr) {
        stats->steps = steps;
        stats->elapsed_us = ggml_time_us() - t0;
    }
    // token[i] is the last token of its lane, so a lane whose seed was already eos counts as
    // complete, and inactive lanes report 0.
    if (truncated != nullptr) {
        truncated->assign(B, 0);
        for (size_t i = 0; i < B; ++i) {
            (*truncated)[i] = state.active[i] != 0 && token[i] != eos_id ? 1 : 0;
        }
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::causal_lm
