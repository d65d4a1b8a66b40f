#include "runtime/runtime.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "runtime/await_on_main.h"
#include "runtime/describe.h"
#include "runtime/channel.h"
#include "runtime/fake_main_loop.h"
#include "runtime/limited_call.h"
#include "runtime/serial_jobs.h"
#include "runtime/oneshot.h"
#include "test_util.h"

namespace quorvel::runtime {
namespace {

using test::eventually;
using namespace std::chrono_literals;

TEST(Describe, TellsWhatWasThrownOrTheCallersFallback) {
    struct Odd {};
    const std::pair<std::exception_ptr, const char *> cases[] = {
        {std::make_exception_ptr(std::runtime_error("boom")), "boom"},
        {std::make_exception_ptr(std::string("owned text")), "owned text"},
        {std::make_exception_ptr("static text"), "static text"},
        {std::make_exception_ptr(Odd{}), "未知错误"},
        {std::exception_ptr{}, "未知错误"},
    };
    for (const auto & [e, text] : cases) EXPECT_EQ(describe(e, "未知错误"), text);
}

TEST(SpawnBlocking, ResultAndExceptionReachAPlainThread) {
    Runtime rt({.io_threads = 1, .blocking_threads = 2});
    auto ok = rt.spawn_blocking([&] { return rt.on_io_thread() ? -1 : 42; });
    EXPECT_EQ(ok.get(), 42);

    auto bad = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_TRUE(bad.wait_for(quorvel::test::kHangLimit));
    EXPECT_THROW(bad.get(), std::runtime_error);
}

TEST(SpawnBlocking, AwaitingCoroutineLeavesItsIoThreadFree) {
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto waiter = [&]() -> asio::awaitable<int> {
        // Named first: g++ 12 destroys a capturing lambda written inside co_await twice.
        auto job = [gate] {
            gate.wait();
            return 7;
        };
        co_return co_await rt.run_blocking(std::move(job));
    };
    auto result = rt.spawn(waiter());

    std::promise<void> ran;
    rt.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(quorvel::test::kHangLimit), std::future_status::ready);
    release.set_value();
    EXPECT_EQ(result.get(), 7);
}

// A shared job: each waiter has its own limit; one that runs out gets none and leaves the job
// running, the others get a copy of the value, or what the job threw. Waiting holds no io thread.
TEST(SpawnBlockingShared, EachWaiterHasItsOwnLimitAndGetsACopy) {
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    std::promise<void> release;
    auto job = rt.spawn_blocking_shared([gate = release.get_future().share()] {
        gate.wait();
        return std::string("answer");
    });
    auto wait_for = [](SharedBlockingTask<std::string> task, Clock::duration limit) -> asio::awaitable<std::optional<std::string>> {
        co_return co_await task.async_get_for(limit);
    };
    auto patient = rt.spawn(wait_for(job, std::chrono::hours(1)));
    auto hasty = rt.spawn(wait_for(job, 20ms));
    EXPECT_EQ(hasty.get(), std::nullopt) << "the job is held: the short limit runs out";
    EXPECT_FALSE(job.ready());
    release.set_value();
    EXPECT_EQ(patient.get(), "answer");
    EXPECT_EQ(rt.spawn(wait_for(job, 0ms)).get(), "answer") << "done already: no wait";

    auto failing = rt.spawn_blocking_shared([]() -> int { throw std::runtime_error("no server"); });
    auto wait_failing = [&]() -> asio::awaitable<std::optional<int>> { co_return co_await failing.async_get_for(std::chrono::hours(1)); };
    EXPECT_THROW(rt.spawn(wait_failing()).get(), std::runtime_error);
    EXPECT_THROW(rt.spawn(wait_failing()).get(), std::runtime_error);
}

// A coroutine of its own hands its value, or what it threw, to the coroutine that awaits it.
TEST(AwaitDetached, HandsBackTheResultOrTheException) {
    Runtime rt({.io_threads = 1, .blocking_threads = 1});  // one thread: the exception stays on it
    auto value = []() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        co_return 5;
    };
    auto thrower = []() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        throw std::runtime_error("task died");
    };
    auto caller = [&]() -> asio::awaitable<std::string> {
        const int v = co_await rt.await_detached(value());
        std::string what;
        try {
            co_await rt.await_detached(thrower());
        } catch (const std::runtime_error & e) {
            what = e.what();
        }
        co_return std::to_string(v) + " " + what;
    };
    EXPECT_EQ(rt.spawn(caller()).get(), "5 task died");
}

