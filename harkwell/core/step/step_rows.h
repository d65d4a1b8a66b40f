#pragma once
// Weight rows times one input, for a decode step's products (core/step_linear). ggml's CPU kernels take one row at
// a time and run below the memory's read rate: F16 converts both sides for every row, Q8_0 and the K-quants wait
// on one chain of dependent FMAs a row and decode their scales for every row. The kernels here take several rows
// at once against an input prepared once per worker, and give bit for bit the sums of the CPU backend's own
// kernels: each is checked against the variant in use the first time it is asked for.
//
// Three paths: AVX-512 (with VNNI), 256-bit AVX-VNNI and AVX2 (with FMA and F16C). The AVX-VNNI path runs in its
// VEX form where the CPU has AVX-VNNI and in the same instructions' EVEX form on AVX-512 VNNI machines without it,
// so that one machine can run and measure every path; where these AVX-512 forms run Q5_K they take GFNI too (a CPU
// without it has the AVX2 path's Q5_K kernel). For each weight type the first path that the CPU runs, the
// variant in use is built for (HARKWELL_CPU_VARIANT=haswell: the AVX2 path) and whose kernel reproduces that
// variant is taken; HARKWELL_ROW_KERNELS=avx512|avxvnni|avx2 allows that one path only, whatever the variant, and
// HARKWELL_ROW_KERNELS=off none (benches and tests measure each path so). A type without a kernel here, or with
// none that reproduces the variant in use, goes through ggml's kernel.
#include <cstddef>
#include <cstdint>

#include "ggml.h"

namespace harkwell::step_rows {

enum class Path { avx512, avx_vnni, avx2 };
inline constexpr Path kPaths[] = {Path::avx512, Path::avx_vnni, Path::avx2};

struct Kernel {
    ggml_type type;    // of the weight rows
    const char * path;  // "avx512", "avxvnni", "avxvnni-evex" or "avx2"
    // Bytes prepare() writes for an input of n values.
    size_t (*prepared_bytes)(int64_t n);
    // From the input as ggml's from_float converts it to the weight type's vec_dot type.
    void (*prepare)(const void * converted, int64_t n, void * prepared);
    // out[i] = row i . input for i < n_rows; row i at w + i * stride, n values each.
    void (*rows)(const char * w, size_t stride, int64_t n_rows, int64_t n, const void * prepared, float * out);
};

// The kernel for weights of this type when one here reproduces the CPU backend's; null otherwise, or while
// turned off. Thread-safe.
const Kernel * kernel_for(ggml_type type);

// Whether kernel_for() may give kernels (on by default): off, every product takes ggml's kernels. For tests and
// benches that compare the two.
void set_enabled(bool enabled);

// This path's kernel for the type when this CPU can run it (whatever the environment asks and unchecked against
// the variant in use): for tests and benches that run every path.
const Kernel * path_kernel(Path path, ggml_type type);

const char * path_name(Path path);

// Whether HARKWELL_ROW_KERNELS lets kernel_for() take this path.
bool path_allowed(Path path);

}  // namespace harkwell::step_rows
