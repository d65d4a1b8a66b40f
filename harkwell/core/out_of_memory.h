#pragma once
// Out of memory where no status carries it: inside ggml (an allocation that fails there comes back as a NULL or a
// false, which the families answer with their own statuses), on ggml's compute threads (a custom node that cannot
// get its scratch or its OpenBLAS buffer leaves its part of the output unmade) and on the library's own workers.
// Each exported call keeps a record of these for its thread (contained() opens it); the call then answers 7 in
// place of the failure its code returned, and 7 whatever it returned once part of a computed result was lost.
// A thread that belongs to no call (ggml's compute workers, the step pool's) cannot say whose result it lost: it
// counts the loss for the process, and every call that was running meanwhile answers 7.
#include <atomic>
#include <cstdint>

#include "harkwell.h"

struct ggml_backend;

namespace harkwell::oom {

struct Record {
    Record();
    std::atomic<bool> seen{false};  // an allocation failed during the call
    std::atomic<bool> lost{false};  // and a node's output is incomplete for it
    uint64_t losses_before;         // the process's unowned losses when the call began
};

// The calling thread's record while alive; what it saw is also told to the record it replaces (a call inside a
// call, or a call's worker thread that opened a scope over the call's record). The first on the main thread also
// grows that thread's stack by 1 MB, which a deep call could not do with the address space used up.
class Scope {
public:
    explicit Scope(Record & record);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope & operator=(const Scope &) = delete;

private:
    Record * record_;
    Record * previous_;
};

// The calling thread's record, null outside any call: a call's worker threads open a Scope over it.
Record * current();
// Marks the calling thread's record; nothing outside a call.
void seen();
// Marks the calling thread's record, or counts an unowned loss on a thread outside any call.
void lost();

// The status a call answers: 7 once a result was lost; 7 for a failure other than an abort (13) when an
// allocation failed; otherwise `status`.
harkwell_status settle(harkwell_status status, const Record & record);

// ggml's allocation failures mark the record of the thread they happen on. Once per process (ensure_global_init).
void watch_ggml();
// A CPU backend's compute stops after the node that lost its output on the calling thread's record (the thread
// that computes a graph runs its first share of every node, and asks between nodes).
void watch_backend(ggml_backend * backend);

}  // namespace harkwell::oom
