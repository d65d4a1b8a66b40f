#pragma once
// Shared pieces of every family's batched run: fork-join over items, zero-padded packing of per-item
// features, frame masks for batched graphs, and slicing a batch's output into one result per item.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/model.h"
#include "harkwell.h"

struct ggml_tensor;
struct ggml_cgraph;
struct ggml_backend_sched;
struct ggml_context;

namespace harkwell {

struct BackendPlan;

// Runs callback(i) once for every i in [0, n_items) on min(n_threads, n_items) threads (the caller's
// thread included; n_threads < 1 = hardware count; fewer when the system starts no more). A false return does not
// stop the others. Callbacks must write only their own item's slots. True when every call returned true. What a
// callback throws comes back from here once every thread is joined; no item is taken after it.
bool parallel_for_all(int n_items, int n_threads, const std::function<bool(int)> & callback);

// Channel-major per-item features (channel c of an item with L frames at c*L...) into
// out[item][channel][T_max], zero beyond each item's length. Lengths must not exceed T_max.
void pack_pad_channel_major(std::vector<float> & out, const std::vector<std::vector<float>> & feats,
                            const std::vector<int> & lengths, int n_channels, int T_max);

// Row i of n_batch rows of T: 0 for j < lengths[i], -1e30 otherwise (additive key mask). Null: nothing.
void fill_keypad_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int n_batch);
// Row i: 1 for j < lengths[i], 0 otherwise (multiplicative frame mask). Null: nothing.
void fill_valid_frame_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int n_batch);

// What one padded encoder graph costs, to choose which items share a graph: per layer, the multiply-adds of
// a frame's products, the width over which a frame attends to every frame, and the graph's nodes.
struct EncoderCost {
    int64_t n_layers = 0;
    double frame_macs = 0;
    int64_t d_model = 0;
    int64_t nodes_per_layer = 0;
};
// A conformer encoder's cost; a layer's products per frame: two feed-forward modules, four attention
// projections, the convolution module's point-wise (3 d^2) and depthwise products.
EncoderCost conformer_cost(int64_t n_layers, int64_t d_model, int64_t d_ff, int64_t conv_kernel, int64_t nodes_per_layer);
// A SANM encoder's: per frame the fused QKV and output projections, the feed-forward module and the
// memory block's depthwise filter.
EncoderCost sanm_cost(int64_t n_layers, int64_t d_model, int64_t d_ff, int64_t kernel, int64_t nodes_per_layer);

// Splits items (lengths in encoder frames) into groups that each run as one padded graph. Sorted by length,
// items share a graph while padding them to the longest costs less than graphs of their own: on the CPU a
// batched graph saves little more than a graph's fixed cost (its nodes each end at a barrier of the
// workers; it is planned and allocated once), and padded frames cost as much as real ones. Items of
// length < 1 join no group. Groups come in increasing length, their items too (ties in input order). While
// there are fewer groups than `lanes` (graphs computing side by side), the largest group gives its shorter
// half to a group of its own, as long as that half's frames outweigh a lane's fixed cost.
std::vector<std::vector<int>> plan_padded_groups(const std::vector<int> & lengths, const EncoderCost & cost,
                                                 int lanes = 1);
// A choice of groups for the lengths of a batch's items (a family's own: plan_padded_groups at its cost).
using BatchPlan = std::function<std::vector<std::vector<int>>(const std::vector<int> & lengths)>;
// The groups in the order to compute them, the one holding the longest item first: one after another, the
// first graph sizes the scheduler's buffers for every later one; side by side, the lanes end close together.
void longest_group_first(std::vector<std::vector<int>> & groups, const std::vector<int> & lengths);

// Where one group's graph of a batch is built, allocated and computed: the session's own scratch, or a lane
// of groups computing side by side, which has its own CPU backend (thread count, work buffer), scheduler and
// graph context. The scheduler is ready; the context is the group's to renew.
struct GraphSlot {
    ggml_backend_sched * sched = nullptr;
    ggml_context *& ctx;
    int n_threads = 0;
};

// How many groups of a batch compute side by side: graphs here gain little from more threads, so separate
// graphs on a share of the threads each finish sooner than one after another. On the CPU alone, a lane for
// every two of the session's threads; elsewhere, or with the debug dumps on, 1 (one after another).
int side_by_side_lanes(const harkwell_session & session, const BackendPlan & plan);
// The threads a batch runs on: the session's, else the default count.
int batch_threads(const harkwell_session & session);

