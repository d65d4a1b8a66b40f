// Fork-join, batch packing, frame masks and per-item result slicing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/backend.h"
#include "core/batch.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace harkwell::batch_test {
namespace {

// A count of zero or below is a success and not an error, so callers need no check of their own
// for empty work.
TEST(ParallelForAll, NothingToDoCallsNothing) {
    int calls = 0;
    EXPECT_TRUE(parallel_for_all(0, 4, [&](int) { return ++calls > 0; }));
    EXPECT_TRUE(parallel_for_all(-1, 4, [&](int) { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
}

// Eight threads are allowed but three items need no more than three. Holding the items until the
// third has arrived rules out one thread taking two of them, which would make the count of thread
// ids depend on timing.
TEST(ParallelForAll, ThreeItemsRunOnThreeThreads) {
    std::mutex m;
    std::set<std::thread::id> ids;
    std::atomic<int> arrived{0};
    EXPECT_TRUE(parallel_for_all(3, 8, [&](int) {
        {
            // The inner scope releases the mutex before the wait below. Holding it there would
            // keep the other workers from arriving, and the wait would run to its time limit.
            std::lock_guard<std::mutex> lock(m);
            ids.insert(std::this_thread::get_id());
        }
        // Hold every worker until all three items started (bounded, so a serial run still ends).
        ++arrived;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (arrived.load() < 3 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return true;
    }));
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(ids.count(std::this_thread::get_id()) == 1);  // the caller works too
}

// Item 7 fails, and the items before and after it must still run exactly once. The overall result
// is false, so a caller has to keep its own record of which item failed.
TEST(ParallelForAll, AFailureDoesNotStopTheOthers) {
    std::vector<std::atomic<int>> seen(50);
    EXPECT_FALSE(parallel_for_all(50, 4, [&](int i) {
        ++seen[i];
        return i != 7;
    }));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(seen[i].load(), 1) << i;
    }
    std::atomic<int> calls{0};
    // Zero threads asks for an automatic choice and must not be mistaken for no work: the five
    // items still run.
    EXPECT_TRUE(parallel_for_all(5, 0, [&](int) { return ++calls > 0; }));  // automatic thread count
    EXPECT_EQ(calls.load(), 5);
}

TEST(PackPad, ZeroPadsEachChannelAndEmptyItems) {
    std::vector<float> out{9.0f};
    // Item 0 has two channels of two frames, {1, 2} and {3, 4}. Padding to three frames goes at
    // the end of each channel and not of the item, giving 1 2 0 3 4 0. The empty item fills its 2
    // * 3 places with zeros.
    pack_pad_channel_major(out, {{1, 2, 3, 4}, {}}, {2, 0}, 2, 3);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0}));
    // Without items the output is emptied, so the twelve values of the previous call do not
    // linger.
    pack_pad_channel_major(out, {}, {}, 2, 3);
    EXPECT_TRUE(out.empty());
}

TEST(PaddedGroups, PaddingIsBoughtOnlyWhereAGraphCostsMore) {
    const EncoderCost full = conformer_cost(16, 768, 3072, 31, 100);  // full size: frames dominate
    const EncoderCost tiny = conformer_cost(2, 16, 32, 3, 100);        // kit-sized: a graph's nodes do
    using Groups = std::vector<std::vector<int>>;
    const struct {
        const char * what;
        EncoderCost cost;
        std::vector<int> lengths;
        // Groups run from short to long and hold input indices in ascending length. For {250, 100,
        // 249, 101} sorting gives 100, 101, 249, 250, so the groups are {1, 3} and {2, 0}, each
        // paying for one frame of padding. Items with a length of zero or below appear in no
        // group, so the caller has to answer for them itself.
        Groups want;
        // Lanes beyond the number of groups cause further splits where the frames are worth it.
        // Four equal items become two pairs on two lanes, but two items on four lanes stay at two
        // groups, and the tiny model stays at one.
        int lanes = 1;
    } cases[] = {
        {"nothing", full, {}, {}},
        {"equal lengths share one graph", full, {175, 175, 175}, {{0, 1, 2}}},
        {"the bench's unequal mix runs apart", full, {250, 200, 150, 100}, {{3}, {2}, {1}, {0}}},
        {"a frame of padding is cheaper than a graph", full, {250, 100, 249, 101}, {{1, 3}, {2, 0}}},
        {"tiny models pad everything", tiny, {31, 25, 1}, {{2, 1, 0}}},
        {"a deep SANM stack keeps the bench's mix apart", sanm_cost(70, 512, 2048, 11, 40), {171, 137, 104, 71},
         {{3}, {2}, {1}, {0}}},
        {"items without a frame join no group", tiny, {0, 31, -2}, {{1}}},
        {"ties keep their input order", full, {7, 9, 7, 9}, {{0, 2, 1, 3}}},
        {"idle lanes halve the largest group", full, {175, 175, 175, 175}, {{0, 1}, {2, 3}}, 2},
        {"each lane a group, the shorter half apart", full, {175, 170, 175}, {{1}, {0}, {2}}, 3},
        {"never more groups than items", full, {175, 175}, {{0}, {1}}, 4},
        {"enough groups for the lanes already", full, {250, 200, 150, 100}, {{3}, {2}, {1}, {0}}, 2},
        {"a tiny model's frames are not worth a lane", tiny, {31, 25, 1}, {{2, 1, 0}}, 4},
    };
    for (const auto & c : cases) EXPECT_EQ(plan_padded_groups(c.lengths, c.cost, c.lanes), c.want) << c.what;
}

// Graphs of separate groups compute at once on lanes of their own (a backend and scheduler each, the threads
// split), or one after another on the session's scratch; a failing group's status comes back.
TEST(ComputeGroups, LanesComputeTheirOwnGraphsAtOnce) {
    BackendPlan plan;
    plan.primary = ggml_backend_cpu_init();
    ASSERT_NE(plan.primary, nullptr);
    plan.primary_kind = BackendKind::Cpu;
    plan.backends = {plan.primary};
    const int n_groups = 5;
    // What a group saw while running. Each group writes to its own entry and the entries are read
    // after compute_groups has returned, so no lock is needed.
    struct Seen {
        ggml_backend_sched * sched = nullptr;
        int n_threads = 0;
        float value = 0;
        int calls = 0;
    };
    for (const int lanes : {1, 2, 3}) {
        SCOPED_TRACE(lanes);
        harkwell_session s;
        s.n_threads = 5;
        std::vector<Seen> seen(n_groups);
        std::atomic<int> running{0}, most{0};
        const harkwell_status st = compute_groups(s, plan, 64, n_groups, [&](GraphSlot & slot, int g) -> harkwell_status {
            const int now = ++running;
            // Raises most to now if it is lower. A failed exchange reloads m with the current
            // value, so the loop ends either when this write succeeds or when another lane has
            // already recorded at least as much.
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            // Hold the first groups until every lane started one (bounded, so one after another still ends).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (g < lanes && most.load() < lanes && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            // A slot serves several groups in turn, as five groups run on at most three lanes. The
            // context of the group before is freed here, and the last one is left in the slot.
            if (slot.ctx != nullptr) ggml_free(slot.ctx);
            slot.ctx = ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
            ggml_tensor * x = ggml_new_tensor_1d(slot.ctx, GGML_TYPE_F32, 4);
            ggml_set_input(x);
            // The factor differs per group, so with ones as input group 3 must read back 4. Any
            // other value would mean that graphs or buffers were mixed up between lanes.
            ggml_tensor * y = ggml_scale(slot.ctx, x, static_cast<float>(g + 1));
            ggml_set_output(y);
            ggml_cgraph * graph = ggml_new_graph(slot.ctx);
            ggml_build_forward_expand(graph, y);
            ggml_backend_sched_reset(slot.sched);
            if (!ggml_backend_sched_alloc_graph(slot.sched, graph)) return HARKWELL_ERR_OUT_OF_MEMORY;
            const float ones[4] = {1, 1, 1, 1};
            ggml_backend_tensor_set(x, ones, 0, sizeof ones);
            const harkwell_status cs = compute_group(slot, graph, "test");
            Seen & mine = seen[static_cast<size_t>(g)];
            // Fetches the last of the four floats, so a computation that stopped short would be
            // noticed.
            ggml_backend_tensor_get(y, &mine.value, 3 * sizeof(float), sizeof(float));
            mine.sched = slot.sched;
            mine.n_threads = slot.n_threads;
            ++mine.calls;
            --running;
            return cs;
        }, lanes);
        EXPECT_EQ(st, HARKWELL_OK);
        // Equality checks both directions: the lanes did overlap, and no more groups ran at once
        // than there were lanes.
        EXPECT_EQ(most.load(), lanes);
        std::set<ggml_backend_sched *> scheds;
        std::multiset<int> threads;
        for (int g = 0; g < n_groups; ++g) {
            const Seen & x = seen[static_cast<size_t>(g)];
            EXPECT_EQ(x.calls, 1) << g;
            EXPECT_EQ(x.value, static_cast<float>(g + 1)) << g;
            // The insertion reports true the first time a scheduler is seen, so the thread count
            // is recorded once per lane and not once per group.
            if (scheds.insert(x.sched).second) threads.insert(x.n_threads);
        }
        EXPECT_EQ(scheds.size(), static_cast<size_t>(lanes));
        EXPECT_EQ(scheds.count(s.sched), lanes == 1 ? 1u : 0u) << "one lane is the session's own scratch";
        // Indexed by lanes - 1. The session's five threads are shared out without loss: 5, then 2
        // + 3, then 1 + 2 + 2. The multiset sorts them, so it does not matter which lane gets the
        // smaller share.
        const std::multiset<int> split[] = {{5}, {2, 3}, {1, 2, 2}};
        EXPECT_EQ(threads, split[lanes - 1]);
        // Comes after the comparison with s.sched above, and lets the second call on this session
        // start without the graphs of the first.
        s.release_scratch();

        // Once a failure is seen no group starts. Other lanes may start groups while the failing one
        // is between its return and the stop (a loaded machine can hold it there), so those groups
        // take a while each: a batch that does not stop runs all fifty.
        std::atomic<int> started{0};
        EXPECT_EQ(compute_groups(s, plan, 64, 50, [&](GraphSlot &, int g) -> harkwell_status {
            ++started;
            if (g == 1) return HARKWELL_ERR_OUT_OF_MEMORY;
            if (g > 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return HARKWELL_OK;
        }, lanes), HARKWELL_ERR_OUT_OF_MEMORY);
        // With a single lane the outcome is exact: group 0 succeeds, group 1 fails and nothing
        // follows, so two have started. With more lanes just an upper bound can be given.
        if (lanes == 1) {
            EXPECT_EQ(started.load(), 2) << "no group starts after a failure";
        } else {
            EXPECT_LT(started.load(), 50) << "no group starts after a failure is seen";
        }
        s.release_scratch();
    }
}

class MaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = ggml_backend_cpu_init();
        ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(ip);
        t_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 4, 3);
        // Must follow the creation of the tensor, because the allocation covers the tensors that
        // the context holds at that moment.
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    }
    void TearDown() override {
        ggml_backend_buffer_free(buf_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    // Returns the 4 * 3 values with the frames running fastest, so each run of four belongs to one
    // item.
    std::vector<float> read() {
        std::vector<float> v(12);
        ggml_backend_tensor_get(t_, v.data(), 0, sizeof(float) * 12);
        return v;
    }
    ggml_backend_t backend_ = nullptr;
    ggml_context * ctx_ = nullptr;
    ggml_tensor * t_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
};

// Lengths are clamped to the range from 0 to 4 in both masks: 9 counts as 4, and -1 as 0. The
// masks have opposite senses. The first is added to attention scores, with 0 for a frame to keep
// and a large negative value for padding; the second is a factor of 1 or 0.
TEST_F(MaskTest, KeyPaddingAndValidFrames) {
    const float H = -1e30f;
    fill_keypad_mask(t_, {2, 9, 0}, 4, 3);
    EXPECT_EQ(read(), (std::vector<float>{0, 0, H, H, 0, 0, 0, 0, H, H, H, H}));
    fill_valid_frame_mask(t_, {2, 4, -1}, 4, 3);
    EXPECT_EQ(read(), (std::vector<float>{1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}));
    fill_keypad_mask(nullptr, {2}, 4, 1);  // no tensor: nothing happens
    fill_valid_frame_mask(nullptr, {2}, 4, 1);
}

// An abort callback that agrees to stop after a given number of polls. The counter is compared
// before it is raised, so with allowed = 2 the first two polls answer false and the third true.
struct AbortAfter {
    int allowed;
    int calls = 0;
    static bool cb(void * self) {
        auto * a = static_cast<AbortAfter *>(self);
        return a->calls++ >= a->allowed;
    }
};

// The callback writes its result into the session, and the batch code moves it to batch_results
// after each item. With a stride of 2, the slices start at values 0, 2 and 4. The truncated item
// keeps its text and its status, and the call as a whole still succeeds.
TEST(DecodeBatchSlices, OneResultPerItemWithSharedTimes) {
    harkwell_session s;
    s.decode_us = 5;
    const std::vector<float> out{0, 1, 2, 3, 4, 5};
    std::vector<float> firsts;
    const harkwell_status st = decode_batch_slices(&s, 3, out.data(), 2, 1000, 301, [&](int i, const float * slice) {
        firsts.push_back(slice[0]);
        s.full_text = "item" + std::to_string(i);
        s.has_result = true;
        return i == 1 ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
    });
    EXPECT_EQ(st, HARKWELL_OK);
    EXPECT_EQ(firsts, (std::vector<float>{0, 2, 4}));
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[1].full_text, "item1");
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s.batch_results[2].status, HARKWELL_OK);
    // Encoder and frontend times were measured for the whole batch and are divided evenly in whole
    // microseconds: 1000 / 3 = 333 and 301 / 3 = 100. The remainder is dropped, so the shares need
    // not add up to the total.
    EXPECT_EQ(s.batch_results[0].encode_us, 333);
    EXPECT_EQ(s.batch_results[0].frontend_us, 100);
    EXPECT_EQ(s.batch_results[0].decode_us, 5);
}

