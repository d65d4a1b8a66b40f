#include "app/worker_wait.h"

#include <unistd.h>

#include <cstdlib>

namespace quorvel::app {

// libgomp runs ggml's CPU workers and reads its wait policy once, when it loads, before main; the C
// library's own start-up then discards any earlier change to the environment, so the only way to set
// it from inside is a fresh start. Its default keeps idle workers spinning, and on a busy desktop they
// stall one another (every graph node ends at a barrier that waits for whichever worker was preempted):
// a dictation's engine time grew tens of times there, while passive waiting costs little on a quiet one.
void ensure_passive_worker_wait(char ** argv) {
    if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
    if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 0) != 0) return;
    ::execv("/proc/self/exe", argv);
    ::unsetenv("OMP_WAIT_POLICY");  // not restarted: say nothing that is not so to the children
}

}  // namespace quorvel::app
