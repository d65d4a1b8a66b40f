#pragma once
// A FIFO mutex usable from threads and coroutines alike. Its guard is an owned value that may be
// moved to and released on another thread (std::mutex forbids that). The mutex must outlive its
// guards and waiters.
#include <cstddef>
#include <optional>

#include <asio/use_awaitable.hpp>

#include "runtime/detail/lock_core.h"

namespace quorvel::runtime {

class AsyncMutex {
public:
    using Guard = detail::CoreGuard<true>;

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex &) = delete;
    AsyncMutex & operator=(const AsyncMutex &) = delete;

    // Blocks the calling thread until granted. Never call it on an io thread.
    Guard lock() {
        core_.acquire(true);
        return Guard::adopt(core_);
    }
    // Succeeds only if the mutex is free and nobody is waiting.
    std::optional<Guard> try_lock() {
        if (!core_.try_acquire(true)) return std::nullopt;
        return Guard::adopt(core_);
    }
    // Completes with (std::error_code, Guard); `co_await m.async_lock()` suspends the coroutine and
    // throws system_error(operation_aborted) if it is cancelled while queued.
    template <class Token = asio::use_awaitable_t<>> auto async_lock(Token && token = {}) {
        return detail::async_acquire<true>(core_, std::forward<Token>(token));
    }

    bool locked() const { return core_.write_locked(); }
    std::size_t waiting() const { return core_.waiting(); }

private:
    detail::LockCore core_;
};

}  // namespace quorvel::runtime
