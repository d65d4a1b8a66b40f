#pragma once
// Reads a family's table of hyper-parameter keys in order: each call reads one key unless an earlier one
// failed, so the first failing key (logged by the checked readers of loader.h) decides the status. u32
// values land in int32 fields: anything above INT32_MAX turns negative and fails the family's size checks.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "core/family_kv.h"
#include "core/loader.h"
#include "core/log.h"

namespace harkwell::core {

struct KeyReader {
    const gguf_context * gguf = nullptr;
    const char * family = nullptr;
    harkwell_status status = HARKWELL_OK;

    void u32(const char * key, int32_t & out) {
        if (status != HARKWELL_OK) return;
        uint32_t v = 0;
        status = read_required_u32_kv(gguf, key, family, v);
        if (status == HARKWELL_OK) out = static_cast<int32_t>(v);
    }
    void f32(const char * key, float & out, FloatRange range = FloatRange::Finite) {
        if (status == HARKWELL_OK) status = read_required_f32_kv(gguf, key, family, out, range);
    }
    // An optional f32: absent takes `fallback`; another type is 4 after "<family>: KV <key> has wrong type".
    void opt_f32(const char * key, float fallback, float & out, FloatRange range = FloatRange::Finite) {
        if (status == HARKWELL_OK) status = family_kv::read_optional_f32(gguf, key, family, fallback, out, range);
    }
    void str(const char * key, std::string & out) {
        if (status == HARKWELL_OK) status = read_required_string_kv(gguf, key, family, out);
    }
    void flag(const char * key, bool & out, bool fallback) {
        if (status == HARKWELL_OK) status = read_optional_bool_kv(gguf, key, family, out, fallback);
    }
    void opt_str(const char * key, std::string & out, const char * fallback) {
        if (status == HARKWELL_OK) status = read_optional_string_kv(gguf, key, family, out, fallback);
    }
    // An optional u32 whose absence means "not given" (0).
    void opt_u32(const char * key, int32_t & out) {
        if (status != HARKWELL_OK) return;
        uint32_t v = 0;
        switch (read_uint32_kv(gguf, key, v)) {
        case KvResult::Absent: out = 0; break;
        case KvResult::Read: out = static_cast<int32_t>(v); break;
        case KvResult::WrongType:
            log_msg(HARKWELL_LOG_ERROR, "%s: \"%s\" has wrong type", family, key);
            status = HARKWELL_ERR_GGUF_LOAD;
            break;
        }
    }
    bool ok() const { return status == HARKWELL_OK; }
};

// Logs an error line and answers 4: the refusal of a file whose values do not fit together.
inline harkwell_status refuse(const char * format, ...) __attribute__((format(printf, 1, 2)));
inline harkwell_status refuse(const char * format, ...) {
    std::va_list args;
    va_start(args, format);
    log_vmsg(HARKWELL_LOG_ERROR, format, args);
    va_end(args);
    return HARKWELL_ERR_GGUF_LOAD;
}

// A count of blocks each of which holds at least one of the file's tensors: 4 after "<family>: <key> = N ..."
// when it is below `min` or above the file's tensor count. A damaged count would otherwise size the weight
// tables, caches and graphs of blocks that are not there (hundreds of gigabytes for 2^31 - 1 layers) before
// the binder could miss their first tensor.
harkwell_status check_block_count(const gguf_context * gguf, const char * family, const char * key, int64_t count,
                                  int64_t min = 1);

}  // namespace harkwell::core
