/*
 * Makes OpenBLAS's process-wide thread setting once, however many threads ask.
 */
#include "core/blas_threads.h"

#include <cblas.h>

#include <mutex>

namespace harkwell::core {

void hold_blas_to_one_thread() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace harkwell::core
