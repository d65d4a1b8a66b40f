#pragma once
// A stand-in for the GTK main loop in tests: one thread running posted closures in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/main_thread.h"

namespace quorvel::runtime {

class FakeMainLoop final : public MainThread {
public:
    FakeMainLoop();
    ~FakeMainLoop() override;  // runs what is still queued, then stops
    FakeMainLoop(const FakeMainLoop &) = delete;
    FakeMainLoop & operator=(const FakeMainLoop &) = delete;

    void post(std::function<void()> fn) override;
    bool is_main_thread() const override;
    // Returns once everything posted before the call has run (not callable on the loop itself).
    void flush();

private:
    void loop();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorvel::runtime
