// Batched encoder-decoder step loop.
#include "core/encdec/encdec_loop.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/model.h"

namespace harkwell {

namespace {

// Steps a batch of utterances through one graph in lock-step. Every lane sits at the same position
// s, so one step number drives the positions, the cache rows and the mask. The loop first forces
// the shared prompt, then feeds each lane its own last token. Before a step, widen rebuilds the
// graph if s has outgrown it; compute_step then uploads the inputs and reads back one argmax per
// lane. LoopState keeps the host side of these inputs between steps.
struct LoopState {
    int B = 0;
    int n_kv = 0;
    std::vector<int32_t> token, position, argmax, last;
    std::vector<int64_t> kv_idx;
    // 1 for a lane that has produced eos_id or was inactive from the start; its argmax is ignored
    // from then on.
    std::vector<uint8_t> done;
    std::vector<ggml_fp16_t> mask;  // B rows of n_kv
    int steps = 0;
};

// Runs step s for all lanes; s must be below n_kv. The mask cell of lane j is j * n_kv + s, so
// with n_kv = 64 lane 2 at step 5 opens cell 133. Cells opened earlier stay open, which lets each
// token see its whole past and itself.
bool compute_step(ggml_backend_sched_t sched, const EncDecStepIO & io, LoopState & st, int s) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (int j = 0; j < st.B; ++j) {
        st.position[j] = s;
        st.kv_idx[j] = s;
        st.mask[static_cast<size_t>(j) * st.n_kv + s] = open;
    }
    const size_t B = static_cast<size_t>(st.B);
    ggml_backend_tensor_set(io.tokens, st.token.data(), 0, B * sizeof(int32_t));
    ggml_backend_tensor_set(io.positions, st.position.data(), 0, B * sizeof(int32_t));
    ggml_backend_tensor_set(io.kv_idx, st.kv_idx.data(), 0, B * sizeof(int64_t));
    ggml_backend_tensor_set(io.mask, st.mask.data(), 0, st.mask.size() * sizeof(ggml_fp16_t));
    for (const EncDecStepInput & in : io.extra) {
        ggml_backend_tensor_set(in.tensor, in.bytes.data(), 0, in.bytes.size());
    }
    if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS) {
        return false;
    }
    ggml_backend_tensor_get(io.argmax, st.argmax.data(), 0, B * sizeof(int32_t));
    ++st.steps;
    return true;
}

// Calls the family's build with a fresh list of extra inputs and checks their sizes.
bool build(const EncDecBuildStep & build_step, int n_kv, EncDecStepIO & io) {
    // Entries left from the last build would name tensors of a graph that is being replaced.
    io.extra.clear();
    if (!build_step(n_kv, io)) {
        return false;
    }
    for (const EncDecStepInput & in : io.extra) {
        // compute_step uploads bytes.size() bytes from offset 0, so a longer buffer would overrun
        // the tensor and a shorter one would leave its tail unset.
        if (in.tensor == nullptr || in.bytes.size() != ggml_nbytes(in.tensor)) {
            log_msg(HARKWELL_LOG_ERROR, "batched decode: extra input %s holds %zu bytes, the tensor needs %zu",
                    in.tensor != nullptr ? ggml_get_name(in.tensor) : "(null)", in.bytes.size(),
                    in.tensor != nullptr ? ggml_nbytes(in.tensor) : size_t{0});
            return false;
        }
    }
    return true;
}

// Grows the graph before step s when s has reached its width. False = the rebuild failed.
bool widen(const EncDecBuildStep & build_step, EncDecStepIO & io, LoopState & st, int s, int max_positions) {
    if (s < st.n_kv) {
        return true;
    }
    int64_t e = st.n_kv;
    // Doubling needs a starting width of at least 1. From 64, step 64 gives 128; with
    // max_positions = 100 the result is cut to 100.
    while (e < max_positions && e <= s) {
        e *= 2;
    }
    const int width = static_cast<int>(std::min<int64_t>(e, max_positions));
    if (width == st.n_kv) {
        return true;
    }
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // The row stride changes with the width, so the mask is laid out afresh: columns 0 to s - 1
    // open in every lane, while column s is left to compute_step.
    st.mask.assign(static_cast<size_t>(st.B) * width, ggml_fp32_to_fp16(-INFINITY));
    for (int j = 0; j < st.B; ++j) {
        std::fill_n(st.mask.begin() + static_cast<size_t>(j) * width, s, open);
    }
    st.n_kv = width;
    // No earlier token is replayed after a rebuild, so the callback must keep the self-attention
    // rows already written.
    if (!build(build_step, width, io)) {
        log_msg(HARKWELL_LOG_ERROR, "batched decode: step graph allocation failed — out of memory. Lower "
                                    "harkwell_session_params.n_ctx or the batch size.");
        return false;
    }
    return true;
}

