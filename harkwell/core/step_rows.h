#pragma once
// Weight rows times one input, for a decode step's products (core/step_linear). ggml's CPU kernels take one row at
// a time and on an AVX-512 machine run below the memory's read rate: F16 converts both sides for every row, Q8_0
// and the K-quants wait on one chain of dependent FMAs a row. The kernels here take several rows at once against
// an input prepared once per worker, and give bit for bit the sums of the CPU backend's own kernels: each is
// checked against the variant in use the first time it is asked for. A type without a kernel here, a machine
// without AVX-512, or a variant whose sums these do not reproduce goes through ggml's kernel.
#include <cstddef>
#include <cstdint>

#include "ggml.h"

namespace harkwell::step_rows {

struct Kernel {
    ggml_type type;  // of the weight rows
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

}  // namespace harkwell::step_rows
