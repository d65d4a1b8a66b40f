#pragma once
// The queue behind FairRwLock and AsyncMutex. One internal std::mutex guards only the bookkeeping;
// holding the lock itself is a counter, so a holder may release it on any thread.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>

#include "runtime/detail/completion.h"

namespace quorvel::runtime::detail {

class LockCore {
public:
    LockCore() = default;
    LockCore(const LockCore &) = delete;
    LockCore & operator=(const LockCore &) = delete;
    ~LockCore();

    // Grants only when nobody is queued: a queued writer keeps later readers out.
    bool try_acquire(bool exclusive);
    void acquire(bool exclusive);  // blocks the calling thread
    // done(true) once granted, done(false) when cancelled through the slot before that.
    void acquire_async(bool exclusive, std::move_only_function<void(bool)> done, asio::cancellation_slot slot);
    void release(bool exclusive);

    std::size_t waiting() const;
    std::size_t readers() const;
    bool write_locked() const;

private:
    struct Waiter;
    using Queue = std::list<std::shared_ptr<Waiter>>;

    bool free_for(bool exclusive) const { return exclusive ? readers_ == 0 && !writer_ : !writer_; }
    void take(bool exclusive);
    void grant_from_head(Wakeups & wake);
    void cancel(const std::shared_ptr<Waiter> & w);

    mutable std::mutex m_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    Queue queue_;
};

// An owned hold on a LockCore, movable between threads; releases on destruction.
template <bool Exclusive> class CoreGuard {
public:
    CoreGuard() = default;
    CoreGuard(CoreGuard && o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
    CoreGuard & operator=(CoreGuard && o) noexcept {
        if (this != &o) {
            unlock();
            core_ = std::exchange(o.core_, nullptr);
        }
        return *this;
    }
    ~CoreGuard() { unlock(); }

    // Releases early; a no-op on an empty guard.
    void unlock() {
        if (auto * c = std::exchange(core_, nullptr)) c->release(Exclusive);
    }
    bool owns_lock() const { return core_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    // For the lock types only: wraps a hold already taken on core.
    static CoreGuard adopt(LockCore & core) { return CoreGuard(&core); }

private:
    explicit CoreGuard(LockCore * core) : core_(core) {}
    LockCore * core_ = nullptr;
};

// Asio initiating function shared by the async lock operations: completes with
// (error_code, guard), operation_aborted if cancelled while queued.
template <bool Exclusive, class Token> auto async_acquire(LockCore & core, Token && token) {
    using Guard = CoreGuard<Exclusive>;
    return asio::async_initiate<Token, void(std::error_code, Guard)>(
        [&core](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto done = posting_completion<std::error_code, Guard>(std::move(handler));
            core.acquire_async(
                Exclusive,
                [&core, done = std::move(done)](bool granted) mutable {
                    if (granted)
                        done(std::error_code{}, Guard::adopt(core));
                    else
                        done(asio::error::operation_aborted, Guard{});
                },
                slot);
        },
        token);
}

}  // namespace quorvel::runtime::detail
