// Fork-join, batch packing, frame masks and per-item result slicing.
#include "core/batch.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/backend.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/out_of_memory.h"
#include "core/model.h"
#include "core/session_scratch.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace harkwell {

// Hands out items through a shared counter, so a slow item holds up only its own worker. A
// callback returning false makes the result false, yet the remaining items still run; one that
// throws stops further items from being taken. callback can run on several threads at once.
bool parallel_for_all(int n_items, int n_threads, const std::function<bool(int)> & callback) {
    if (n_items < 1) {
        return true;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; the limit is then one worker.
    const int hardware = hw == 0 ? 1 : static_cast<int>(hw);
    // With 8 hardware threads, 3 items and n_threads 16, the limit becomes 8 and 3 workers start.
    if (n_threads < 1 || n_threads > hardware) n_threads = hardware;
    const int n_workers = std::min(n_threads, n_items);
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        for (int i = next.fetch_add(1); i < n_items; i = next.fetch_add(1)) {
            bool done = false;
            try {
                done = callback(i);
            } catch (...) {
                next.store(n_items);  // the others take no more items
                throw;
            }
            if (!done) {
                ok.store(false);
            }
        }
    };
    // work refers to locals of this function, so the workers must have finished before it returns.
    run_on_threads(n_workers, [&](int) { work(); });
    return ok.load();
}

// Lays the batch out by item, then channel, then frame. feats[e] must hold n_channels rows of
// lengths[e] frames, and each length must lie in 0 .. T_max: a longer one would write into the
// next row or past the end.
void pack_pad_channel_major(std::vector<float> & out, const std::vector<std::vector<float>> & feats,
                            const std::vector<int> & lengths, int n_channels, int T_max) {
    const size_t n = feats.size();
    // Negative sizes are clamped first, as the conversion to size_t would make them huge. assign
    // also zeroes whatever out held, so only real frames need copying.
    out.assign(static_cast<size_t>(std::max(n_channels, 0)) * std::max(T_max, 0) * n, 0.0f);
    if (n < 1 || n_channels < 1) {
        return;
    }
    for (size_t e = 0; e < n; ++e) {
        const int L = lengths[e];
        // An empty item keeps its zeros, and memcpy is not handed the possibly null pointer of an
        // empty vector.
        if (L == 0) {
            continue;
        }
        for (int c = 0; c < n_channels; ++c) {
            const float * src = feats[e].data() + static_cast<size_t>(c) * L;
            // With 80 channels and T_max 100, channel 2 of item 1 starts at (1 * 80 + 2) * 100 =
            // 8200. The source steps by L instead, since its rows carry no padding.
            float * dst = out.data() + (e * n_channels + c) * static_cast<size_t>(T_max);
            std::memcpy(dst, src, static_cast<size_t>(L) * sizeof(float));
        }
    }
}

namespace {
// Writes one row of T values per item. With T = 5 and a length of 3 the row is real, real, real,
// pad, pad. The tensor must already be allocated with room for n_batch * T floats; a null tensor
// is skipped.
void fill_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int n_batch, float real, float pad) {
    if (tensor == nullptr) {
        return;
    }
    std::vector<float> values(static_cast<size_t>(n_batch) * T);
    for (int i = 0; i < n_batch; ++i) {
        for (int j = 0; j < T; ++j) {
            values[static_cast<size_t>(i) * T + j] = j < lengths[i] ? real : pad;
        }
    }
    ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}
}  // namespace

// The values suit a mask added to scores before a softmax: 0 leaves a real frame alone, -1e30
// drives the weight of a padded one to zero.
void fill_keypad_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int n_batch) {
    fill_mask(tensor, lengths, T, n_batch, 0.0f, -1e30f);
}

// The values suit a multiplication, which keeps real frames and zeroes padded ones.
void fill_valid_frame_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int n_batch) {
    fill_mask(tensor, lengths, T, n_batch, 1.0f, 0.0f);
}

namespace {

// A node's fixed cost (the barrier that ends it, its dispatch) in multiply-adds of a product: about
// 20 microseconds of four workers that reach some 100 Gmac/s, measured on a loaded 8-core machine.
constexpr double kNodeMacs = 2e6;
// A lane of its own (a backend, a scheduler, buffers and a thread) in the same measure: about a millisecond.
constexpr double kLaneMacs = 1e8;

// Cost of B items padded to T frames. The cost per frame grows with T: at T = 100 and d_model 512
// the second term adds 102,400 multiply-adds per layer. The node overhead depends on neither B nor
// T, so it alone remains at B = 0.
double graph_macs(const EncoderCost & c, int64_t T, int64_t B) {
    const double frame = c.frame_macs + 2.0 * static_cast<double>(T) * static_cast<double>(c.d_model);
    return static_cast<double>(c.n_layers) *
           (static_cast<double>(B * T) * frame + static_cast<double>(c.nodes_per_layer) * kNodeMacs);
}

}  // namespace

