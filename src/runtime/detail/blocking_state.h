#pragma once
// Shared state between a blocking-pool job and whoever waits for it (a thread or a coroutine).
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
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

    // Calls fn once the job is done (at once if it already is).
    void on_done(std::move_only_function<void()> fn) {
        {
            std::lock_guard lk(m_);
            if (!done_) {
                waiter_ = std::move(fn);
                return;
            }
        }
        fn();
    }

private:
    void finish(std::optional<Stored> v, std::exception_ptr e) {
        std::move_only_function<void()> waiter;
        {
            std::lock_guard lk(m_);
            value_ = std::move(v);
            error_ = std::move(e);
            done_ = true;
            cv_.notify_all();
            waiter = std::move(waiter_);
        }
        if (waiter) waiter();
    }

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool done_ = false;
    std::optional<Stored> value_;
    std::exception_ptr error_;
    std::move_only_function<void()> waiter_;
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

}  // namespace quorvel::runtime::detail