// The caller is cancelled while its detached task is still waiting; the task still finishes.
TEST(SpawnDetached, TaskOutlivesItsCancelledCaller) {
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    auto [go_tx, go_rx] = oneshot<int>();
    std::promise<int> finished;
    std::promise<void> caller_ended;

    auto task = [](OneshotReceiver<int> go, std::promise<int> & finished) -> asio::awaitable<void> {
        auto v = co_await go.async_recv();
        finished.set_value(v.value_or(-1));
    };
    auto caller = [&]() -> asio::awaitable<void> {
        rt.spawn_detached(task(std::move(go_rx), finished));
        co_await sleep_for(1h);  // cancelled long before this
    };
    auto strand = rt.make_strand();
    asio::cancellation_signal cancel;
    asio::co_spawn(strand, caller(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { caller_ended.set_value(); }));
    // Emitting on the caller's strand keeps the signal from racing the coroutine.
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(caller_ended.get_future().wait_for(quorvel::test::kHangLimit), std::future_status::ready);

    auto f = finished.get_future();
    EXPECT_EQ(f.wait_for(10ms), std::future_status::timeout);  // still waiting for its input
    std::move(go_tx).send(5);
    ASSERT_EQ(f.wait_for(quorvel::test::kHangLimit), std::future_status::ready);
    EXPECT_EQ(f.get(), 5);
}

TEST(Timers, AfterFiresOnceAndCancelPreventsIt) {
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    std::atomic<int> fired{0};
    const auto start = Clock::now();
    std::promise<Clock::time_point> at;
    auto h = rt.after(20ms, [&] {
        ++fired;
        at.set_value(Clock::now());
    });
    EXPECT_GE(at.get_future().get() - start, 20ms);
    EXPECT_FALSE(h.active());
    EXPECT_FALSE(h.cancel());

    std::atomic<bool> late{false};
    auto never = rt.after(1h, [&] { late = true; });
    EXPECT_TRUE(never.cancel());
    EXPECT_FALSE(never.active());
    EXPECT_EQ(fired.load(), 1);
}

// cancel() and the firing race: exactly one of them wins for every timer.
TEST(Timers, CancelRacingTheFiringHasOneWinner) {
    Runtime rt({.io_threads = 3, .blocking_threads = 1});
    constexpr int kThreads = 4, kTimers = 200;
    std::atomic<int> fired{0}, cancelled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTimers; ++i) {
                auto h = rt.after(std::chrono::microseconds((i + t) % 50), [&] { ++fired; });
                if ((i % 7) != 0) std::this_thread::yield();
                if (h.cancel()) ++cancelled;
            }
        });
    }
    for (auto & t : threads) t.join();
    EXPECT_EQ(fired + cancelled, kThreads * kTimers);
}

TEST(Timers, PeriodicTicksUntilCancelled) {
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    std::atomic<int> ticks{0};
    std::atomic<int> inside{0}, overlapped{0};
    auto h = rt.every(2ms, [&] {
        if (++inside > 1) ++overlapped;
        std::this_thread::sleep_for(1ms);
        --inside;
        ++ticks;
    });
    ASSERT_TRUE(eventually([&] { return ticks >= 5; }));
    EXPECT_TRUE(h.cancel());
    const int at_cancel = ticks;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), at_cancel);  // no tick runs or starts after cancel() returns
    EXPECT_EQ(overlapped.load(), 0);

    // A tick may cancel its own timer.
    std::atomic<int> self_ticks{0};
    TimerHandle self;
    std::promise<void> stopped;
    std::mutex m;
    {
        std::lock_guard lk(m);
        self = rt.every(1ms, [&] {
            std::lock_guard lk(m);
            if (++self_ticks == 3) {
                self.cancel();
                stopped.set_value();
            }
        });
    }
    ASSERT_EQ(stopped.get_future().wait_for(quorvel::test::kHangLimit), std::future_status::ready);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(self_ticks.load(), 3);
}