// Runs run_group(slot, g) for every group g in [0, n_groups), in order of g as lanes come free: with one lane
// one after another on the session's scratch, else on min(n_lanes, n_groups, threads) lanes at once, the
// session's threads split among them (n_lanes < 1: side_by_side_lanes). run_group must write only its own
// group's outputs. Sets the session's encode_us to the wall time of the whole; the first failing group's
// status (no group starts once it is seen), else 0.
harkwell_status compute_groups(harkwell_session & session, const BackendPlan & plan, int graph_size, int n_groups,
                               const std::function<harkwell_status(GraphSlot &, int)> & run_group, int n_lanes = 0);

// What the encoder-only families advise when memory runs out.
inline constexpr const char * kSplitAudioAdvice =
    "Split long audio into shorter segments (see harkwell_capabilities.max_audio_ms).";

// A fresh no-allocation context of `bytes` in `ctx`, the encoder graph `build` makes in it and that graph
// allocated on `sched`: 0; 7 after "<tag> run: compute context allocation failed — out of memory. ..." or
// "<tag> run: encoder graph allocation failed — ..." (with kSplitAudioAdvice); 4 when build gives no graph.
harkwell_status prepare_encoder_graph(ggml_context *& ctx, ggml_backend_sched * sched, size_t bytes, const char * tag,
                                      const std::function<ggml_cgraph *(ggml_context *)> & build);

// prepare_encoder_graph through the family's compute_ctx_bytes(m.hp) and build_encoder_graph(ctx, m.w, m.hp,
// n_frames, backend name, n_batch, masks), found beside its model type; a graph without its mel input or
// output gives 4.
template <class Model, class Graph>
harkwell_status prepare_family_encoder(ggml_context *& ctx, ggml_backend_sched * sched, const Model & m,
                                       const char * tag, int n_frames, int n_batch, bool masks, Graph & g) {
    return prepare_encoder_graph(ctx, sched, compute_ctx_bytes(m.hp), tag, [&](ggml_context * c) {
        g = build_encoder_graph(c, m.w, m.hp, n_frames, m.backend_name.c_str(), n_batch, masks);
        return g.mel_in != nullptr && g.output != nullptr ? g.graph : nullptr;
    });
}

// Computes a group's graph in its slot on its threads; a failed compute is logged under `label`, 3.
harkwell_status compute_group(const GraphSlot & slot, ggml_cgraph * graph, const char * label);

// For each item in order: abort check (13 with `aborted` set), clear the session's result, run callback on
// the item's slice, and append the captured result (with its share of the batch's front-end and encoder
// time) to batch_results. An item's non-zero status stays in its result and does not stop the others.
harkwell_status decode_batch_slices(harkwell_session * session, int n_batch, const float * base, int64_t stride,
                                    int64_t encode_total_us, int64_t frontend_total_us,
                                    const std::function<harkwell_status(int, const float *)> & callback);

// An utterance's result that holds nothing but its status.
harkwell_session::ResultSet empty_result(harkwell_status status);

// What run_serially keeps of an item's run.
enum class SerialKeep {
    // A fresh result (cleared, not truncated, stage times zero); a whole or truncated (18) transcript is kept
    // with its status, any other failure leaves an empty result with its status.
    Transcript,
    // A cleared result and whatever the run left in it, with its status: a failing item keeps its partial
    // result (the CTC families' serial fallback).
    AsLeft,
    // As Transcript, but an item whose run aborts (13) ends the batch there with 13, the last one too.
    TranscriptUntilAbort,
};

// A batch run one utterance after another (the causal-LM families when lock-step decoding is off, the CTC
// families when a front end fails): for each item in order an abort check (13 with `aborted` set), an empty
// result with status 1 for an item without samples, else `run_one` on the item and its result as `keep`
// says. 0 unless aborted.
harkwell_status run_serially(harkwell_session & session, const float * const * pcm, const int32_t * counts,
                             int32_t n, const std::function<harkwell_status(const float *, int32_t)> & run_one,
                             SerialKeep keep = SerialKeep::Transcript);
// The same with the family's single run and the batch's parameters.
using RunFn = harkwell_status (*)(harkwell_session *, const float *, int32_t, const harkwell_run_params *);
harkwell_status run_serially(harkwell_session & session, const float * const * pcm, const int32_t * counts,
                             int32_t n, RunFn run, const harkwell_run_params * params,
                             SerialKeep keep = SerialKeep::Transcript);

}  // namespace harkwell
