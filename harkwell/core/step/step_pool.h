#pragma once
// Workers that stay from one decode step to the next. ggml's own workers sleep between graph computes when they
// wait passively, as a busy desktop needs, and waking them costs a step some 100 us here and much more under
// load. A decode step's nodes can hand their work to these instead, the graph itself computed on one thread:
// between steps the workers spin for a while, bounded by a budget that grows while the next step comes in time
// and halves while it does not, then sleep. A worker that comes to a step's work after it is finished leaves it:
// the nodes hand their work out in pieces to whoever asks, so no step waits for a worker that has not come.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

struct ggml_tensor;
struct ggml_cgraph;

namespace harkwell::step_pool {

class Pool {
public:
    // threads - 1 workers; the thread that calls run() is the other.
    explicit Pool(int threads);
    ~Pool();
    Pool(const Pool &) = delete;
    Pool & operator=(const Pool &) = delete;

    int threads() const { return threads_; }

    // fn(arg, ith, nth) on the calling thread (ith 0) and on each worker that comes while the caller's own call
    // runs (ith 1, 2, ...), nth = threads(); returns once the caller's call has returned and every worker that came
    // has left. fn must do all of the work whichever workers come. Calls from one thread at a time.
    void run(void (*fn)(void *, int, int), void * arg);

private:
    void work();
    bool wait_for_job(uint32_t seen);  // false when stopping

    const int threads_;
    std::vector<std::thread> workers_;
    void (*fn_)(void *, int, int) = nullptr;
    void * arg_ = nullptr;
    // A worker takes its index from the run it sees open, in one step with the run's generation, so one that comes
    // late to a run can neither take a place in the next one twice nor take an index the next one resets.
    static constexpr uint64_t kClosed = uint64_t{1} << 31;
    uint32_t generation_ = 0;                    // the caller's: one more for every run()
    alignas(64) std::atomic<uint64_t> slot_{kClosed};  // generation << 32 | kClosed while not open | indices taken
    alignas(64) std::atomic<uint32_t> job_{0};   // the generation again, as the word sleeping workers wait on
    alignas(64) std::atomic<int32_t> active_{0}; // workers that came and have not left
    std::atomic<int32_t> sleepers_{0};
    std::atomic<int32_t> spin_ns_{50000};
    std::atomic<bool> stop_{false};
};

// A custom node that hands its work to a pool, made with one task: its graph may run on one thread. Computed on
// several threads all the same, the graph's own threads share its work and the pool stays out. The mark sits in
// the node's op params after what ggml's custom op keeps there, before the last slot.
void mark(ggml_tensor * node);
bool marked(const ggml_tensor * node);
// True when nothing in gf but marked nodes needs more than one thread: an embedding row, an argmax, views.
bool one_thread_suffices(const ggml_cgraph * gf);

}  // namespace harkwell::step_pool
