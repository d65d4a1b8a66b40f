#pragma once
// Shared pieces of every family's batched run: fork-join over items, zero-padded packing of per-item
// features, frame masks for batched graphs, and slicing a batch's output into one result per item.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/model.h"
#include "harkwell.h"

struct ggml_tensor;

namespace harkwell {

// Runs callback(i) once for every i in [0, n_items) on min(n_threads, n_items) threads (the caller's
// thread included; n_threads < 1 = hardware count). A false return does not stop the others.
// Callbacks must not throw and must write only their own item's slots. True when every call returned true.
bool parallel_for_all(int n_items, int n_threads, const std::function<bool(int)> & callback);

// Channel-major per-item features (channel c of an item with L frames at c*L...) into
// out[item][channel][T_max], zero beyond each item's length. Lengths must not exceed T_max.
void pack_pad_channel_major(std::vector<float> & out, const std::vector<std::vector<float>> & feats,
                            const std::vector<int> & lengths, int n_channels, int T_max);

// Row i of n_batch rows of T: 0 for j < lengths[i], -1e30 otherwise (additive key mask). Null: nothing.
void fill_keypad_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int n_batch);
// Row i: 1 for j < lengths[i], 0 otherwise (multiplicative frame mask). Null: nothing.
void fill_valid_frame_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int n_batch);

// For each item in order: abort check (13 with `aborted` set), clear the session's result, run callback on
// the item's slice, and append the captured result (with its share of the batch's front-end and encoder
// time) to batch_results. An item's non-zero status stays in its result and does not stop the others.
harkwell_status decode_batch_slices(harkwell_session * session, int n_batch, const float * base, int64_t stride,
                                    int64_t encode_total_us, int64_t frontend_total_us,
                                    const std::function<harkwell_status(int, const float *)> & callback);

// An utterance's result that holds nothing but its status.
harkwell_session::ResultSet empty_result(harkwell_status status);

// A batch run one utterance after another, for the causal-LM families when lock-step decoding is off: for each
// item in order an abort check (13 with `aborted` set), an empty result with status 1 for an item without
// samples, else a fresh result (cleared, not truncated, stage times zero), `run_one` on the item and its
// captured result; a truncated transcript (18) is kept with its status like a whole one, any other failure
// leaves an empty result with its status. 0 unless aborted.
harkwell_status run_serially(harkwell_session & session, const float * const * pcm, const int32_t * counts,
                             int32_t n, const std::function<harkwell_status(const float *, int32_t)> & run_one);
// The same with the family's single run and the batch's parameters.
using RunFn = harkwell_status (*)(harkwell_session *, const float *, int32_t, const harkwell_run_params *);
harkwell_status run_serially(harkwell_session & session, const float * const * pcm, const int32_t * counts,
                             int32_t n, RunFn run, const harkwell_run_params * params);

}  // namespace harkwell
