// The decode step's worker pool: every run does all of its work whichever workers come to it, each that comes with
// an index of its own below the thread count; runs back to back (workers still spinning) and apart (workers
// asleep); pools made and dropped at once, before their workers have started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/step/step_pool.h"

namespace harkwell::step_pool_test {
namespace {

namespace sp = harkwell::step_pool;

struct Work {
    static constexpr int kItems = 257;
    std::atomic<int> next{0};
    std::atomic<int> items[kItems] = {};
    std::atomic<uint32_t> seen{0};  // a bit for each index that came
    std::atomic<bool> bad_index{false};
};

void take_items(void * arg, int ith, int nth) {
    Work & w = *static_cast<Work *>(arg);
    if (ith < 0 || ith >= nth || (w.seen.fetch_or(1u << ith) & (1u << ith)) != 0) w.bad_index = true;
    for (int i = w.next.fetch_add(1); i < Work::kItems; i = w.next.fetch_add(1)) w.items[i].fetch_add(1);
}

TEST(StepPool, EveryRunDoesAllItsWorkOnceWithDistinctIndices) {
    for (int threads : {1, 2, 4, 7}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        sp::Pool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        for (int run = 0; run < 300; ++run) {
            // Every tenth run after a pause: the workers have gone to sleep and must be woken.
            if (run % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            Work w;
            pool.run(take_items, &w);
            ASSERT_FALSE(w.bad_index) << "run " << run;
            EXPECT_NE(w.seen & 1u, 0u) << "the caller is index 0";
            for (int i = 0; i < Work::kItems; ++i) ASSERT_EQ(w.items[i].load(), 1) << "run " << run << " item " << i;
        }
    }
}

TEST(StepPool, MadeAndDroppedAtOnce) {
    for (int i = 0; i < 50; ++i) {
        sp::Pool pool(4);
        if (i % 2 == 0) {
            Work w;
            pool.run(take_items, &w);
            EXPECT_FALSE(w.bad_index);
        }
    }
}

}  // namespace
}  // namespace harkwell::step_pool_test