TEST(DecodeBatchSlices, EmptyBatchAndAbort) {
    harkwell_session s;
    // With no items the output pointer may be null and the stride 0, since no slice is formed.
    EXPECT_EQ(decode_batch_slices(&s, 0, nullptr, 0, 10, 10, [](int, const float *) { return HARKWELL_OK; }), HARKWELL_OK);
    EXPECT_TRUE(s.batch_results.empty());

    // The callback is polled before each item. Two items pass, the third poll stops the batch, and
    // the results of the first two stay available beside the aborted status.
    AbortAfter abort{2};
    s.abort_callback = &AbortAfter::cb;
    s.abort_user_data = &abort;
    std::vector<float> out(4);
    int calls = 0;
    EXPECT_EQ(decode_batch_slices(&s, 4, out.data(), 1, 0, 0, [&](int, const float *) {
        ++calls;
        return HARKWELL_OK;
    }), HARKWELL_ERR_ABORTED);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(s.batch_results.size(), 2u);
    EXPECT_TRUE(s.aborted);
}

// An item that fails part-way keeps what it wrote only where the family asks for it; the others keep the
// transcript rules (18 keeps its text, other failures an empty result).
TEST(RunSerially, EachKeepRecordsItemsAsItPromises) {
    struct Case {
        SerialKeep keep;
        std::vector<std::string> texts;  // per item: its result's text
        std::vector<bool> has_result;
    };
    const Case cases[] = {
        {SerialKeep::Transcript, {"whole", "", "cut", ""}, {true, false, true, false}},
        {SerialKeep::AsLeft, {"whole", "", "cut", "partial"}, {true, false, true, true}},
    };
    const harkwell_status statuses[] = {HARKWELL_OK, HARKWELL_ERR_INVALID_ARGUMENT, HARKWELL_ERR_OUTPUT_TRUNCATED,
                                        HARKWELL_ERR_GGUF_LOAD};
    for (const Case & c : cases) {
        SCOPED_TRACE(static_cast<int>(c.keep));
        harkwell_session s;
        // A result from earlier use of the session. It must be gone before the first item runs,
        // which the check inside the callback confirms for each item that runs.
        s.full_text = "left over";
        s.has_result = true;
        const float sample = 0.0f;
        // The second item has a null pointer despite a count of 1. It is answered with an
        // invalid-argument status without a call, and it still takes a place in the results so
        // that indices match the input.
        const float * pcm[] = {&sample, nullptr, &sample, &sample};
        const int32_t counts[] = {1, 1, 1, 1};
        const char * written[] = {"whole", "", "cut", "partial"};
        int item = 0;
        const harkwell_status st = run_serially(s, pcm, counts, 4, [&](const float *, int32_t) {
            // The callback isn't told which item it serves, so it counts for itself and has to
            // step over the one that is skipped.
            if (item == 1) ++item;  // the item without samples is never run
            EXPECT_TRUE(s.full_text.empty());
            s.full_text = written[item];
            s.has_result = true;
            s.decode_us = 7;
            return statuses[item++];
        }, c.keep);
        EXPECT_EQ(st, HARKWELL_OK);
        EXPECT_EQ(item, 4);
        ASSERT_EQ(s.batch_results.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(s.batch_results[i].status, statuses[i]);
            EXPECT_EQ(s.batch_results[i].full_text, c.texts[i]);
            EXPECT_EQ(s.batch_results[i].has_result, c.has_result[i]);
        }
        // The times follow the text. The last item failed after setting 7, and the transcript mode
        // replaces its result with an empty one whose time is 0, while the other mode keeps both.
        EXPECT_EQ(s.batch_results[3].decode_us, c.keep == SerialKeep::AsLeft ? 7 : 0);
    }
}

