#pragma once
// Multi-producer, single-consumer queues. `channel<T>(n)` holds at most n items and makes senders
// wait for room (in arrival order); `unbounded_channel<T>()` never makes them wait.
//
// Closing: the channel closes when the Receiver calls close() or is destroyed, or when the last
// Sender is destroyed. A closed channel refuses new items (the value comes back in the error) and
// wakes waiting senders with their values; the receiver still gets every item accepted before the
// close and then the end (std::nullopt).
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/channel_errors.h"
#include "runtime/detail/channel_state.h"
#include "runtime/detail/completion.h"

namespace quorvel::runtime {

template <class T> class Receiver;

// Copyable: every copy is one more producer. The channel closes when the last one goes.
template <class T> class Sender {
public:
    using SendResult = std::expected<void, SendError<T>>;

    Sender(const Sender & o) : st_(o.st_) {
        if (st_) st_->add_sender();
    }
    Sender(Sender && o) noexcept = default;
    Sender & operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() {
        if (st_) st_->sender_gone();
    }

    // Blocks while a bounded channel is full. Never call it on an io thread; use async_send there.
    SendResult send(T value) { return st_->send(std::move(value)); }
    std::expected<void, TrySendError<T>> try_send(T value) { return st_->try_send(std::move(value)); }
    // Completes with (std::error_code, SendResult). With the default token `co_await tx.async_send(v)`
    // waits for room without blocking the io thread; cancelled while waiting it throws
    // system_error(operation_aborted) and the value is dropped.
    template <class Token = asio::use_awaitable_t<>> auto async_send(T value, Token && token = {}) {
        return asio::async_initiate<Token, void(std::error_code, SendResult)>(
            [st = st_](auto handler, T v) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto done = detail::posting_completion<std::error_code, SendResult>(std::move(handler));
                st->send_async(
                    std::move(v),
                    [done = std::move(done)](SendResult r) mutable {
                        done(std::error_code{}, std::move(r));
                    },
                    slot);
            },
            token, std::move(value));
    }
    bool is_closed() const { return st_->closed(); }

private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> make_channel_(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
};

// The single consumer. Use it from one thread or coroutine at a time.
template <class T> class Receiver {
public:
    Receiver(Receiver &&) noexcept = default;
    Receiver & operator=(Receiver && o) noexcept {
        if (this != &o) {
            if (st_) st_->receiver_gone();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() {
        if (st_) st_->receiver_gone();
    }

    // The next item, or std::nullopt once the channel is closed and drained. Blocks the thread.
    std::optional<T> recv() { return st_->recv(); }
    std::expected<T, TryRecvError> try_recv() { return st_->try_recv(); }
    // Completes with (std::error_code, std::optional<T>); `co_await rx.async_recv()` throws
    // system_error(operation_aborted) if cancelled, and no item is lost by the cancellation.
    template <class Token = asio::use_awaitable_t<>> auto async_recv(Token && token = {}) {
        return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
            [st = st_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto done = detail::posting_completion<std::error_code, std::optional<T>>(std::move(handler));
                st->recv_async(
                    [done = std::move(done)](bool ok, std::optional<T> v) mutable {
                        done(ok ? std::error_code{} : std::error_code(asio::error::operation_aborted), std::move(v));
                    },
                    slot);
            },
            token);
    }
    // Refuses further sends; buffered items can still be received.
    void close() { st_->close(); }
    bool is_closed() const { return st_->closed(); }
    std::size_t size() const { return st_->size(); }

private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> make_channel_(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> make_channel_(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

// Bounded: at most `capacity` items buffered (a capacity of 0 is taken as 1).
template <class T> std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    return make_channel_<T>(capacity == 0 ? 1 : capacity);
}

template <class T> std::pair<Sender<T>, Receiver<T>> unbounded_channel() { return make_channel_<T>(0); }

}  // namespace quorvel::runtime
