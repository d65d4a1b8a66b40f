#pragma once
// Tensor dumps for offline comparison with a reference: HARKWELL_DUMP_DIR=<dir> writes, per dumped tensor,
// "<prefix><name>.f32" (raw floats) and "<prefix><name>.json" (shape and statistics). Dumps never fail a
// run; their warnings go straight to standard error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct ggml_tensor;

namespace harkwell::debug {

// First call reads HARKWELL_DUMP_DIR; later calls return the stored answer.
bool init();
bool enabled();
bool dump_all_blocks_requested();      // always false
const char * dump_sub_blocks_spec();   // always null
void push_name_prefix(const char * prefix);
void pop_name_prefix();
// Keeps the tensor's data after graph computation so it can be dumped.
void mark_tensor_for_dump(ggml_tensor * tensor);
void dump_tensor(const char * name, const ggml_tensor * tensor, const char * stage);
// dump_tensor when t is set: a graph may leave out the tensors of a stage it does not build.
void dump_if(const ggml_tensor * t, const char * name, const char * stage);
// The same under the tensor's own graph name.
void dump_if(const ggml_tensor * t, const char * stage);
// dump_if for each block output i of a stack as "<side>.block.<i>.out" under the stage "<stage>.block<i>.out"
// (side "enc", stage "encoder"), only where `keep` allows when it is given.
void dump_blocks(const std::vector<ggml_tensor *> & outs, const char * side, const char * stage,
                 const std::function<bool(size_t)> & keep = {});
void dump_host_f32(const char * name, const float * data, int64_t n_elem, const int64_t * shape, int rank,
                   const char * stage);

}  // namespace harkwell::debug
