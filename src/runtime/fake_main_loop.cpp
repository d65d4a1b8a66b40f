/*
 * Runs posted closures on one owned thread: post() appends under the mutex and wakes loop(), which
 * drains the queue first in, first out, even after the destructor sets stopping_.
 */
#include "runtime/fake_main_loop.h"

#include <cassert>
#include <future>

namespace quorvel::runtime {

// thread_ is declared last in the class, so the mutex, queue and flag exist before loop() touches
// them.
FakeMainLoop::FakeMainLoop() : thread_([this] { loop(); }) {}

FakeMainLoop::~FakeMainLoop() {
    {
        std::lock_guard lk(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void FakeMainLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lk(m_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

bool FakeMainLoop::is_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void FakeMainLoop::flush() {
    assert(!is_main_thread());
    std::promise<void> done;
    post([&] { done.set_value(); });
    done.get_future().wait();
}

void FakeMainLoop::loop() {
    std::unique_lock lk(m_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything ran
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked while fn runs, so a closure may itself call post() without deadlocking.
        lk.unlock();
        fn();
        lk.lock();
    }
}

}  // namespace quorvel::runtime