bool abort_now(harkwell_session * session) {
    if (session->abort_requested()) {
        session->aborted = true;
        return true;
    }
    return false;
}

}  // namespace

// Both `active` and `out_tokens` need n_batch entries. A run that aborts or fails midway leaves
// the tokens appended so far in out_tokens.
harkwell_status run_batched_encdec_step_loop(harkwell_session * session, ggml_backend_sched_t sched,
                                             const EncDecBuildStep & build_step, const std::vector<int32_t> & prompt,
                                             int n_prompt, int n_kv_initial, int max_tokens, int max_positions,
                                             int eos_id, int n_batch, const std::vector<uint8_t> & active,
                                             std::vector<std::vector<int32_t>> & out_tokens, int * n_steps,
                                             std::vector<uint8_t> * truncated) {
    EncDecStepIO io;
    LoopState st;
    st.B = n_batch;
    st.n_kv = n_kv_initial;
    if (!build(build_step, st.n_kv, io)) {
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const size_t B = static_cast<size_t>(n_batch);
    st.token.assign(B, 0);
    st.position.assign(B, 0);
    st.argmax.assign(B, 0);
    st.last.assign(B, 0);
    st.kv_idx.assign(B, 0);
    st.mask.assign(B * st.n_kv, ggml_fp32_to_fp16(-INFINITY));
    st.done.assign(B, 0);
    for (size_t j = 0; j < B; ++j) {
        // Inactive lanes start as done: they still fill a slot of the batch but yield no tokens.
        st.done[j] = active[j] == 0 ? 1 : 0;
    }

    for (int s = 0; s < n_prompt; ++s) {
        if (abort_now(session)) {
            return HARKWELL_ERR_ABORTED;
        }
        if (!widen(build_step, io, st, s, max_positions)) {
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        std::fill(st.token.begin(), st.token.end(), prompt[s]);
        if (!compute_step(sched, io, st, s)) {
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }

    // One token per utterance per step: the last prompt step gives the first, decode steps the rest.
    auto take = [&] {
        for (size_t j = 0; j < B; ++j) {
            if (st.done[j] != 0) {
                continue;
            }
            const int32_t t = st.argmax[j];
            st.last[j] = t;
            if (t == eos_id) {
                st.done[j] = 1;
            } else {
                out_tokens[j].push_back(t);
            }
        }
    };
    // The argmax of each earlier prompt step is overwritten unread, since the next token there is
    // already known from the prompt.
    take();

    if (max_tokens >= 2) {
        // The prompt has already given one token, so max_tokens - 1 steps remain. With n_prompt =
        // 4 and max_tokens = 10, s runs from 4 to 12: nine steps, ten tokens.
        for (int s = n_prompt; s <= n_prompt + max_tokens - 2; ++s) {
            if (abort_now(session)) {
                return HARKWELL_ERR_ABORTED;
            }
            // The position limit is tested before widen, so s is below max_positions there and the
            // new width always exceeds s.
            if (std::all_of(st.done.begin(), st.done.end(), [](uint8_t d) { return d != 0; }) || s >= max_positions) {
                break;
            }
            if (!widen(build_step, io, st, s, max_positions)) {
                return HARKWELL_ERR_OUT_OF_MEMORY;
            }
            for (size_t j = 0; j < B; ++j) {
                // A finished lane is fed eos_id to keep the batch shape; take skips what comes
                // out.
                st.token[j] = st.done[j] != 0 ? eos_id : st.last[j];
            }
            if (!compute_step(sched, io, st, s)) {
                return HARKWELL_ERR_GGUF_LOAD;
            }
            take();
        }
    }

    if (n_steps != nullptr) {
        *n_steps = st.steps;
    }
    if (truncated != nullptr) {
        truncated->assign(B, 0);
        for (size_t j = 0; j < B; ++j) {
            (*truncated)[j] = active[j] != 0 && st.done[j] == 0 ? 1 : 0;
        }
    }
    return HARKWELL_OK;
}

}  // namespace harkwell
