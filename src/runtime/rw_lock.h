#pragma once
// A fair read/write lock: waiters are served strictly in arrival order, consecutive readers at the
// head together, and a waiting writer keeps out readers that arrive after it. Guards are owned
// values: move one to another thread and drop it there. The lock must outlive its guards and
// waiters.
#include <cstddef>
#include <optional>

#include <asio/use_awaitable.hpp>

#include "runtime/detail/lock_core.h"

namespace quorvel::runtime {

class FairRwLock {
public:
    using ReadGuard = detail::CoreGuard<false>;
    using WriteGuard = detail::CoreGuard<true>;

    FairRwLock() = default;
    FairRwLock(const FairRwLock &) = delete;
    FairRwLock & operator=(const FairRwLock &) = delete;

    // Block the calling thread until granted. Never call these on an io thread.
    ReadGuard read() {
        core_.acquire(false);
        return ReadGuard::adopt(core_);
    }
    WriteGuard write() {
        core_.acquire(true);
        return WriteGuard::adopt(core_);
    }

    // Succeed only if the lock is free for this kind and nobody is waiting.
    std::optional<ReadGuard> try_read() {
        if (!core_.try_acquire(false)) return std::nullopt;
        return ReadGuard::adopt(core_);
    }
    std::optional<WriteGuard> try_write() {
        if (!core_.try_acquire(true)) return std::nullopt;
        return WriteGuard::adopt(core_);
    }

    // Asio operations, completing with (std::error_code, Guard). With the default token:
    // `auto g = co_await lock.async_read();` suspends the coroutine (the io thread stays free) and
    // throws system_error(operation_aborted) if the coroutine is cancelled while queued. A callback
    // token should carry an executor (asio::bind_executor); the completion is posted to it.
    template <class Token = asio::use_awaitable_t<>> auto async_read(Token && token = {}) {
        return detail::async_acquire<false>(core_, std::forward<Token>(token));
    }
    template <class Token = asio::use_awaitable_t<>> auto async_write(Token && token = {}) {
        return detail::async_acquire<true>(core_, std::forward<Token>(token));
    }

    // Snapshots, for diagnostics and tests.
    std::size_t waiting() const { return core_.waiting(); }
    std::size_t readers() const { return core_.readers(); }
    bool write_locked() const { return core_.write_locked(); }

private:
    detail::LockCore core_;
};

}  // namespace quorvel::runtime
