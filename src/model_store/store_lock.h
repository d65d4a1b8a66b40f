#pragma once
// The lock that serialises changes of the model store (download, move, delete). Waiters are served
// in arrival order; a model change only tries it. The guard may be released on another thread.
// Kept private to this module so the app's asynchronous mutex can take its place.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::model_store {

class StoreLock {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard && o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
        Guard & operator=(Guard && o) noexcept {
            if (this != &o) {
                release();
                lock_ = o.lock_;
                o.lock_ = nullptr;
            }
            return *this;
        }
        Guard(const Guard &) = delete;
        Guard & operator=(const Guard &) = delete;
        ~Guard() { release(); }

        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock();
        }
        bool owns() const { return lock_ != nullptr; }

    private:
        friend class StoreLock;
        explicit Guard(StoreLock * l) : lock_(l) {}
        StoreLock * lock_ = nullptr;
    };

    // Waits for every earlier caller, then holds the lock.
    Guard lock() {
        std::unique_lock l(mu_);
        const auto ticket = next_++;
        cv_.wait(l, [&] { return serving_ == ticket; });
        return Guard(this);
    }

    // Takes the lock only when nobody holds it or waits for it.
    std::optional<Guard> try_lock() {
        std::lock_guard l(mu_);
        if (next_ != serving_) return std::nullopt;
        ++next_;
        return Guard(this);
    }

    bool is_locked() const { return queue_length() != 0; }

    // The holder plus every waiter.
    std::uint64_t queue_length() const {
        std::lock_guard l(mu_);
        return next_ - serving_;
    }

private:
    void unlock() {
        {
            std::lock_guard l(mu_);
            ++serving_;
        }
        cv_.notify_all();
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;     // next ticket handed out
    std::uint64_t serving_ = 0;  // ticket that holds the lock
};

}  // namespace quorvel::model_store
