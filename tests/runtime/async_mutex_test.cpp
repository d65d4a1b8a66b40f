/*
 * Checks that one mutex serves plain threads and coroutines alike, whichever kind holds it and
 * whichever waits. The tests that need a queued contender poll waiting() through eventually before
 * they release, so the handover itself is exercised and not a lock that happened to be free.
 * Ownership travels in a movable guard, which unlocks explicitly or when it goes out of scope.
 */
#include "runtime/async_mutex.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "test_util.h"

namespace quorvel::runtime {
namespace {

using test::eventually;
using namespace std::chrono_literals;

TEST(AsyncMutex, TryLockFailsWhileHeldOrWaitedFor) {
    AsyncMutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(m.try_lock());

    std::thread waiter([&] { auto w = m.lock(); });
    ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
    g->unlock();
    waiter.join();
    // The joined thread has destroyed its guard, so the mutex must be free again.
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, GuardTakenInACoroutineIsReleasedOnAPlainThread) {
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    AsyncMutex m;
    auto take = [&]() -> asio::awaitable<AsyncMutex::Guard> { co_return co_await m.async_lock(); };
    auto guard = rt.spawn(take()).get();
    ASSERT_TRUE(guard.owns_lock());

    // A coroutine queued behind it is woken by the release on this thread.
    auto second = [&]() -> asio::awaitable<bool> {
        auto g = co_await m.async_lock();
        co_return g.owns_lock();
    };
    auto got = rt.spawn(second());
    ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
    std::thread([g = std::move(guard)]() mutable { g.unlock(); }).join();
    EXPECT_TRUE(got.get());
    EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, ThreadsAndCoroutinesSerialise) {
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    AsyncMutex m;
    long counter = 0;  // plain data: the mutex alone orders the accesses
    constexpr int kOps = 500;

    auto coro = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kOps; ++i) {
            auto g = co_await m.async_lock();
            ++counter;
        }
    };
    std::vector<std::future<void>> coros;
    for (int c = 0; c < 3; ++c) coros.push_back(rt.spawn(coro()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kOps; ++i) {
                // An empty g stays in scope through the else branch but holds no lock, so calling
                // lock() there can't block on itself.
                if (auto g = m.try_lock()) {
                    ++counter;
                } else {
                    auto g2 = m.lock();
                    ++counter;
                }
            }
        });
    }
    for (auto & t : threads) t.join();
    for (auto & f : coros) f.get();
    // 3 coroutines and 3 threads add 500 each, 3000 in all; two overlapping increments could lose
    // one and leave the total short.
    EXPECT_EQ(counter, 6 * kOps);
}

}  // namespace
}  // namespace quorvel::runtime