TEST(Timers, SleepInACoroutine) {
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    auto nap = []() -> asio::awaitable<Clock::duration> {
        const auto start = Clock::now();
        co_await sleep_for(15ms);
        co_return Clock::now() - start;
    };
    EXPECT_GE(rt.spawn(nap()).get(), 15ms);
}

// Shutdown with a ticking timer, coroutines parked on a channel and on a timer, and a blocking job
// in flight. The parked coroutines are gone when shutdown returns: what their frames hold may refer
// to objects their owner destroys before the run time.
TEST(Runtime, ShutdownStopsIoWaitsForBlockingJobsAndDropsParkedCoroutines) {
    struct Held {
        explicit Held(std::atomic<int> & n) : n(n) { ++n; }
        ~Held() { --n; }
        std::atomic<int> & n;
    };
    std::atomic<int> held{0};
    std::atomic<bool> job_done{false};
    auto [tx, rx] = unbounded_channel<int>();
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    auto ticking = rt.every(1ms, [] {});
    auto on_channel = [](std::atomic<int> & n, Receiver<int> rx) -> asio::awaitable<void> {
        Held h(n);
        co_await rx.async_recv();
    };
    auto on_timer = [](std::atomic<int> & n) -> asio::awaitable<void> {
        Held h(n);
        co_await sleep_for(1h);
    };
    rt.spawn_detached(on_channel(held, std::move(rx)));
    rt.spawn_detached(on_timer(held));
    std::promise<void> started;
    auto job = rt.spawn_blocking([&] {
        started.set_value();
        std::this_thread::sleep_for(20ms);
        job_done = true;
    });
    started.get_future().wait();
    ASSERT_TRUE(eventually([&] { return held == 2; }));
    rt.shutdown();
    EXPECT_TRUE(job_done);
    EXPECT_EQ(held, 0);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_THROW(rt.spawn_blocking([] {}).get(), std::runtime_error);
    // Timers and coroutines still work against the stopped run time, and nothing runs.
    ticking.cancel();
    rt.after(1ms, [] { ADD_FAILURE() << "fired after shutdown"; }).detach();
    rt.spawn_detached(on_timer(held));
    EXPECT_EQ(held, 0);
}

TEST(FakeMainLoop, CallOnMainFromOtherThreadsAndFromMainItself) {
    FakeMainLoop main;
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    auto on_main = [&] { return main.is_main_thread(); };
    EXPECT_TRUE(call_on_main(main, on_main).get());
    EXPECT_TRUE(rt.spawn_blocking([&] { return call_on_main(main, on_main).get(); }).get());
    EXPECT_FALSE(main.is_main_thread());

    // On the main thread it runs at once instead of deadlocking on its own queue.
    std::promise<bool> nested;
    main.post([&] { nested.set_value(call_on_main(main, [] { return 1; }).get() == 1); });
    EXPECT_TRUE(nested.get_future().get());

    std::vector<int> order;  // touched only on the main thread
    for (int i = 0; i < 5; ++i) main.post([&, i] { order.push_back(i); });
    main.flush();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Awaiting the main loop holds no thread: with the loop busy and one io thread, that thread still
// runs other work; when the loop gets to it, the work runs there and its value or exception comes
// back to the coroutine.
TEST(AwaitOnMain, SuspendsWithoutHoldingAThreadAndHandsBackTheResult) {
    FakeMainLoop main;
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    std::promise<void> release;
    main.post([gate = release.get_future().share()] { gate.wait(); });  // the loop is busy

    auto ask = [&]() -> asio::awaitable<bool> {
        auto work = [&] { return main.is_main_thread(); };
        co_return co_await await_on_main(main, std::move(work));
    };
    auto ask_failing = [&]() -> asio::awaitable<int> {
        auto work = []() -> int { throw std::runtime_error("no window"); };
        co_return co_await await_on_main(main, std::move(work));
    };
    auto on_main = rt.spawn(ask());
    auto fails = rt.spawn(ask_failing());
    std::promise<void> ran;
    rt.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(quorvel::test::kHangLimit), std::future_status::ready) << "the io thread is free";
    EXPECT_EQ(on_main.wait_for(0s), std::future_status::timeout);

    release.set_value();
    EXPECT_TRUE(on_main.get());
    EXPECT_THROW(fails.get(), std::runtime_error);
}

