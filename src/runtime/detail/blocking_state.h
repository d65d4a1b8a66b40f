#pragma once
// Shared state between a blocking-pool job and whoever waits for it (a thread or a coroutine).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/detail/completion.h"

namespace quorvel::runtime::detail {

template <class T> class BlockingState {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

public:
    template <class F> void run(F & fn) {
        try {
            if constexpr (std::is_void_v<T>) {
                fn();
                finish(true, nullptr);
            } else {
                finish(fn(), nullptr);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void fail(std::exception_ptr e) { finish(std::nullopt, std::move(e)); }

    bool ready() const {
        std::lock_guard lk(m_);
        return done_;
    }

    bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) const {
        std::unique_lock lk(m_);
        if (!deadline) {
            cv_.wait(lk, [&] { return done_; });
            return true;
        }
        return cv_.wait_until(lk, *deadline, [&] { return done_; });
    }

    T take() {
        wait_until(std::nullopt);
        std::lock_guard lk(m_);
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>) return std::move(*value_);
    }

    // A copy of the result, for states that several waiters share; the job must be done.
    T peek() const {
        std::lock_guard lk(m_);
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>) return *value_;
    }

    // Calls fn once the job is done (at once if it already is). Any number of waiters.
    void on_done(std::move_only_function<void()> fn) {
        {
            std::lock_guard lk(m_);
            if (!done_) {
                waiters_.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

private:
    void finish(std::optional<Stored> v, std::exception_ptr e) {
        std::vector<std::move_only_function<void()>> waiters;
        {
            std::lock_guard lk(m_);
            value_ = std::move(v);
            error_ = std::move(e);
            done_ = true;
            cv_.notify_all();
            waiters.swap(waiters_);
        }
        for (auto & w : waiters) w();
    }

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool done_ = false;
    std::optional<Stored> value_;
    std::exception_ptr error_;
    std::vector<std::move_only_function<void()>> waiters_;
};

// Takes the state by value so the coroutine frame owns it, whatever happens to the task object.
// The initiation captures a plain pointer: g++ 12 may destroy a temporary inside a co_await
// expression twice, which with a shared_ptr capture frees the state under our feet.
template <class T> asio::awaitable<T> await_blocking(std::shared_ptr<BlockingState<T>> st) {
    BlockingState<T> * state = st.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<> &, void()>(
        [state](auto handler) { state->on_done(posting_completion<>(std::move(handler))); }, asio::use_awaitable);
    co_return state->take();
}

// One timed wait: whichever of the job and the timer comes first resumes the coroutine; the
// other finds nothing left to resume. The timer is touched only on the io pool.
struct TimedWait : std::enable_shared_from_this<TimedWait> {
    TimedWait(asio::any_io_executor ex, std::chrono::steady_clock::duration limit) : timer(ex, limit), executor(ex) {}
    void fire() {
        if (!fired.exchange(true)) resume();
    }
    asio::steady_timer timer;
    asio::any_io_executor executor;
    std::atomic<bool> fired{false};
    std::move_only_function<void()> resume;
};

// Waits for a shared state at most `limit`: a copy of the result, or none when the job has not
// finished by then (it goes on). As in await_blocking, the initiation captures plain pointers;
// what it hands on is owned by the frame or by the callbacks it makes.
template <class T>
asio::awaitable<std::optional<T>> await_blocking_for(std::shared_ptr<BlockingState<T>> st,
                                                    std::chrono::steady_clock::duration limit) {
    BlockingState<T> * state = st.get();
    auto wait = std::make_shared<TimedWait>(co_await asio::this_coro::executor, limit);
    TimedWait * w = wait.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<> &, void()>(
        [state, w](auto handler) {
            w->resume = posting_completion<>(std::move(handler));
            auto self = w->shared_from_this();
            w->timer.async_wait([self](std::error_code) { self->fire(); });
            state->on_done([self] {
                self->fire();
                asio::post(self->executor, [self] { self->timer.cancel(); });
            });
        },
        asio::use_awaitable);
    if (!state->ready()) co_return std::nullopt;
    co_return state->peek();
}

}  // namespace quorvel::runtime::detail