// With d_model 512, d_ff 2048 and a kernel of 31, a frame costs 4,194,304 + 1,835,008 + 15,872 =
// 6,045,184 multiply-adds per layer. The part that grows with sequence length is left to
// graph_macs.
EncoderCost conformer_cost(int64_t n_layers, int64_t d_model, int64_t d_ff, int64_t conv_kernel, int64_t nodes_per_layer) {
    const double d = static_cast<double>(d_model);
    return {n_layers, 4.0 * d * static_cast<double>(d_ff) + 7.0 * d * d + static_cast<double>(conv_kernel) * d, d_model,
            nodes_per_layer};
}

// Weighs padding against the fixed cost of one more graph run. At 1e6 multiply-adds a frame and 50
// nodes a layer, a separate group costs 1e8 per layer, as much as 100 padded frames. Groups hold
// indices into lengths; items shorter than 1 are in no group, so the caller must account for them.
std::vector<std::vector<int>> plan_padded_groups(const std::vector<int> & lengths, const EncoderCost & cost, int lanes) {
    std::vector<int> order;
    for (size_t i = 0; i < lengths.size(); ++i)
        if (lengths[i] >= 1) order.push_back(static_cast<int>(i));
    const auto len = [&](int i) { return lengths[static_cast<size_t>(i)]; };
    // In ascending order a run of neighbours has its longest item last, on which both the cut and
    // the later split rely.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return len(a) < len(b); });
    // best[j]: the cheapest cut of the first j sorted items; a group ends at its longest item.
    const size_t n = order.size();
    std::vector<double> best(n + 1, 0.0);
    std::vector<size_t> start(n + 1, 0);
    for (size_t j = 1; j <= n; ++j) {
        best[j] = -1.0;
        const int64_t T = len(order[j - 1]);
        for (size_t i = 0; i < j; ++i) {
            const double c = best[i] + graph_macs(cost, T, static_cast<int64_t>(j - i));
            // A negative best[j] means no candidate yet. On a tie the earlier i stays, which gives
            // the larger last group.
            if (best[j] < 0.0 || c < best[j]) {
                best[j] = c;
                start[j] = i;
            }
        }
    }
    std::vector<std::vector<int>> groups;
    // start[j] is where the last group of the first j items begins, so the groups come out back to
    // front and are reversed afterwards.
    for (size_t j = n; j > 0; j = start[j])
        groups.emplace_back(order.begin() + static_cast<int64_t>(start[j]), order.begin() + static_cast<int64_t>(j));
    std::reverse(groups.begin(), groups.end());
    // Lanes left idle take half of the largest group while the frames that half moves are worth a lane.
    while (static_cast<int>(groups.size()) < lanes) {
        const auto frames = [&](const std::vector<int> & g) { return static_cast<double>(g.size()) * len(g.back()); };
        const auto big = std::max_element(groups.begin(), groups.end(),
                                          [&](const auto & a, const auto & b) { return frames(a) < frames(b); });
        // Subtracting the cost at B = 0 cancels the node overhead and leaves the work of half the
        // group at its padded length. The loop also ends here when there are no groups or the
        // largest has one item.
        if (big == groups.end() || big->size() < 2 ||
            graph_macs(cost, len(big->back()), static_cast<int64_t>(big->size() / 2)) -
                    graph_macs(cost, len(big->back()), 0) < kLaneMacs)
            break;
        // The shorter items move to a new group in front, so the ascending order holds. A group of
        // 5 gives up 2 and keeps 3.
        std::vector<int> first(big->begin(), big->begin() + static_cast<int64_t>(big->size() / 2));
        big->erase(big->begin(), big->begin() + static_cast<int64_t>(first.size()));
        groups.insert(big, std::move(first));
    }
    return groups;
}

// With d_model 512, d_ff 2048 and a kernel of 11, a frame costs 2,097,152 + 1,048,576 + 5,632 =
// 3,151,360 multiply-adds per layer.
EncoderCost sanm_cost(int64_t n_layers, int64_t d_model, int64_t d_ff, int64_t kernel, int64_t nodes_per_layer) {
    const double d = static_cast<double>(d_model);
    return {n_layers, 2.0 * d * static_cast<double>(d_ff) + 4.0 * d * d + static_cast<double>(kernel) * d, d_model,
            nodes_per_layer};
}