// A loop that has ended drops what is posted to it: the wait ends with an error instead of never.
TEST(AwaitOnMain, WorkTheLoopDropsEndsTheWait) {
    struct EndedLoop final : MainThread {
        void post(std::function<void()>) override {}
        bool is_main_thread() const override { return false; }
    } ended;
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    auto ask = [&]() -> asio::awaitable<int> {
        auto work = [] { return 1; };
        co_return co_await await_on_main(ended, std::move(work));
    };
    auto r = rt.spawn(ask());
    EXPECT_THROW(r.get(), std::runtime_error);
}

// A call that hangs is answered with none at its limit and keeps its thread; once `max_late` such
// calls hang, further calls are refused at once without reaching the pool, and a hung call that
// finally ends makes room again.
TEST(LimitedCalls, HungCallsAreAbandonedAndCappedUntilTheyEnd) {
    Runtime rt({.io_threads = 1, .blocking_threads = 3});
    LimitedCalls calls(rt, 50ms, 2);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> started{0};
    auto hang = [&]() -> asio::awaitable<std::optional<int>> {
        auto job = [gate, &started] {
            ++started;
            gate.wait();
            return 1;
        };
        co_return co_await calls.call(std::move(job));
    };
    auto quick = [&]() -> asio::awaitable<std::optional<int>> {
        auto job = [&started] {
            ++started;
            return 2;
        };
        co_return co_await calls.call(std::move(job));
    };
    EXPECT_EQ(calls.late(), 0u);
    EXPECT_EQ(rt.spawn(quick()).get(), std::optional<int>(2));
    EXPECT_EQ(rt.spawn(hang()).get(), std::nullopt);
    EXPECT_EQ(rt.spawn(hang()).get(), std::nullopt);
    EXPECT_EQ(calls.late(), 2u);
    const int before = started.load();
    EXPECT_EQ(rt.spawn(quick()).get(), std::nullopt);  // refused: never started
    EXPECT_EQ(started.load(), before);

    release.set_value();
    EXPECT_TRUE(eventually([&] { return calls.late() == 0; }));
    EXPECT_EQ(rt.spawn(quick()).get(), std::optional<int>(2));

    auto throws = [&]() -> asio::awaitable<std::optional<int>> {
        auto job = []() -> int { throw std::runtime_error("peer gone"); };
        co_return co_await calls.call(std::move(job));
    };
    EXPECT_THROW(rt.spawn(throws()).get(), std::runtime_error);
    EXPECT_EQ(calls.late(), 0u);
}

// Jobs run in the order they were posted, never two at once, off the posting thread, and a job
// that throws does not stop the ones behind it.
TEST(SerialJobs, RunInOrderOneAtATime) {
    Runtime rt({.io_threads = 1, .blocking_threads = 4});
    SerialJobs jobs(rt);
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> running{0}, overlaps{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    for (int i = 0; i < 50; ++i) {
        jobs.post([&, i] {
            if (running.fetch_add(1) != 0) ++overlaps;
            if (std::this_thread::get_id() == caller) on_caller = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            {
                std::lock_guard lock(mu);
                order.push_back(i);
            }
            running.fetch_sub(1);
            if (i == 10) throw std::runtime_error("one job fails");
        });
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return order.size() == 50;
    }));
    std::lock_guard lock(mu);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(on_caller.load());
}

}  // namespace
}  // namespace quorvel::runtime
