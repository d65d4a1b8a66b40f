/*
 * Moves items from many senders to one receiver, through a buffer or straight into a waiting
 * receive. An operation that cannot finish at once leaves a waiter behind, and whoever later makes
 * room, brings an item or closes the channel completes it. A waiter is either a blocked thread,
 * woken through its condition variable, or a callback. Callbacks are collected in `Wakeups` under
 * the mutex and run after it is released, because they may call back into the channel and the
 * mutex is not recursive.
 */
#pragma once
// The shared state behind Sender and Receiver: one mutex over the buffer and the wait lists.
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>

#include "runtime/channel_errors.h"
#include "runtime/detail/completion.h"

namespace quorvel::runtime::detail {

template <class T> class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
public:
    using SendResult = std::expected<void, SendError<T>>;

    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    SendResult send(T value) {
        std::unique_lock lk(m_);
        if (closed_) return std::unexpected(SendError<T>{std::move(value)});
        // `offer` moves from `value` only when it succeeds, so after a refusal the value is still
        // whole and can go into the waiter.
        if (Wakeups wake; offer(value, wake)) {
            lk.unlock();
            wake.run();
            return {};
        }
        std::condition_variable cv;
        auto w = std::make_shared<SendWaiter>();
        w->value.emplace(std::move(value));
        w->cv = &cv;
        // The waiter keeps its own list position so that a cancellation can erase it directly;
        // list iterators stay valid while other waiters come and go.
        w->pos = senders_waiting_.insert(senders_waiting_.end(), w);
        // The result is set by a `take` that moved the value into the buffer, or by a close that
        // hands it back. The predicate filters out spurious wakeups.
        cv.wait(lk, [&] { return w->result.has_value(); });
        return std::move(*w->result);
    }

    std::expected<void, TrySendError<T>> try_send(T value) {
        using Kind = typename TrySendError<T>::Kind;
        Wakeups wake;
        {
            std::lock_guard lk(m_);
            if (closed_) return std::unexpected(TrySendError<T>{Kind::Closed, std::move(value)});
            if (!offer(value, wake)) return std::unexpected(TrySendError<T>{Kind::Full, std::move(value)});
        }
        wake.run();
        return {};
    }

    void send_async(T value, std::move_only_function<void(SendResult)> done, asio::cancellation_slot slot) {
        std::unique_lock lk(m_);
        if (closed_) {
            lk.unlock();
            done(std::unexpected(SendError<T>{std::move(value)}));
            return;
        }
        if (Wakeups wake; offer(value, wake)) {
            lk.unlock();
            wake.run();
            done(SendResult{});
            return;
        }
        auto w = std::make_shared<SendWaiter>();
        w->value.emplace(std::move(value));
        w->done = std::move(done);
        w->pos = senders_waiting_.insert(senders_waiting_.end(), w);
        if (slot.is_connected()) {
            // Weak pointers keep the slot from prolonging the life of the channel or the waiter;
            // once either is gone, a late cancellation does nothing. The mutex is still held here,
            // so the waiter cannot be completed before its handler is in place.
            slot.assign([self = this->weak_from_this(), weak = std::weak_ptr<SendWaiter>(w)](asio::cancellation_type t) {
                auto s = self.lock();
                auto w = weak.lock();
                if (t == asio::cancellation_type::none || !s || !w) return;
                s->cancel_send(w);
            });
        }
    }

    std::optional<T> recv() {
        std::unique_lock lk(m_);
        // `take` releases the lock only when it returns an item. On an empty buffer the lock stays
        // held until the waiter is registered, so no item or close can slip in between unnoticed.
        if (auto v = take(lk)) return v;
        // Checked after the buffer, so items accepted before the close are still delivered first.
        if (closed_) return std::nullopt;
        std::condition_variable cv;
        auto w = std::make_shared<RecvWaiter>();
        w->cv = &cv;
        receiver_waiting_ = w;
        cv.wait(lk, [&] { return w->result.has_value(); });
        return std::move(*w->result);
    }

    std::expected<T, TryRecvError> try_recv() {
        std::unique_lock lk(m_);
        if (auto v = take(lk)) return std::move(*v);
        return std::unexpected(closed_ ? TryRecvError::Closed : TryRecvError::Empty);
    }

    // done(true, item-or-end) or done(false, nullopt) when cancelled.
    void recv_async(std::move_only_function<void(bool, std::optional<T>)> done, asio::cancellation_slot slot) {
        std::unique_lock lk(m_);
        if (auto v = take(lk)) {
            done(true, std::move(v));
            return;
        }
        if (closed_) {
            lk.unlock();
            done(true, std::nullopt);
            return;
        }
        // There is a single receiver slot: a second waiter would replace the first, which would
        // then never be completed.
        assert(!receiver_waiting_ && "one receive at a time");
        auto w = std::make_shared<RecvWaiter>();
        w->done = std::move(done);
        receiver_waiting_ = w;
        if (slot.is_connected()) {
            slot.assign([self = this->weak_from_this(), weak = std::weak_ptr<RecvWaiter>(w)](asio::cancellation_type t) {
                auto s = self.lock();
                auto w = weak.lock();
                if (t == asio::cancellation_type::none || !s || !w) return;
                s->cancel_recv(w);
            });
        }
    }

    void close() {
        Wakeups wake;
        {
            std::lock_guard lk(m_);
            close_locked(wake);
        }
        wake.run();
    }

    void receiver_gone() {
        // Receives the unread items so that they are destroyed after the lock is released, since a
        // destructor of `T` might use the channel again.
        std::deque<T> dropped;
        Wakeups wake;
        {
            std::lock_guard lk(m_);
            close_locked(wake);
            dropped.swap(items_);
        }
        wake.run();
    }

