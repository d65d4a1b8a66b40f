#pragma once
// Key readers whose messages name the key without quotes ("<family>: KV <key> has wrong type"), used by the
// Moonshine families: optional u32 and f32 values and a required integer array of u32 or i32 elements.
#include <cstdint>
#include <string>
#include <vector>

#include "core/loader.h"
#include "harkwell.h"

struct gguf_context;

namespace harkwell::family_kv {

// Absent: `fallback`; another type: 4 after "<family>: KV <key> has wrong type".
harkwell_status read_optional_u32(const gguf_context * ctx, const char * key, const char * family, int32_t fallback,
                                  int32_t & out);
// A present value also passes check_f32_kv.
harkwell_status read_optional_f32(const gguf_context * ctx, const char * key, const char * family, float fallback,
                                  float & out, FloatRange range = FloatRange::Finite);
// 4 after "<family>: missing required KV <key>", "... KV <key> is not an array" or "... array element type is
// not u32/i32 (got N)"; the 32-bit elements are copied unchanged.
harkwell_status read_required_int_array(const gguf_context * ctx, const char * key, const char * family,
                                        std::vector<int32_t> & out);

// A family's keys read in table order; the first failure is kept and later reads are skipped.
struct TableReader {
    const gguf_context * gguf;
    const char * family;
    harkwell_status status = HARKWELL_OK;

    void u32(const char * key, int32_t & out);
    void f32(const char * key, float & out, FloatRange range = FloatRange::Finite);
    void opt_u32(const char * key, int32_t fallback, int32_t & out);
    void opt_f32(const char * key, float fallback, float & out, FloatRange range = FloatRange::Finite);
    void str(const char * key, std::string & out);
    void flag(const char * key, bool & out, bool fallback);
    void arr(const char * key, std::vector<int32_t> & out);
};

}  // namespace harkwell::family_kv
