#pragma once
// A walk over a GGUF file's header, key/values and tensor table before ggml's reader sees the file.
// That reader trusts a hostile file further than it should: it stores a value type it has not
// checked into its enum, multiplies a tensor's extents out before it checks them, and never compares
// a tensor's data with the file's size, so a family would size a weight buffer for gigabytes the file
// does not hold. The walk refuses such files first, with a log line naming the key or tensor.
#include "harkwell.h"

namespace harkwell {

// Limits of the walk: far above any speech model (hundreds of keys, a few thousand tensors), low
// enough that ggml's pairwise duplicate checks over them stay quick.
inline constexpr uint64_t kGgufMaxKeys = 4096;
inline constexpr uint64_t kGgufMaxTensors = 16384;

// 0; 3 when the file is absent; 4 when it is not a regular file, cannot be read, or is refused
// (a value type outside GGUF's, an array of arrays, too many keys or tensors, a tensor whose extents
// overflow or whose type ggml does not know, alignment not a power of two, data outside the file).
harkwell_status check_gguf_file(const char * path);

}  // namespace harkwell
