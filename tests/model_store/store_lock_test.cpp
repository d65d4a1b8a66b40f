/*
 * Checks that StoreLock serves waiting threads in arrival order, and that a hold follows its guard
 * through moves and across threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "model_store/store_lock.h"

using quorvel::model_store::StoreLock;
using namespace std::chrono_literals;

namespace {

void wait_for_queue(const StoreLock & l, std::uint64_t n) {
    while (l.queue_length() < n) std::this_thread::sleep_for(1ms);
}

TEST(StoreLock, WaitersAreServedInArrivalOrderAndTryLockNeverJumpsTheQueue) {
    StoreLock lock;
    auto held = lock.lock();
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            auto g = lock.lock();
            std::lock_guard l(mu);
            order.push_back(i);
        });
        // The queue length includes the holder: for i = 0 the target is 2, the guard held above
        // plus the first waiter. Waiting here before the next thread starts fixes the arrival
        // order that the vector is compared with.
        wait_for_queue(lock, static_cast<std::uint64_t>(i) + 2);
    }
    EXPECT_FALSE(lock.try_lock().has_value());
    held.release();
    for (auto & t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(lock.is_locked());
    auto free = lock.try_lock();
    ASSERT_TRUE(free.has_value());
    EXPECT_TRUE(free->owns());
}

TEST(StoreLock, GuardReleasedOnAnotherThread) {
    StoreLock lock;
    auto g = lock.lock();
    std::thread([g = std::move(g)]() mutable { g.release(); }).join();
    EXPECT_FALSE(lock.is_locked());

    // Moving a guard onto one that holds releases the old hold first.
    auto a = lock.lock();
    StoreLock other;
    auto b = other.lock();
    b = std::move(a);
    EXPECT_FALSE(other.is_locked());
    EXPECT_TRUE(lock.is_locked());
}

}  // namespace
