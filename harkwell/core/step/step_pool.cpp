#include "core/step/step_pool.h"

#include <algorithm>

#include "core/out_of_memory.h"
#include "core/spin_wait.h"
#include "ggml.h"

namespace harkwell::step_pool {
namespace {

using spin_wait::now_ns;

// Spin budget bounds between steps: what a decode loop does between two steps (the argmax over the vocabulary on one
// thread, the next token's inputs) takes some tens of microseconds up to about a hundred. Longer, the workers
// sleep: a step starts at once all the same (its caller works from the start, and workers join as they wake), and
// a busy machine's scheduler penalises threads that keep spinning.
constexpr int32_t kMinSpinNs = 2000;
constexpr int32_t kMaxSpinNs = 200000;

constexpr int kMarkParam = GGML_MAX_OP_PARAMS / sizeof(int32_t) - 2;
constexpr int32_t kMark = 0x6c6f6f70;  // "pool"
static_assert(kMarkParam * sizeof(int32_t) >= 24, "after ggml's custom op params");

}  // namespace

void mark(ggml_tensor * node) { node->op_params[kMarkParam] = kMark; }

bool marked(const ggml_tensor * node) { return node->op == GGML_OP_CUSTOM && node->op_params[kMarkParam] == kMark; }

bool one_thread_suffices(const ggml_cgraph * gf) {
    auto * g = const_cast<ggml_cgraph *>(gf);
    bool any = false;
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
        const ggml_tensor * node = ggml_graph_node(g, i);
        switch (node->op) {
            case GGML_OP_NONE:
            case GGML_OP_VIEW:
            case GGML_OP_RESHAPE:
            case GGML_OP_PERMUTE:
            case GGML_OP_TRANSPOSE:
            case GGML_OP_ARGMAX:
                break;
            case GGML_OP_GET_ROWS:
                if (ggml_nrows(node) > 1) return false;
                break;
            default:
                if (!marked(node)) return false;
                any = true;
        }
    }
    return any;
}

Pool::Pool(int threads) : threads_(std::max(1, threads)) {
    // Fewer workers when the system starts no more: the caller does whatever work no worker comes for.
    try {
        workers_.reserve(static_cast<size_t>(threads_ - 1));
        for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
    }
}

Pool::~Pool() {
    stop_.store(true, std::memory_order_seq_cst);
    job_.fetch_add(1, std::memory_order_seq_cst);
    spin_wait::wake_all(job_);
    for (std::thread & t : workers_) t.join();
}

void Pool::run(void (*fn)(void *, int, int), void * arg) {
    if (threads_ == 1) return fn(arg, 0, 1);
    fn_ = fn;
    arg_ = arg;
    const uint32_t g = ++generation_;
    // Open with no index taken before the new generation shows: a worker that sees the generation finds it open.
    slot_.store(static_cast<uint64_t>(g) << 32, std::memory_order_seq_cst);
    job_.store(g, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) spin_wait::wake_all(job_);
    fn(arg, 0, threads_);
    // Closed, then no worker comes any more: one that counted itself in before this sees the run open and joins
    // it, one after sees it closed (both sequentially consistent).
    slot_.fetch_or(kClosed, std::memory_order_seq_cst);
    while (active_.load(std::memory_order_seq_cst) > 0) spin_wait::relax();
}

// The generation a worker has seen comes from the slot, which run() moves on before job_: a job_ behind it is
// no new run.
static bool newer(uint32_t job, uint32_t seen) { return static_cast<int32_t>(job - seen) > 0; }

bool Pool::wait_for_job(uint32_t seen) {
    const int32_t budget = spin_ns_.load(std::memory_order_relaxed);
    const int64_t start = now_ns();
    for (int i = 1;; ++i) {
        if (newer(job_.load(std::memory_order_acquire), seen)) {
            spin_ns_.store(std::min(kMaxSpinNs, budget + budget / 4), std::memory_order_relaxed);
            return !stop_.load(std::memory_order_relaxed);
        }
        spin_wait::relax();
        if (i % 64 == 0 && now_ns() - start > budget) break;
    }
    spin_ns_.store(std::max(kMinSpinNs, budget / 2), std::memory_order_relaxed);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    for (uint32_t job = job_.load(std::memory_order_seq_cst); !newer(job, seen); job = job_.load(std::memory_order_seq_cst))
        spin_wait::sleep_while(job_, job);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return !stop_.load(std::memory_order_relaxed);
}

void Pool::work() {
    uint32_t seen = 0;  // the generation the pool started with: a job or a stop before this thread ran is seen
    for (;;) {
        if (!wait_for_job(seen)) return;
        active_.fetch_add(1, std::memory_order_seq_cst);
        uint64_t s = slot_.load(std::memory_order_seq_cst);
        int ith = 0;
        while ((s & kClosed) == 0 && static_cast<int>(s & (kClosed - 1)) < threads_ - 1) {
            if (slot_.compare_exchange_weak(s, s + 1, std::memory_order_seq_cst)) {
                ith = static_cast<int>(s & (kClosed - 1)) + 1;
                break;
            }
        }
        seen = static_cast<uint32_t>(s >> 32);
        // The run stays until this worker leaves (it counted itself in first), and so do its function and argument.
        if (ith > 0) {
            try {
                fn_(arg_, ith, threads_);
            } catch (...) {
                oom::lost();  // what the worker took is unmade; the process counts it (no call owns this thread)
            }
        }
        active_.fetch_sub(1, std::memory_order_seq_cst);
    }
}

}  // namespace harkwell::step_pool
