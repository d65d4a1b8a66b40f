/*
 * Checks FairRwLock with plain threads and with coroutines spawned on a Runtime. Most cases take
 * the lock on the test thread, start a contender, poll lock.waiting() until it is queued, and then
 * let go. The polling fixes the arrival order, since a started thread may reach the lock at any
 * moment. Contenders report through a Journal, a promise or an atomic counter.
 */
#include "runtime/rw_lock.h"

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "test_util.h"

namespace quorvel::runtime {
namespace {

using test::eventually;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Acquisitions in the order they happened, recorded while the lock is held.
struct Journal {
    // Readers share the lock under test, so R1 and R2 may call add at the same moment; this mutex
    // keeps push_back exclusive.
    std::mutex m;
    std::vector<std::string> order;
    void add(std::string s) {
        std::lock_guard lk(m);
        order.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard lk(m);
        return order;
    }
};

TEST(FairRwLock, WaitingWriterBlocksReadersThatArriveAfterIt) {
    FairRwLock lock;
    Journal j;
    auto first_read = lock.read();

    std::thread writer([&] {
        auto g = lock.write();
        j.add("W");
    });
    // Without this wait, try_read below could run before the writer has queued, find just a reader
    // inside and succeed.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));

    // Only a reader holds the lock, yet a new reader must queue behind the writer.
    EXPECT_FALSE(lock.try_read());
    std::thread late_reader([&] {
        auto g = lock.read();
        j.add("R");
    });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
    EXPECT_TRUE(j.get().empty());

    // The writer journals before it drops its guard, and the reader gets in after that, so W comes
    // first however the threads are scheduled.
    first_read.unlock();
    writer.join();
    late_reader.join();
    EXPECT_EQ(j.get(), (std::vector<std::string>{"W", "R"}));
}

TEST(FairRwLock, ServesWaitersInArrivalOrderAndGroupsAdjacentReaders) {
    FairRwLock lock;
    Journal j;
    std::atomic<bool> together{true};
    std::atomic<int> readers_in{0};
    auto held = lock.write();

    const std::vector<std::string> arrivals{"R1", "R2", "W3", "R4", "W5"};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const auto name = arrivals[i];
        threads.emplace_back([&, name] {
            if (name[0] == 'W') {
                auto g = lock.write();
                j.add(name);
            } else {
                auto g = lock.read();
                j.add(name);
                // R1 and R2 are granted together: each sees the other inside.
                ++readers_in;
                // R1 and R2 stay inside until the counter reaches 2. If the lock let them in one
                // at a time, the first would wait in vain and clear the flag. R4 enters alone
                // between two writers and has nobody to meet.
                if (name != "R4" && !eventually([&] { return readers_in >= 2; })) together = false;
            }
        });
        ASSERT_TRUE(eventually([&] { return lock.waiting() == i + 1; }));  // arrival order is fixed
    }
    held.unlock();
    for (auto & t : threads) t.join();

    auto order = j.get();
    ASSERT_EQ(order.size(), 5u);
    // R1 and R2 may journal in either order, hence the set; the other positions are exact.
    EXPECT_EQ((std::set<std::string>{order[0], order[1]}), (std::set<std::string>{"R1", "R2"}));
    EXPECT_EQ(order[2], "W3");
    EXPECT_EQ(order[3], "R4");
    EXPECT_EQ(order[4], "W5");
    EXPECT_TRUE(together);
}

TEST(FairRwLock, ReadGuardDroppedOnAnotherThreadReleasesTheLock) {
    FairRwLock lock;
    auto g = lock.read();
    std::promise<void> writer_in;
    std::thread writer([&] {
        auto w = lock.write();
        writer_in.set_value();
    });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));

    std::thread other([g = std::move(g)]() mutable { g.unlock(); });
    other.join();
    // The promise is set inside the write lock, so a ready future shows that the unlock on the
    // other thread let the queued writer in.
    EXPECT_EQ(writer_in.get_future().wait_for(quorvel::test::kHangLimit), std::future_status::ready);
    writer.join();
    EXPECT_FALSE(g.owns_lock());  // the moved-from guard owns nothing and releases nothing
    EXPECT_TRUE(lock.try_write());
}

