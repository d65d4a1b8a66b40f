#pragma once
// OpenBLAS's own thread pool fights ggml's graph threads and the library's workers: its small products on a busy
// machine run tens of times slower than on one thread. Every caller of cblas holds it to one thread.
namespace harkwell::core {

// Sets OpenBLAS to one thread, once per process.
void hold_blas_to_one_thread();

}  // namespace harkwell::core
