#pragma once
// Short-lived worker threads for one call. A thread the system will not start is no failure: its share runs on the
// calling thread afterwards. What a share throws is caught, every thread is joined, and the first exception is
// rethrown on the calling thread (a joinable thread left behind by an exception would end the process). The
// workers take the calling thread's out-of-memory record (core/out_of_memory.h).
#include <functional>

namespace harkwell {

// work(w) once for each w in [0, count): w = 0 on the calling thread, the others on threads of their own.
void run_on_threads(int count, const std::function<void(int)> & work);

// How many threads a graph computed from this thread may ask ggml for, at most n. ggml's OpenMP runtime starts a
// team's threads the first time a thread asks for that many and ends the process when one does not start (and its
// own thread pool asserts): a count above what this thread has had before is asked for only when the address space
// has room for the new threads' stacks, and otherwise as many as there is room for (1 at least).
int threads_that_start(int n);

}  // namespace harkwell
