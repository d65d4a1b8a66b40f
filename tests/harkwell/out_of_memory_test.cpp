// Out of memory on a run's path: ggml's allocations fail into their answers and are seen by the call's record, a
// graph allocation after a failed one starts clean, OpenBLAS's buffers are refused or shared instead of retried for
// ever, a custom node's failed task loses the call's result, and worker threads that fail or do not start neither
// end the process nor lose their work. The limits are address-space limits on this process, lifted after each case
// (each case runs in a process of its own, so no earlier case left OpenBLAS's buffers mapped).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/backend.h"
#include "core/blas_buffers.h"
#include "core/graph_util.h"
#include "core/out_of_memory.h"
#include "core/threads.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "harkwell.h"

namespace out_of_memory_test {
namespace {

using harkwell::oom::Record;
using harkwell::oom::Scope;

size_t address_space() {
    unsigned long pages = 0;
    if (FILE * f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * 4096;
}

// The process's address space limited to what it uses now plus `headroom` bytes, while alive.
class AddressCap {
public:
    explicit AddressCap(size_t headroom) {
        getrlimit(RLIMIT_AS, &saved_);
        rlimit lim = saved_;
        lim.rlim_cur = address_space() + headroom;
        ok_ = setrlimit(RLIMIT_AS, &lim) == 0;
    }
    ~AddressCap() { setrlimit(RLIMIT_AS, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

ggml_backend_t cpu_backend() {
    harkwell::ensure_global_init();  // ggml's allocation hook and the CPU module
    return ggml_backend_cpu_init();
}

TEST(OutOfMemory, CallAnswersSevenForWhatItsCodeCouldNotTell) {
    const struct {
        harkwell_status status;
        bool seen, lost;
        harkwell_status want;
    } rows[] = {
        {HARKWELL_ERR_GGUF_LOAD, false, false, HARKWELL_ERR_GGUF_LOAD},
        {HARKWELL_ERR_GGUF_LOAD, true, false, HARKWELL_ERR_OUT_OF_MEMORY},   // a NULL from ggml, answered as a bad file
        {HARKWELL_ERR_BACKEND, true, false, HARKWELL_ERR_OUT_OF_MEMORY},
        {HARKWELL_OK, true, false, HARKWELL_OK},                             // the family made do (a smaller batch)
        {HARKWELL_ERR_OUTPUT_TRUNCATED, true, false, HARKWELL_ERR_OUTPUT_TRUNCATED},
        {HARKWELL_ERR_ABORTED, true, false, HARKWELL_ERR_ABORTED},           // the caller's abort stays one
        {HARKWELL_OK, true, true, HARKWELL_ERR_OUT_OF_MEMORY},               // a node's output was never made
        {HARKWELL_ERR_ABORTED, true, true, HARKWELL_ERR_OUT_OF_MEMORY},
    };
    for (const auto & r : rows) {
        Record record;
        record.seen = r.seen;
        record.lost = r.lost;
        EXPECT_EQ(harkwell::oom::settle(r.status, record), r.want) << r.status << " seen " << r.seen << " lost " << r.lost;
    }
}

TEST(OutOfMemory, InnerCallAndWorkerTellTheCallTheyServe) {
    Record outer;
    {
        const Scope call(outer);
        Record inner;
        {
            const Scope nested(inner);
            harkwell::oom::seen();
        }
        EXPECT_TRUE(inner.seen);
        EXPECT_FALSE(outer.lost);
        std::thread([record = harkwell::oom::current()] {
            const Scope worker(*record);
            harkwell::oom::lost();
        }).join();
    }
    EXPECT_TRUE(outer.seen);
    EXPECT_TRUE(outer.lost);

    // A thread of no call (a compute worker) loses for the process: every call running meanwhile answers 7.
    Record running;
    std::thread([] { harkwell::oom::lost(); }).join();
    EXPECT_EQ(harkwell::oom::settle(HARKWELL_OK, running), HARKWELL_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(harkwell::oom::settle(HARKWELL_OK, Record{}), HARKWELL_OK);
}

TEST(OutOfMemory, GgmlAllocationsFailIntoTheirAnswers) {
    ggml_backend_t cpu = cpu_backend();
    ASSERT_NE(cpu, nullptr);
    Record record;
    {
        const Scope call(record);
        const AddressCap cap(16u << 20);
        ASSERT_TRUE(cap.ok());
        // Each of these aborted instead: the context's buffer, and the scheduler's own context of some 330 MB.
        EXPECT_EQ(ggml_init({size_t{256} << 20, nullptr, false}), nullptr);
        EXPECT_EQ(ggml_backend_sched_new(&cpu, nullptr, 1, 16384, false, true), nullptr);
    }
    EXPECT_TRUE(record.seen);
    ggml_backend_free(cpu);
}

TEST(OutOfMemory, GraphAllocatedAfterAFailedAllocationComputes) {
    ggml_backend_t cpu = cpu_backend();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    ASSERT_NE(sched, nullptr);
    ggml_context * ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ASSERT_NE(ctx, nullptr);
    // 36 MB: beyond what malloc ever takes from its heaps, so the buffer is a mapping of its own under the limit.
    constexpr int64_t n = int64_t{9} << 20;
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_input(x);
    ggml_tensor * y = ggml_scale(ctx, x, 2.0f);
    ggml_set_output(y);
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    {
        const AddressCap cap(8u << 20);
        ASSERT_TRUE(cap.ok());
        ggml_backend_sched_reset(sched);
        EXPECT_FALSE(ggml_backend_sched_alloc_graph(sched, graph));
    }
    // The failed reserve left its tables for a buffer it never had: the same graph must be reserved again.
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    const float one = 1.0f;
    ggml_backend_tensor_set(x, &one, ggml_nbytes(x) - sizeof one, sizeof one);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    float last = 0.0f;
    ggml_backend_tensor_get(y, &last, ggml_nbytes(y) - sizeof last, sizeof last);
    EXPECT_EQ(last, 2.0f);
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

TEST(BlasSlots, RefusedWithoutRoomThenMappedOnceThereIsRoom) {
    ASSERT_EQ(harkwell::core::mapped_blas_slots(), 0);
    {
        const AddressCap cap(64u << 20);  // less than one buffer
        ASSERT_TRUE(cap.ok());
        const harkwell::core::BlasSlot slot;
        EXPECT_FALSE(slot);  // OpenBLAS would retry its mapping for ever
        EXPECT_THROW(harkwell::core::require(slot), std::bad_alloc);
    }
    const size_t before = address_space();
    {
        const harkwell::core::BlasSlot slot;
        EXPECT_TRUE(slot);
    }
    EXPECT_EQ(harkwell::core::mapped_blas_slots(), 1);
    // The room is checked against what this OpenBLAS maps for a buffer (measured as the first is mapped).
    EXPECT_GE(harkwell::core::blas_slot_bytes(), 32ul << 22);
    EXPECT_LE(address_space() - before, harkwell::core::blas_slot_bytes());
}

TEST(BlasSlots, CallsShareTheBuffersThatFit) {
    { const harkwell::core::BlasSlot first; }  // one buffer mapped before the limit
    std::atomic<bool> go{false};
    std::atomic<int> held{0}, most{0}, refused{0};
    std::vector<std::thread> threads;  // started before the limit, which leaves no room for their stacks
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 20; ++i) {
                const harkwell::core::BlasSlot slot;
                if (!slot) {
                    ++refused;
                    continue;
                }
                const int now = ++held;
                for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --held;
            }
        });
    {
        const AddressCap cap(200u << 20);  // room for one more buffer, not two
        go = true;
        for (std::thread & t : threads) t.join();
        EXPECT_TRUE(cap.ok());
    }
    EXPECT_EQ(refused, 0);  // with a buffer mapped, a call waits for one instead of failing
    EXPECT_LE(harkwell::core::mapped_blas_slots(), 2);
    EXPECT_LE(most, harkwell::core::mapped_blas_slots());
}

// A custom node whose fourth task cannot get its memory.
void failing_task(ggml_tensor * dst, int, int nth, void *) {
    harkwell::graph::shared_tasks(dst, nth, 16, [&](int64_t task) {
        if (task == 3) throw std::bad_alloc();
        static_cast<float *>(dst->data)[task] = 1.0f;
    });
}

TEST(OutOfMemory, TaskThatFailsOnAComputeThreadLosesTheResult) {
    ggml_backend_t cpu = cpu_backend();
    ASSERT_NE(cpu, nullptr);
    harkwell::oom::watch_backend(cpu);
    ggml_backend_cpu_set_n_threads(cpu, 4);
    ggml_context * ctx = ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    ggml_tensor * args[] = {x};
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, 16, 1, 1, 1, args, 1, failing_task, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor * z = ggml_scale(ctx, y, 2.0f);
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, z);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buffer, nullptr);
    Record record;
    {
        const Scope call(record);
        for (int i = 0; i < 3; ++i) ggml_backend_graph_compute(cpu, graph);  // the node's counters go round
    }
    EXPECT_EQ(harkwell::oom::settle(HARKWELL_OK, record), HARKWELL_ERR_OUT_OF_MEMORY);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

TEST(Threads, ShareThatThrowsComesBackOnceAllAreJoined) {
    std::atomic<int> ran{0};
    EXPECT_THROW(harkwell::run_on_threads(6,
                                          [&](int w) {
                                              std::this_thread::sleep_for(std::chrono::milliseconds(w == 2 ? 0 : 20));
                                              ++ran;
                                              if (w == 2) throw std::runtime_error("share 2");
                                          }),
                 std::runtime_error);
    EXPECT_EQ(ran, 6);
}

TEST(Threads, SharesRunOnTheCallerWhenThreadsDoNotStart) {
    std::vector<int> done(8, 0);
    std::vector<std::thread::id> where(8);
    {
        // No room for a new thread's stack (a stack glibc keeps from an earlier thread would still start one).
        const AddressCap cap(1u << 20);
        ASSERT_TRUE(cap.ok());
        harkwell::run_on_threads(8, [&](int w) {
            done[static_cast<size_t>(w)] = 1;
            where[static_cast<size_t>(w)] = std::this_thread::get_id();
        });
    }
    int on_caller = 0;
    for (int w = 0; w < 8; ++w) {
        EXPECT_EQ(done[static_cast<size_t>(w)], 1) << w;
        on_caller += where[static_cast<size_t>(w)] == std::this_thread::get_id() ? 1 : 0;
    }
    EXPECT_EQ(on_caller, 8);
}

TEST(Threads, GraphTeamAsLargeAsTheAddressSpaceHolds) {
    {
        const AddressCap cap(1u << 20);
        ASSERT_TRUE(cap.ok());
        EXPECT_EQ(harkwell::threads_that_start(8), 1);
    }
    EXPECT_EQ(harkwell::threads_that_start(8), 8);
    const AddressCap cap(1u << 20);
    EXPECT_EQ(harkwell::threads_that_start(6), 6);  // started before: no new stacks
}

}  // namespace
}  // namespace out_of_memory_test
