#pragma once
// The padded batch of the encoder-only families (GigaAM, MedASR, SenseVoice). Every item's front end runs at
// once; when one fails, the batch runs item after item through the family's single run instead. Otherwise
// the items' encoder lengths are split into groups that each compute as one padded graph (longest group
// first, side by side where lanes pay), the items' host decodes run at once, and one result per item is
// appended in order, with its share of the batch's front-end and encoder time. The family keeps its
// features, graphs and outputs and supplies them through the hooks below.
#include <functional>
#include <vector>

#include "core/batch.h"
#include "core/model.h"
#include "harkwell.h"

namespace harkwell {

struct BackendPlan;

struct PaddedBatch {
    RunFn run = nullptr;                    // the single run, for the item-after-item fallback
    const BackendPlan * backends = nullptr;
    int graph_size = 0;                     // of every scheduler the groups compute on
    EncoderCost cost{};                     // chooses the groups when the caller gives no plan
    // Item i's features on `threads` threads (its share of the batch's); called only for an item with
    // samples. False when the front end fails or gives no frame.
    std::function<bool(int i, int threads)> features;
    // Each item's encoder length (< 1: the item joins no group), once every item has its features; the
    // family logs its per-item warnings and sizes its outputs here. A non-zero status ends the batch with it.
    std::function<harkwell_status(std::vector<int> & lengths)> lengths;
    // Computes one group of items (indices in increasing length) as one padded graph in `slot`, writing
    // only those items' outputs.
    std::function<harkwell_status(GraphSlot & slot, const std::vector<int> & items, const std::vector<int> & lengths)>
        encode;
    // Item i's host decode, touching no session; all items at once (one after another with the dumps on).
    // Optional.
    std::function<void(int i)> decode;
    // Installs item i's result in the session, cleared before; a non-zero status stays in that item's
    // result.
    std::function<harkwell_status(int i, int length)> install;
};

// The padded batch of n >= 1 items (pcm and counts not null; an item without samples, or whose front end
// fails, sends the whole batch through run_serially with SerialKeep::AsLeft). `plan` chooses the groups (empty:
// plan_padded_groups at the family's cost over side_by_side_lanes); `lanes` as in compute_groups. Statuses:
// 0 (each item's own in its result), the lengths hook's, the first failing group's, 13 on abort.
harkwell_status run_padded_batch(harkwell_session & session, const PaddedBatch & family, const float * const * pcm,
                                 const int32_t * counts, int32_t n, const harkwell_run_params * params,
                                 const BatchPlan & plan, int lanes);

// A padded-batch family's run with a chosen plan and lane count (its run_batch_planned).
using PlannedBatch = harkwell_status (*)(harkwell_session *, const float * const *, const int32_t *, int32_t,
                                         const harkwell_run_params *, const BatchPlan &, int);
// The ArchOps run_batch of such a family: `planned` with the family's own plan and lanes.
template <PlannedBatch planned>
harkwell_status planned_batch_entry(harkwell_session * session, const float * const * pcm, const int32_t * counts,
                                    int32_t n, const harkwell_run_params * params) {
    return planned(session, pcm, counts, n, params, {}, 0);
}

}  // namespace harkwell
