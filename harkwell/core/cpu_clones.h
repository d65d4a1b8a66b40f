#pragma once
// Kernels built twice, for AVX2 and for the x86-64 baseline, the one the CPU runs chosen as the program loads (an
// indirect function's resolver). Under ThreadSanitizer that resolver would run instrumented code before the
// sanitizer's runtime has started, and every program crashed at start: that build has the baseline only.
#if defined(__SANITIZE_THREAD__)
#define HARKWELL_AVX2_CLONES
#else
#define HARKWELL_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