// An item whose run aborts ends the batch only in the mode that asks for it, and then with 13 even when it is
// the last item; the other modes go on and answer 0.
TEST(RunSerially, AnAbortedItemEndsTheBatchOnlyWhereAsked) {
    struct Case {
        SerialKeep keep;
        int aborting;  // the item whose run answers 13
        harkwell_status want;
        // How often the callback ran and how many results were recorded. They agree in these rows,
        // as the aborted item gets an entry of its own and the items after an early end get none.
        size_t runs, results;
    };
    const Case cases[] = {
        {SerialKeep::TranscriptUntilAbort, 1, HARKWELL_ERR_ABORTED, 2, 2},
        {SerialKeep::TranscriptUntilAbort, 2, HARKWELL_ERR_ABORTED, 3, 3},
        {SerialKeep::Transcript, 1, HARKWELL_OK, 3, 3},
        {SerialKeep::Transcript, 2, HARKWELL_OK, 3, 3},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.keep) << " aborting " << c.aborting);
        harkwell_session s;
        const float sample = 0.0f;
        const float * pcm[] = {&sample, &sample, &sample};
        const int32_t counts[] = {1, 1, 1};
        int item = 0;
        const harkwell_status st = run_serially(s, pcm, counts, 3, [&](const float *, int32_t) {
            s.full_text = "text";
            // The counter is compared before it is raised, so the item with the index c.aborting
            // is the one that aborts.
            return item++ == c.aborting ? HARKWELL_ERR_ABORTED : HARKWELL_OK;
        }, c.keep);
        EXPECT_EQ(st, c.want);
        EXPECT_EQ(static_cast<size_t>(item), c.runs);
        // Fatal, because the lines below index the results with the aborted item, which would be
        // out of range if it had not been recorded.
        ASSERT_EQ(s.batch_results.size(), c.results);
        EXPECT_EQ(s.batch_results[static_cast<size_t>(c.aborting)].status, HARKWELL_ERR_ABORTED);
        // The item had written "text" before it aborted, and both modes drop it. Results finished
        // earlier keep theirs, as the check on item 0 shows.
        EXPECT_TRUE(s.batch_results[static_cast<size_t>(c.aborting)].full_text.empty());
        EXPECT_EQ(s.batch_results[0].full_text, "text");
    }
}

}  // namespace
}  // namespace harkwell::batch_test
