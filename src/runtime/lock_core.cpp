#include "runtime/detail/lock_core.h"

#include <cassert>

namespace quorvel::runtime::detail {

struct LockCore::Waiter {
    bool exclusive = false;
    bool queued = true;
    bool granted = false;
    std::condition_variable * cv = nullptr;          // a blocked thread
    std::move_only_function<void(bool)> done;        // or an async operation
    Queue::iterator pos;
};

LockCore::~LockCore() {
    // Destroying a held lock is a bug in the owner. Queued waiters may remain: those of coroutines
    // dropped with their run time, which nothing will resume.
    assert(readers_ == 0 && !writer_);
}

void LockCore::take(bool exclusive) {
    if (exclusive)
        writer_ = true;
    else
        ++readers_;
}

bool LockCore::try_acquire(bool exclusive) {
    std::lock_guard lk(m_);
    if (!queue_.empty() || !free_for(exclusive)) return false;
    take(exclusive);
    return true;
}

void LockCore::acquire(bool exclusive) {
    std::unique_lock lk(m_);
    if (queue_.empty() && free_for(exclusive)) {
        take(exclusive);
        return;
    }
    std::condition_variable cv;
    auto w = std::make_shared<Waiter>();
    w->exclusive = exclusive;
    w->cv = &cv;
    w->pos = queue_.insert(queue_.end(), w);
    cv.wait(lk, [&] { return w->granted; });
}

void LockCore::acquire_async(bool exclusive, std::move_only_function<void(bool)> done,
                             asio::cancellation_slot slot) {
    std::unique_lock lk(m_);
    if (queue_.empty() && free_for(exclusive)) {
        take(exclusive);
        lk.unlock();
        done(true);
        return;
    }
    auto w = std::make_shared<Waiter>();
    w->exclusive = exclusive;
    w->done = std::move(done);
    w->pos = queue_.insert(queue_.end(), w);
    if (slot.is_connected()) {
        slot.assign([this, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto w = weak.lock()) cancel(w);
        });
    }
}

void LockCore::cancel(const std::shared_ptr<Waiter> & w) {
    Wakeups wake;
    {
        std::lock_guard lk(m_);
        if (!w->queued) return;  // granted meanwhile: the guard is on its way
        queue_.erase(w->pos);
        w->queued = false;
        wake.add([done = std::move(w->done)]() mutable { done(false); });
        // A cancelled writer at the head may have been all that held readers back.
        grant_from_head(wake);
    }
    wake.run();
}

void LockCore::grant_from_head(Wakeups & wake) {
    while (!queue_.empty()) {
        auto w = queue_.front();
        if (!free_for(w->exclusive)) return;
        queue_.pop_front();
        w->queued = false;
        w->granted = true;
        take(w->exclusive);
        if (w->cv)
            w->cv->notify_one();  // under m_: the waiter's stack frame is alive until it sees granted
        else
            wake.add([done = std::move(w->done)]() mutable { done(true); });
        if (w->exclusive) return;
    }
}

void LockCore::release(bool exclusive) {
    Wakeups wake;
    {
        std::lock_guard lk(m_);
        if (exclusive) {
            assert(writer_);
            writer_ = false;
        } else {
            assert(readers_ > 0);
            --readers_;
        }
        grant_from_head(wake);
    }
    wake.run();
}

std::size_t LockCore::waiting() const {
    std::lock_guard lk(m_);
    return queue_.size();
}

std::size_t LockCore::readers() const {
    std::lock_guard lk(m_);
    return readers_;
}

bool LockCore::write_locked() const {
    std::lock_guard lk(m_);
    return writer_;
}

}  // namespace quorvel::runtime::detail
