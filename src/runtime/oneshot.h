/*
 * Builds a one-value channel from a shared state and two move-only handles. The sender either
 * stores its value for a later receive or hands it straight to a parked async receive; the
 * receiver takes it by blocking, polling or awaiting. One mutex guards the value, the two liveness
 * flags and the parked callback, and that callback is called only after the mutex is released.
 * Each handle reports its own end when destroyed or overwritten, which is how the other side
 * learns that nothing more will come.
 */
#pragma once
// A single value handed from one producer to one consumer, e.g. a reply to a request sent over a
// channel. Dropping the sender without sending wakes the receiver with SenderDropped.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/detail/completion.h"

namespace quorvel::runtime {

enum class OneshotError {
    SenderDropped,  // the sender went away without sending
    Empty,          // try_recv: nothing yet
    Timeout,        // recv_for: nothing within the time
};

namespace detail {

// Must be owned by a shared_ptr: recv_async takes its weak self-reference from it.
template <class T> class OneshotState : public std::enable_shared_from_this<OneshotState<T>> {
public:
    using Result = std::expected<T, OneshotError>;

    // False (value dropped) if the receiver is gone.
    bool send(T value) {
        std::move_only_function<void(bool, Result)> done;
        {
            std::lock_guard lk(m_);
            if (!receiver_alive_) return false;
            // A receive parks only when no value is stored, so the value can bypass value_. The
            // callback is claimed under the lock and called after it.
            if (done_) {
                done = std::move(done_);
                sender_alive_ = false;  // handed over: nothing more will come
            } else {
                // sender_alive_ stays true while the value waits; take_locked clears it on
                // consumption.
                value_.emplace(std::move(value));
                cv_.notify_all();
                return true;
            }
        }
        done(true, Result(std::move(value)));
        return true;
    }

    void sender_gone() {
        std::move_only_function<void(bool, Result)> done;
        {
            std::lock_guard lk(m_);
            sender_alive_ = false;
            cv_.notify_all();
            // With no receive parked, the cleared flag is enough: the next receive returns a
            // stored value if there is one, otherwise SenderDropped.
            if (!done_ || value_) return;
            done = std::move(done_);
        }
        done(true, std::unexpected(OneshotError::SenderDropped));
    }

    // From here on send() returns false. An unread value is destroyed, and a parked callback is
    // dropped without being called.
    void receiver_gone() {
        std::lock_guard lk(m_);
        receiver_alive_ = false;
        value_.reset();
        done_ = nullptr;
    }

    bool receiver_alive() const {
        std::lock_guard lk(m_);
        return receiver_alive_;
    }

    Result recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lk(m_);
        auto ready = [&] { return value_.has_value() || !sender_alive_; };
        if (deadline) {
            // The predicate is checked once more at the deadline, so a value that has arrived by
            // then still wins. A timeout consumes nothing, and the receive may be repeated.
            if (!cv_.wait_until(lk, *deadline, ready)) return std::unexpected(OneshotError::Timeout);
        } else {
            cv_.wait(lk, ready);
        }
        return take_locked();
    }

    Result try_recv() {
        std::lock_guard lk(m_);
        if (!value_ && sender_alive_) return std::unexpected(OneshotError::Empty);
        return take_locked();
    }

    void recv_async(std::move_only_function<void(bool, Result)> done, asio::cancellation_slot slot) {
        std::unique_lock lk(m_);
        // Already settled, so nothing is parked and the slot is never assigned.
        if (value_ || !sender_alive_) {
            auto r = take_locked();
            lk.unlock();
            done(true, std::move(r));
            return;
        }
        done_ = std::move(done);
        if (slot.is_connected()) {
            // Held weakly so that the slot does not keep the state alive; a cancellation arriving
            // after the state is gone does nothing.
            slot.assign([weak = this->weak_from_this()](asio::cancellation_type t) {
                if (auto s = weak.lock(); s && t != asio::cancellation_type::none) s->cancel_recv();
            });
        }
    }

private:
    // Call with m_ held, and only when a value is stored or the sender is finished. After send(7),
    // one try_recv() returns 7 and the next returns SenderDropped rather than Empty.
    Result take_locked() {
        if (!value_) return std::unexpected(OneshotError::SenderDropped);
        Result r(std::move(*value_));
        value_.reset();
        sender_alive_ = false;  // consumed: a second receive sees SenderDropped
        return r;
    }

    void cancel_recv() {
        std::move_only_function<void(bool, Result)> done;
        {
            std::lock_guard lk(m_);
            // A send or a sender drop got there first, and its result stands.
            if (!done_) return;
            done = std::move(done_);
        }
        // Empty is only a filler here: false makes async_recv report operation_aborted. The
        // channel stays open, so a later send() stores its value for another receive.
        done(false, std::unexpected(OneshotError::Empty));
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::optional<T> value_;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
    std::move_only_function<void(bool, Result)> done_;  // a pending async receive
};

}  // namespace detail

template <class T> class OneshotReceiver;

template <class T> class OneshotSender {
public:
    OneshotSender(OneshotSender &&) noexcept = default;
    OneshotSender & operator=(OneshotSender && o) noexcept {
        if (this != &o) {
            // Overwriting a live sender counts as dropping it, so the old channel's receiver is
            // woken before the new state moves in.
            if (st_) st_->sender_gone();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotSender() {
        if (st_) st_->sender_gone();
    }

    // Sends once and consumes the sender; false if the receiver is already gone.
    bool send(T value) && {
        // Empties the handle first, so that its destructor does not report a drop after a
        // successful send.
        auto st = std::move(st_);
        bool ok = st->send(std::move(value));
        if (!ok) st->sender_gone();
        return ok;
    }
    // Also true once send() has consumed this handle. A false result is only a snapshot, since the
    // receiver may go away right after.
    bool is_closed() const { return !st_ || !st_->receiver_alive(); }

private:
    template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T> class OneshotReceiver {
public:
    using Result = std::expected<T, OneshotError>;

    OneshotReceiver(OneshotReceiver &&) noexcept = default;
    OneshotReceiver & operator=(OneshotReceiver && o) noexcept {
        if (this != &o) {
            if (st_) st_->receiver_gone();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotReceiver() {
        if (st_) st_->receiver_gone();
    }

    // Blocks the calling thread until the value or the sender's drop.
    Result recv() { return st_->recv_until(std::nullopt); }
    Result recv_for(std::chrono::steady_clock::duration d) {
        // The deadline is fixed once, so spurious wakeups do not lengthen the wait.
        return st_->recv_until(std::chrono::steady_clock::now() + d);
    }
    Result try_recv() { return st_->try_recv(); }
    // Completes with (std::error_code, Result); `co_await rx.async_recv()` suspends the coroutine and
    // throws system_error(operation_aborted) if it is cancelled first.
    template <class Token = asio::use_awaitable_t<>> auto async_recv(Token && token = {}) {
        return asio::async_initiate<Token, void(std::error_code, Result)>(
            [st = st_](auto handler) {
                // The slot must be read before the next line moves the handler away.
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto done = detail::posting_completion<std::error_code, Result>(std::move(handler));
                st->recv_async(
                    [done = std::move(done)](bool ok, Result r) mutable {
                        done(ok ? std::error_code{} : std::error_code(asio::error::operation_aborted), std::move(r));
                    },
                    slot);
            },
            token);
    }

private:
    template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::OneshotState<T>> st_;
};

// The handles' state-taking constructors are private, so connected pairs are made here.
template <class T> std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace quorvel::runtime
