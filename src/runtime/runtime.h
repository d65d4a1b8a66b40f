#pragma once
// The async run time: an Asio io_context run by a small pool of io threads (async commands,
// handlers, timers, coroutines) and a separate blocking pool for work that computes or waits for
// long (model loading, VAD, recognition, decoding, file I/O). Never block an io thread; hand such
// work to spawn_blocking and co_await it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "runtime/detail/blocking_state.h"

namespace quorvel::runtime {

using Clock = std::chrono::steady_clock;

struct RuntimeOptions {
    std::size_t io_threads = 2;
    std::size_t blocking_threads = 4;
};

// The result of spawn_blocking, to be consumed once: get() from a plain thread (blocks), or
// `co_await task.async_get()` from a coroutine (suspends; the io thread stays free). Both rethrow
// what the job threw. Dropping the task does not stop the job.
template <class T> class BlockingTask {
public:
    BlockingTask() = default;
    bool valid() const { return st_ != nullptr; }
    bool ready() const { return st_->ready(); }
    void wait() const { st_->wait_until(std::nullopt); }
    bool wait_for(Clock::duration d) const { return st_->wait_until(Clock::now() + d); }
    T get() { return std::exchange(st_, nullptr)->take(); }
    asio::awaitable<T> async_get() { return detail::await_blocking(std::exchange(st_, nullptr)); }

private:
    friend class Runtime;
    explicit BlockingTask(std::shared_ptr<detail::BlockingState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::BlockingState<T>> st_;
};

// The result of spawn_blocking_shared: any number of copies, each awaited with a time limit of its
// own, each waiter getting a copy of the value. Dropping every copy does not stop the job.
template <class T> class SharedBlockingTask {
public:
    SharedBlockingTask() = default;
    bool valid() const { return st_ != nullptr; }
    bool ready() const { return st_->ready(); }
    // The job's result, or none when it has not finished within `limit`; rethrows what it threw.
    asio::awaitable<std::optional<T>> async_get_for(Clock::duration limit) const {
        return detail::await_blocking_for(st_, limit);
    }

private:
    friend class Runtime;
    explicit SharedBlockingTask(std::shared_ptr<detail::BlockingState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::BlockingState<T>> st_;
};

namespace detail { struct TimerState; }

// A pending one-shot or periodic timer. Dropping the handle cancels it (detach() keeps it running
// until the run time shuts down). Callbacks run on an io thread; ticks of one periodic timer never
// overlap. Drop handles before the Runtime.
class [[nodiscard]] TimerHandle {
public:
    TimerHandle() = default;
    TimerHandle(TimerHandle &&) noexcept = default;
    TimerHandle & operator=(TimerHandle && o) noexcept;
    ~TimerHandle();

    // Returns true if the timer was still pending or ticking. When cancel() returns no callback is
    // running (it waits for one in progress, unless called from that callback) and none will start.
    bool cancel();
    void detach() { st_.reset(); }
    bool active() const;

private:
    friend class Runtime;
    explicit TimerHandle(std::shared_ptr<detail::TimerState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::TimerState> st_;
};

class Runtime {
public:
    using Executor = asio::io_context::executor_type;

    explicit Runtime(RuntimeOptions options = {});
    Runtime(const Runtime &) = delete;
    Runtime & operator=(const Runtime &) = delete;
    ~Runtime();

    Executor executor() { return io_.get_executor(); }
    asio::io_context & io_context() { return io_; }
    // Serialises the handlers of one state machine on the multi-threaded io pool.
    asio::strand<Executor> make_strand() { return asio::make_strand(io_); }
    bool on_io_thread() const;

    // Runs fn on an io thread.
    void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

    // Runs fn on the blocking pool.
    template <class F> auto spawn_blocking(F fn) -> BlockingTask<std::invoke_result_t<F &>> {
        return BlockingTask<std::invoke_result_t<F &>>(start_blocking(std::move(fn)));
    }
    // The same, for a result that several waiters share.
    template <class F> auto spawn_blocking_shared(F fn) -> SharedBlockingTask<std::invoke_result_t<F &>> {
        return SharedBlockingTask<std::invoke_result_t<F &>>(start_blocking(std::move(fn)));
    }
    // `co_await rt.run_blocking(std::move(fn))`: spawn_blocking and wait for it. Name a capturing
    // lambda before the co_await: g++ 12 destroys one written inside a co_await expression twice.
    template <class F> auto run_blocking(F fn) { return spawn_blocking(std::move(fn)).async_get(); }

    // Starts a coroutine of its own on the io pool: it is not tied to the caller, so it runs to its
    // end even if the caller is cancelled or finishes first. An exception escaping it is logged.
    template <class T> void spawn_detached(asio::awaitable<T> task) {
        asio::co_spawn(io_, std::move(task), [](std::exception_ptr e, auto &&...) {
            if (e) log_detached_failure(e);
        });
    }
    // Starts `task` as a coroutine of its own, like spawn_detached, and awaits its result: the task
    // runs to its end even if the awaiting coroutine goes away. Rethrows what the task threw.
    template <class T> asio::awaitable<T> await_detached(asio::awaitable<T> task) {
        auto st = std::make_shared<detail::BlockingState<T>>();
        asio::co_spawn(io_, std::move(task), [st](std::exception_ptr e, auto &&... value) {
            if (e) return st->fail(std::move(e));
            auto give = [&]() -> T { return T(std::forward<decltype(value)>(value)...); };
            st->run(give);
        });
        return detail::await_blocking(std::move(st));
    }
    // Starts a coroutine on the io pool and hands its result to a plain thread.
    template <class T> std::future<T> spawn(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future);
    }

    TimerHandle after(Clock::duration delay, std::function<void()> fn);
    // First tick one period from now; a tick that falls behind skips the missed ones.
    TimerHandle every(Clock::duration period, std::function<void()> fn);

    // Stops the io pool, waits for blocking jobs already queued or running, then destroys the
    // pending handlers and suspended coroutines, which never resume. They go here rather than with
    // the run time: what their frames hold (a lease, a guard) may call back into objects that the
    // owner tears down between shutdown and the run time's end. Idempotent; call it from a thread
    // outside the run time.
    void shutdown();

private:
    template <class F> auto start_blocking(F fn) {
        auto st = std::make_shared<detail::BlockingState<std::invoke_result_t<F &>>>();
        if (blocking_closed()) {
            st->fail(std::make_exception_ptr(std::runtime_error("runtime is shut down")));
        } else {
            asio::post(blocking_, [st, fn = std::move(fn)]() mutable { st->run(fn); });
        }
        return st;
    }
    static void log_detached_failure(std::exception_ptr e);
    bool blocking_closed() const;
    void io_thread_main();

    asio::io_context io_;
    std::optional<asio::executor_work_guard<Executor>> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> io_threads_;
    mutable std::mutex state_m_;
    bool shut_down_ = false;
};

// Coroutine timers on the current coroutine's executor.
asio::awaitable<void> sleep_for(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);

}  // namespace quorvel::runtime
