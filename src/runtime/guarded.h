#pragma once
// A value with its own mutex, held only for the copy in or out (or the short function given).
#include <mutex>
#include <utility>

namespace quorvel::runtime {

template <class T> class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }
    // Runs fn(T&) under the lock; fn must not take another Guarded lock.
    template <class F> decltype(auto) with(F && fn) {
        std::lock_guard lock(mu_);
        return std::forward<F>(fn)(value_);
    }
    template <class F> decltype(auto) with(F && fn) const {
        std::lock_guard lock(mu_);
        return std::forward<F>(fn)(value_);
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

}  // namespace quorvel::runtime
