#pragma once
// Scratch vectors of the thread that runs a custom node (ggml's compute threads, the step pool's), kept from one
// compute to the next. A thread_local std::vector would register its destructor with glibc on a thread's first use,
// and glibc ends the process when that registration finds no memory; these hang off a plain thread_local pointer
// and are freed by a pthread key's destructor, so a thread without room for them gets std::bad_alloc instead.
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/blas_buffers.h"

namespace harkwell::thread_scratch {

enum class Floats : int {
    product_rows,      // graph::product's converted weight band
    conv_columns,      // graph::conv_2d's unfolded tile
    time_weights,      // the time convolution's transposed kernel
    time_frames,
    time_taps,
    time_bias,
    time_scale,
    time_shift,
    attention_scores,  // block attention's block of queries
    attention_mask,
    step_normed,       // a decode step's normalised input
    count
};

enum class Bytes : int {
    step_converted,  // 3: a step input in each weight's dot-product type
    step_prepared = step_converted + 3,  // 3: prepared for each row kernel
    count = step_prepared + 3
};

// The calling thread's vector; std::bad_alloc when the thread's vectors cannot be made.
std::vector<float> & floats(Floats slot);
std::vector<uint8_t> & bytes(Bytes slot, int index = 0);

// v.resize(n), growing under core::allocation_gate() so as not to take the room of an OpenBLAS slot being mapped by
// another of the compute's threads; std::bad_alloc without room.
template <class T> void fit(std::vector<T> & v, size_t n) {
    if (n > v.capacity()) {
        const std::shared_lock<std::shared_mutex> gate(core::allocation_gate());
        v.reserve(n);
    }
    v.resize(n);
}

}  // namespace harkwell::thread_scratch
