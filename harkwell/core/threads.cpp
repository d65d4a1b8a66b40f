#include "core/threads.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/out_of_memory.h"

namespace harkwell {

void run_on_threads(int count, const std::function<void(int)> & work) {
    std::mutex mutex;
    std::exception_ptr first;
    auto share = [&](int w) {
        try {
            work(w);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!first) first = std::current_exception();
        }
    };
    oom::Record * record = oom::current();
    std::vector<std::thread> threads;
    int started = 1;
    try {
        threads.reserve(static_cast<size_t>(count > 1 ? count - 1 : 0));
        for (; started < count; ++started)
            threads.emplace_back([&share, record, w = started] {
                if (record == nullptr) return share(w);
                const oom::Scope scope(*record);
                share(w);
            });
    } catch (...) {
        // No more threads (std::system_error) or no room to keep them (std::bad_alloc): the rest run here.
    }
    share(0);
    for (int w = started; w < count; ++w) share(w);
    for (std::thread & t : threads) t.join();
    if (first) std::rethrow_exception(first);
}

namespace {

thread_local int t_team = 1;  // the largest team this thread's graphs have had

// What a new thread maps: its stack and guard, its static TLS and the rest of a thread's start.
size_t bytes_per_thread() {
    size_t stack = 8u << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        size_t got = 0;
        if (pthread_attr_getstacksize(&attr, &got) == 0 && got > 0) stack = got;
        pthread_attr_destroy(&attr);
    }
    return stack + (1u << 20);
}

}  // namespace

int threads_that_start(int n) {
    if (n <= t_team) return n;
    const size_t each = bytes_per_thread();
    for (int k = n; k > t_team; --k) {
        const size_t bytes = static_cast<size_t>(k - t_team) * each;
        void * probe = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (probe == MAP_FAILED) continue;
        munmap(probe, bytes);
        t_team = k;
        return k;
    }
    return t_team;
}

}  // namespace harkwell
