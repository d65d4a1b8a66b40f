// The encoder-only families' padded batch: front ends at once, padded groups, host decodes at once.
#include "core/padded_batch.h"

#include <algorithm>

#include "core/harkwell_debug.h"
#include "ggml.h"

namespace harkwell {

// Runs the family's hooks in a fixed order: features for every item, lengths once, encode per
// group, decode per item, install per item. Each stage ends before the next begins, so a hook can
// rely on what the earlier ones stored. Groups hold item indices, so reordering them leaves each
// item's length and result in its own place.
harkwell_status run_padded_batch(harkwell_session & s, const PaddedBatch & f, const float * const * pcm,
                                 const int32_t * counts, int32_t n, const harkwell_run_params * params,
                                 const BatchPlan & plan, int lanes) {
    debug::init();
    const int c = batch_threads(s);
    const int W = std::max(1, std::min(c, static_cast<int>(n)));
    // Threads left over by a small batch go into each front end: 8 threads and 3 items give W = 3
    // with 2 threads each, while 3 threads and 8 items give W = 3 with 1 each.
    const int per_item = std::max(1, c / W);
    const int64_t tf = ggml_time_us();
    const bool all = parallel_for_all(n, W, [&](int i) {
        return pcm[i] != nullptr && counts[i] > 0 && f.features(i, per_item);
    });
    const int64_t frontend_total = ggml_time_us() - tf;
    if (!all) return run_serially(s, pcm, counts, n, f.run, params, SerialKeep::AsLeft);

    std::vector<int> lengths(static_cast<size_t>(n), 0);
    if (harkwell_status st = f.lengths(lengths); st != HARKWELL_OK) return st;
    std::vector<std::vector<int>> groups =
        plan ? plan(lengths) : plan_padded_groups(lengths, f.cost, side_by_side_lanes(s, *f.backends));
    longest_group_first(groups, lengths);
    if (harkwell_status st = compute_groups(s, *f.backends, f.graph_size, static_cast<int>(groups.size()),
                                            [&](GraphSlot & slot, int k) {
                                                return f.encode(slot, groups[static_cast<size_t>(k)], lengths);
                                            }, lanes);
        st != HARKWELL_OK)
        return st;
    if (f.decode)
        parallel_for_all(n, debug::enabled() ? 1 : c, [&](int i) {
            f.decode(i);
            return true;
        });
    // No encoder rows are handed over (null, 0), so the callback ignores its pointer and finds the
    // item by index alone.
    return decode_batch_slices(&s, n, nullptr, 0, s.encode_us, frontend_total,
                               [&](int i, const float *) { return f.install(i, lengths[static_cast<size_t>(i)]); });
}

}  // namespace harkwell
