// A program that starts as the app does, with libgomp loaded: OMP_DISPLAY_ENV makes libgomp print the
// policy it read when it loaded.
#include <omp.h>

#include "runtime/worker_wait.h"

int main(int, char ** argv) {
    quorvel::runtime::ensure_passive_worker_wait(argv);
    return omp_get_max_threads() > 0 ? 0 : 1;
}