    void add_sender() {
        std::lock_guard lk(m_);
        ++senders_;
    }

    void sender_gone() {
        Wakeups wake;
        {
            std::lock_guard lk(m_);
            // Losing the last sender closes the channel but leaves the buffer alone, so the
            // receiver can still drain it.
            if (--senders_ == 0) close_locked(wake);
        }
        wake.run();
    }

    bool closed() const {
        std::lock_guard lk(m_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lk(m_);
        return items_.size();
    }

private:
    // A non-null `cv` marks a blocked thread; otherwise `done` is called. `queued` says whether
    // `pos` still points into the list.
    struct SendWaiter {
        std::optional<T> value;
        std::optional<SendResult> result;
        std::condition_variable * cv = nullptr;
        std::move_only_function<void(SendResult)> done;
        typename std::list<std::shared_ptr<SendWaiter>>::iterator pos;
        bool queued = true;
    };
    struct RecvWaiter {
        // The outer optional says whether the wait is over, the inner one whether it ended with an
        // item or with the end of the channel.
        std::optional<std::optional<T>> result;
        std::condition_variable * cv = nullptr;
        std::move_only_function<void(bool, std::optional<T>)> done;
    };

    bool has_room() const { return capacity_ == 0 || items_.size() < capacity_; }

    // Delivers value to a waiting receiver or into free room; false if full (value untouched).
    bool offer(T & value, Wakeups & wake) {
        // A receiver waits only while the buffer is empty, so handing it the value directly
        // overtakes nothing.
        if (receiver_waiting_) {
            complete_recv(std::exchange(receiver_waiting_, nullptr), true, std::optional<T>(std::move(value)), wake);
            return true;
        }
        // Earlier waiting senders go first.
        if (!senders_waiting_.empty() || !has_room()) return false;
        items_.push_back(std::move(value));
        return true;
    }

    std::optional<T> take(std::unique_lock<std::mutex> & lk) {
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        Wakeups wake;
        // The freed place goes to the sender that has waited longest, which keeps arrival order.
        // With capacity 2, "a" and "b" buffered and "c" waiting, this returns "a", leaves "b" and
        // "c" buffered and completes the send of "c".
        if (!senders_waiting_.empty()) {
            auto w = senders_waiting_.front();
            senders_waiting_.pop_front();
            items_.push_back(std::move(*w->value));
            complete_send(w, SendResult{}, wake);
        }
        lk.unlock();
        wake.run();
        return v;
    }

    void complete_recv(std::shared_ptr<RecvWaiter> w, bool ok, std::optional<T> v, Wakeups & wake) {
        if (w->cv) {
            // `ok` is not passed on here: only receives made through `recv_async` can be
            // cancelled, so a blocked thread sees just an item or the end.
            w->result.emplace(std::move(v));
            w->cv->notify_one();  // under m_: the waiting frame lives until it sees the result
        } else {
            wake.add([done = std::move(w->done), ok, v = std::move(v)]() mutable { done(ok, std::move(v)); });
        }
    }

    void complete_send(const std::shared_ptr<SendWaiter> & w, SendResult r, Wakeups & wake) {
        w->queued = false;
        if (w->cv) {
            w->result.emplace(std::move(r));
            w->cv->notify_one();
        } else {
            wake.add([done = std::move(w->done), r = std::move(r)]() mutable { done(std::move(r)); });
        }
    }

    void close_locked(Wakeups & wake) {
        // Closing can be asked for by `close`, by the receiver going and by the last sender going;
        // only the first has an effect.
        if (closed_) return;
        closed_ = true;
        while (!senders_waiting_.empty()) {
            auto w = senders_waiting_.front();
            senders_waiting_.pop_front();
            complete_send(w, std::unexpected(SendError<T>{std::move(*w->value)}), wake);
        }
        // A waiting receiver implies nothing is buffered: it sees the end now.
        if (receiver_waiting_) complete_recv(std::exchange(receiver_waiting_, nullptr), true, std::nullopt, wake);
    }

    void cancel_send(const std::shared_ptr<SendWaiter> & w) {
        Wakeups wake;
        {
            std::lock_guard lk(m_);
            // The send was completed before the cancellation got the lock, so its result stands
            // and `pos` is no longer valid.
            if (!w->queued) return;
            senders_waiting_.erase(w->pos);
            w->queued = false;
            wake.add([done = std::move(w->done), v = std::move(*w->value)]() mutable {
                done(std::unexpected(SendError<T>{std::move(v)}));
            });
        }
        wake.run();
    }

    void cancel_recv(const std::shared_ptr<RecvWaiter> & w) {
        Wakeups wake;
        {
            std::lock_guard lk(m_);
            // If an item or the end has already been handed over, the slot no longer holds this
            // waiter and the cancellation comes too late. That is why cancelling loses no item.
            if (receiver_waiting_ != w) return;
            receiver_waiting_.reset();
            complete_recv(w, false, std::nullopt, wake);
        }
        wake.run();
    }

    // Guards all the mutable state below, including the fields of the waiters.
    mutable std::mutex m_;
    std::deque<T> items_;
    const std::size_t capacity_;  // 0: unbounded
    // Starts at 1 for the first `Sender`, which is built without calling `add_sender`.
    std::size_t senders_ = 1;
    bool closed_ = false;
    // Non-null only while the channel is open and `items_` is empty.
    std::shared_ptr<RecvWaiter> receiver_waiting_;
    // In arrival order. Non-empty only while the channel is open and the buffer is full, so an
    // unbounded channel never puts anyone here.
    std::list<std::shared_ptr<SendWaiter>> senders_waiting_;
};

}  // namespace quorvel::runtime::detail