// Where lanes take groups in index order, as in compute_groups, the longest items then start first
// and not when other lanes have run dry. The longest item counts, not the total frames; equal
// groups keep their order.
void longest_group_first(std::vector<std::vector<int>> & groups, const std::vector<int> & lengths) {
    const auto longest = [&](const std::vector<int> & g) {
        int m = 0;
        for (const int i : g) m = std::max(m, lengths[static_cast<size_t>(i)]);
        return m;
    };
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const auto & a, const auto & b) { return longest(a) > longest(b); });
}

// More than one lane needs a plan of the CPU alone and debugging off. 8 threads give 4 lanes; 1 to
// 3 threads give 1.
int side_by_side_lanes(const harkwell_session & session, const BackendPlan & plan) {
    const bool cpu_only = plan.backends.size() == 1 && plan.primary_kind == BackendKind::Cpu;
    return cpu_only && !debug::enabled() ? std::max(1, batch_threads(session) / 2) : 1;
}

// A session without its own count gets 8, or the physical cores if there are fewer. A count that
// is set passes through as it is; configure_sched_n_threads caps it later.
int batch_threads(const harkwell_session & session) {
    return session.n_threads >= 1 ? session.n_threads : default_n_threads(8);
}

namespace {

// A lane's own CPU backend and scheduler beside the session's, freed with the lane.
struct Lane {
    ggml_backend * backend = nullptr;
    ggml_backend_sched * sched = nullptr;
    ggml_context * ctx = nullptr;
    Lane() = default;
    Lane(const Lane &) = delete;
    Lane & operator=(const Lane &) = delete;
    // The scheduler works on the backend, so it has to go first. Null members are passed over,
    // which lets a half-opened lane be destroyed.
    ~Lane() {
        release_compute_scratch(sched, ctx);
        safe_backend_free(backend);
    }
    // Starts another backend on the device of like. After a false return the lane may hold a
    // backend without a scheduler, which the destructor frees.
    bool open(ggml_backend * like, int graph_size) {
        backend = ggml_backend_dev_init(ggml_backend_get_device(like), nullptr);
        if (backend == nullptr) return false;
        oom::watch_backend(backend);
        sched = ggml_backend_sched_new(&backend, nullptr, 1, static_cast<size_t>(graph_size), false, true);
        return sched != nullptr;
    }
};

}  // namespace

// Runs the groups one by one on the session's scheduler, or on several lanes at once. With lanes,
// run_group is called from several threads with different indices, so its writes must not overlap.
harkwell_status compute_groups(harkwell_session & session, const BackendPlan & plan, int graph_size, int n_groups,
                               const std::function<harkwell_status(GraphSlot &, int)> & run_group, int n_lanes) {
    const int64_t t0 = ggml_time_us();
    const int c = batch_threads(session);
    // An n_lanes of 1 or more replaces the automatic choice. The cap at c leaves each lane at
    // least one thread: 8 threads over 3 lanes give 3, 3 and 2.
    const int wanted = std::min({n_lanes >= 1 ? n_lanes : side_by_side_lanes(session, plan), n_groups, c});
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < wanted && wanted > 1; ++i) {
        auto lane = std::make_unique<Lane>();
        // A lane that fails to open is no error. The work goes on with those already open, or on
        // the session's scheduler if there are fewer than two.
        if (!lane->open(plan.primary, graph_size)) break;
        lanes.push_back(std::move(lane));
    }
    harkwell_status status = HARKWELL_OK;
    if (lanes.size() < 2) {
        if (!scratch::ensure_sched(session, plan, graph_size)) status = HARKWELL_ERR_OUT_OF_MEMORY;
        GraphSlot slot{session.sched, session.compute_ctx, c};
        for (int g = 0; g < n_groups && status == HARKWELL_OK; ++g) status = run_group(slot, g);
    } else {
        const int n = static_cast<int>(lanes.size());
        std::atomic<int> next{0};
        std::mutex failed;
        // The items here are lanes, not groups: one call serves its lane until the groups run out.
        // Even with fewer workers than lanes, no two threads share a scheduler.
        parallel_for_all(n, n, [&](int l) {
            Lane & lane = *lanes[static_cast<size_t>(l)];
            // The threads split as evenly as they go, the first lanes taking the remainder.
            GraphSlot slot{lane.sched, lane.ctx, c / n + (l < c % n ? 1 : 0)};
            for (int g = next.fetch_add(1); g < n_groups; g = next.fetch_add(1)) {
                const harkwell_status st = run_group(slot, g);
                if (st == HARKWELL_OK) continue;
                // status is shared by the lanes, so the first failure to get the lock is the one
                // returned. Groups already running finish, but no new ones start.
                std::lock_guard<std::mutex> lock(failed);
                if (status == HARKWELL_OK) status = st;
                next.store(n_groups);
            }
            return true;
        });
    }
    // Wall time of the whole call: overlapping lanes count once, and opening them is included.
    session.encode_us = ggml_time_us() - t0;
    return status;
}

