#pragma once
// Jobs that must run one after another and in order, off the caller's thread: opening and closing
// the kept-open microphone stream, say, where a close must not overtake the open before it. They
// run on the blocking pool (so the run time's shutdown waits for them), one drainer at a time.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/runtime.h"

namespace quorvel::runtime {

class SerialJobs {
public:
    explicit SerialJobs(Runtime & rt) : rt_(rt) {}

    // Queues `job` behind the ones not yet run and returns at once. An exception a job throws ends
    // that job only.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(st_->mu);
            st_->queue.push_back(std::move(job));
            if (st_->draining) return;
            st_->draining = true;
        }
        (void)rt_.spawn_blocking([st = st_] { drain(*st); });
    }

private:
    struct State {
        std::mutex mu;
        std::deque<std::function<void()>> queue;
        bool draining = false;
    };

    static void drain(State & st) {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(st.mu);
                if (st.queue.empty()) {
                    st.draining = false;
                    return;
                }
                job = std::move(st.queue.front());
                st.queue.pop_front();
            }
            try {
                job();
            } catch (...) {
            }
        }
    }

    Runtime & rt_;
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace quorvel::runtime