TEST(FairRwLock, TryLockTable) {
    enum class Held { Nothing, Reader, Writer, ReaderAndQueuedWriter };
    struct Case {
        Held held;
        bool read_ok;
        bool write_ok;
    };
    const Case cases[] = {
        {Held::Nothing, true, true},
        {Held::Reader, true, false},
        {Held::Writer, false, false},
        {Held::ReaderAndQueuedWriter, false, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(static_cast<int>(c.held));
        FairRwLock lock;
        std::optional<FairRwLock::ReadGuard> r;
        std::optional<FairRwLock::WriteGuard> w;
        std::thread queued;
        if (c.held == Held::Reader || c.held == Held::ReaderAndQueuedWriter) r = lock.read();
        if (c.held == Held::Writer) w = lock.write();
        if (c.held == Held::ReaderAndQueuedWriter) {
            queued = std::thread([&] { auto g = lock.write(); });
            ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
        }
        {
            // Scoped so that a granted read is given back before try_write; in the Nothing row it
            // would otherwise block the write that the table expects to succeed.
            auto tr = lock.try_read();
            EXPECT_EQ(tr.has_value(), c.read_ok);
        }
        {
            auto tw = lock.try_write();
            EXPECT_EQ(tw.has_value(), c.write_ok);
        }
        // The guards go before the join: in the last row the queued writer is blocked by r, and
        // joining first would wait forever.
        r.reset();
        w.reset();
        if (queued.joinable()) queued.join();
        EXPECT_EQ(lock.readers(), 0u);
        EXPECT_FALSE(lock.write_locked());
    }
}

TEST(FairRwLock, AwaitingCoroutineLeavesItsIoThreadFree) {
    // With a single io thread, an async_write that blocked instead of suspending would keep the
    // posted job from running.
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    FairRwLock lock;
    auto reader = lock.read();

    // Coroutine lambdas are named so that their captures outlive the coroutine.
    auto writer = [&]() -> asio::awaitable<int> {
        auto g = co_await lock.async_write();
        // Evaluated while g is alive, so 1 means the coroutine held the write lock. g is destroyed
        // before the coroutine finishes, which is why the lock is free after done.get().
        co_return lock.write_locked() ? 1 : 0;
    };
    auto done = rt.spawn(writer());
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));

    // The only io thread still runs other work while the coroutine waits.
    std::promise<void> ran;
    rt.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(quorvel::test::kHangLimit), std::future_status::ready);

    reader.unlock();
    EXPECT_EQ(done.get(), 1);
    EXPECT_FALSE(lock.write_locked());
}

TEST(FairRwLock, CancelledAsyncWaiterLeavesTheQueue) {
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    FairRwLock lock;
    auto reader = lock.read();

    auto impatient_writer = [&]() -> asio::awaitable<std::size_t> {
        // The || operator waits for the first side to succeed, cancels the other and returns a
        // variant. The reader is held throughout, so the write cannot be granted and index 1, the
        // sleep, has to win.
        auto r = co_await (lock.async_write() || sleep_for(20ms));
        co_return r.index();
    };
    auto outcome = rt.spawn(impatient_writer());
    EXPECT_EQ(outcome.get(), 1u);  // the timer won
    EXPECT_EQ(lock.waiting(), 0u);
    // A writer left behind in the queue would keep every new reader out.
    EXPECT_TRUE(lock.try_read());
    reader.unlock();
    EXPECT_TRUE(lock.try_write());
}

TEST(FairRwLock, ThreadsAndCoroutinesKeepWritesExclusive) {
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    FairRwLock lock;
    long a = 0, b = 0;  // plain data: the lock alone orders the accesses
    std::atomic<int> torn{0};
    constexpr int kOps = 400;

    // Serves the threads only; the coroutines repeat the loop because co_await has to stand in the
    // coroutine's own body.
    auto body = [&](int seed, auto read, auto write) {
        for (int i = 0; i < kOps; ++i) {
            if ((i + seed) % 3 == 0) {
                write();
            } else {
                read();
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            body(
                t,
                [&] {
                    auto g = lock.read();
                    // A difference means this reader got in between a writer's ++a and ++b. The
                    // counter is atomic because several readers can be inside at once.
                    if (a != b) ++torn;
                },
                [&] {
                    auto g = lock.write();
                    ++a;
                    ++b;
                });
        });
    }
    auto coro = [&](int c) -> asio::awaitable<void> {
        for (int i = 0; i < kOps; ++i) {
            if ((i + c) % 3 == 0) {
                auto g = co_await lock.async_write();
                ++a;
                ++b;
            } else {
                auto g = co_await lock.async_read();
                if (a != b) ++torn;
            }
        }
    };
    std::vector<std::future<void>> coros;
    for (int c = 0; c < 3; ++c) coros.push_back(rt.spawn(coro(c)));
    for (auto & t : threads) t.join();
    for (auto & f : coros) f.get();
    EXPECT_EQ(torn.load(), 0);
    // Over 400 rounds, (i + seed) % 3 == 0 holds 134 times for seed 0 and 133 times for seeds 1
    // and 2, together 400. Threads and coroutines use the same three seeds, so the total is 800 =
    // 6 * 400 / 3; a lost increment would lower it.
    EXPECT_EQ(a, 6 * kOps / 3);
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace quorvel::runtime