harkwell_status prepare_encoder_graph(ggml_context *& ctx, ggml_backend_sched * sched, size_t bytes, const char * tag,
                                      const std::function<ggml_cgraph *(ggml_context *)> & build) {
    // Both strings are named locals, so the pointers taken from them stay valid throughout
    // prepare_graph.
    const std::string ctx_failed =
        std::string(tag) + " run: compute context allocation failed — out of memory. " + kSplitAudioAdvice;
    const std::string alloc_failed =
        std::string(tag) + " run: encoder graph allocation failed — out of memory. " + kSplitAudioAdvice;
    return scratch::prepare_graph(ctx, sched, bytes, {ctx_failed.c_str(), alloc_failed.c_str()}, build);
}

harkwell_status compute_group(const GraphSlot & slot, ggml_cgraph * graph, const char * label) {
    // Applies this slot's share of the threads before the graph runs, with the cap at the physical
    // cores.
    configure_sched_n_threads(slot.sched, slot.n_threads);
    if (ggml_backend_sched_graph_compute(slot.sched, graph) == GGML_STATUS_SUCCESS) return HARKWELL_OK;
    log_msg(HARKWELL_LOG_ERROR, "%s: graph_compute failed", label);
    return HARKWELL_ERR_GGUF_LOAD;
}

// Item i reads from base + i * stride, with stride counted in floats. A failed item does not end
// the batch, as its status goes into its own result; an abort does, and the results stored so far
// remain.
harkwell_status decode_batch_slices(harkwell_session * session, int n_batch, const float * base, int64_t stride,
                                    int64_t encode_total_us, int64_t frontend_total_us,
                                    const std::function<harkwell_status(int, const float *)> & callback) {
    // Keeps the division defined for an empty batch. Batch time is shared evenly: 1000 us over 3
    // items gives 333 each, the remainder being dropped.
    const int64_t d = std::max(n_batch, 1);
    const int64_t encode_us = encode_total_us / d;
    const int64_t frontend_us = frontend_total_us / d;
    for (int i = 0; i < n_batch; ++i) {
        if (session->abort_now()) return HARKWELL_ERR_ABORTED;
        session->clear_result();
        const harkwell_status status = callback(i, base + i * stride);
        harkwell_session::ResultSet set = session->capture_result(status);
        set.frontend_us = frontend_us;
        set.encode_us = encode_us;
        session->batch_results.push_back(std::move(set));
    }
    return HARKWELL_OK;
}

harkwell_session::ResultSet empty_result(harkwell_status status) {
    harkwell_session::ResultSet r;
    r.status = status;
    return r;
}

// Appends one result for each item it reaches. With AsLeft that is whatever the run left behind,
// whatever its status; otherwise a status other than success or truncation leaves only that
// status.
harkwell_status run_serially(harkwell_session & s, const float * const * pcm, const int32_t * counts, int32_t n,
                             const std::function<harkwell_status(const float *, int32_t)> & run_one, SerialKeep keep) {
    for (int32_t i = 0; i < n; ++i) {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        if (pcm[i] == nullptr || counts[i] <= 0) {
            // An unusable input still takes its place in batch_results, so later results keep
            // their index.
            s.batch_results.push_back(empty_result(HARKWELL_ERR_INVALID_ARGUMENT));
            continue;
        }
        s.clear_result();
        if (keep == SerialKeep::AsLeft) {
            const harkwell_status st = run_one(pcm[i], counts[i]);
            s.batch_results.push_back(s.capture_result(st));
            continue;
        }
        // Without this reset an item could report the truncation or timings of the one before it.
        s.truncated = false;
        s.frontend_us = s.encode_us = s.decode_us = 0;
        const harkwell_status st = run_one(pcm[i], counts[i]);
        s.batch_results.push_back(st == HARKWELL_OK || st == HARKWELL_ERR_OUTPUT_TRUNCATED ? s.capture_result(st)
                                                                                        : empty_result(st));
        // The aborted item already has its result. In other modes the loop goes on, and the check
        // at its top decides.
        if (keep == SerialKeep::TranscriptUntilAbort && st == HARKWELL_ERR_ABORTED) return HARKWELL_ERR_ABORTED;
    }
    return HARKWELL_OK;
}

harkwell_status run_serially(harkwell_session & s, const float * const * pcm, const int32_t * counts, int32_t n,
                             RunFn run, const harkwell_run_params * params, SerialKeep keep) {
    // Adapts a plain run function to the callback form; each item gets the same params pointer.
    return run_serially(s, pcm, counts, n, [&](const float * p, int32_t c) { return run(&s, p, c, params); }, keep);
}

}  // namespace harkwell
