#include "runtime/worker_wait.h"

#include <unistd.h>

#include <cstdlib>

namespace quorvel::runtime {

// libgomp runs ggml's CPU workers and reads its wait policy once, when it loads, before main; the C
// library's own start-up then discards any earlier change to the environment, so the only way to set
// it from inside is a fresh start. Its default keeps idle workers spinning for milliseconds, and on a
// busy desktop they stall one another (every graph node ends at a barrier that waits for whichever
// worker was preempted): a dictation's engine time grew tens of times there. Not spinning at all costs
// a sleep and a wake at every node's barrier instead, some 100 us here (a quarter of a full-size
// encoder's time at four threads), so workers spin briefly first: about 0.1 ms, longer than a node's
// threads usually wait for one another and short enough that a preempted worker loses little.
void ensure_passive_worker_wait(char ** argv) {
    if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
    if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 0) != 0) return;
    const bool own_spin = std::getenv("GOMP_SPINCOUNT") == nullptr;
    if (own_spin && ::setenv("GOMP_SPINCOUNT", kWorkerSpinCount, 0) != 0) return;
    ::execv("/proc/self/exe", argv);
    // not restarted: say nothing that is not so to the children
    ::unsetenv("OMP_WAIT_POLICY");
    if (own_spin) ::unsetenv("GOMP_SPINCOUNT");
}

}  // namespace quorvel::runtime
