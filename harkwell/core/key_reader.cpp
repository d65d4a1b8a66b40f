// The block-count check of the key tables.
#include "core/key_reader.h"

#include "gguf.h"

namespace harkwell::core {

// Both bounds are inclusive: with 300 tensors and min 1, counts 1 to 300 pass. A null context
// counts as zero tensors, so with min 1 it is refused whatever the count.
harkwell_status check_block_count(const gguf_context * gguf, const char * family, const char * key, int64_t count,
                                  int64_t min) {
    const int64_t n_tensors = gguf != nullptr ? gguf_get_n_tensors(gguf) : 0;
    if (count >= min && count <= n_tensors) return HARKWELL_OK;
    return refuse("%s: %s = %lld is outside %lld .. %lld (the file's tensor count)", family, key,
                  static_cast<long long>(count), static_cast<long long>(min), static_cast<long long>(n_tensors));
}

}  // namespace harkwell::core
