// Key readers of the Moonshine families.
#include "core/family_kv.h"

#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"

namespace harkwell::family_kv {

harkwell_status read_optional_u32(const gguf_context * ctx, const char * key, const char * family, int32_t fallback,
                                  int32_t & out) {
    const int64_t id = gguf_find_key(ctx, key);
    // gguf_find_key answers a negative id for an absent key, which is no error for an optional
    // value.
    if (id < 0) {
        out = fallback;
        return HARKWELL_OK;
    }
    // The typed gguf getters assert on a mismatch, so this test turns a badly typed key into a
    // status instead of an abort.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) {
        log_msg(HARKWELL_LOG_ERROR, "%s: KV %s has wrong type", family, key);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
    return HARKWELL_OK;
}

harkwell_status read_optional_f32(const gguf_context * ctx, const char * key, const char * family, float fallback,
                                  float & out, FloatRange range) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) {
        out = fallback;
        return HARKWELL_OK;
    }
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) {
        log_msg(HARKWELL_LOG_ERROR, "%s: KV %s has wrong type", family, key);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    out = gguf_get_val_f32(ctx, id);
    // The value is already in `out` when the range check refuses it, so `out` must not be used
    // after a failure. The fallback above skips this check.
    return check_f32_kv(key, family, out, range);
}

harkwell_status read_required_int_array(const gguf_context * ctx, const char * key, const char * family,
                                        std::vector<int32_t> & out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) {
        log_msg(HARKWELL_LOG_ERROR, "%s: missing required KV %s", family, key);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // This has to precede gguf_get_arr_type, which asserts that the key holds an array.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) {
        log_msg(HARKWELL_LOG_ERROR, "%s: KV %s is not an array", family, key);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const gguf_type et = gguf_get_arr_type(ctx, id);
    // Both accepted types are 32 bits wide, which is what lets one int32_t pointer walk either
    // array below.
    if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) {
        log_msg(HARKWELL_LOG_ERROR, "%s: KV %s array element type is not u32/i32 (got %d)", family, key,
                static_cast<int>(et));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto * data = static_cast<const int32_t *>(gguf_get_arr_data(ctx, id));
    // An empty array may come with a null pointer. It passes, and the assign below then yields an
    // empty vector.
    if (data == nullptr && n != 0) {
        log_msg(HARKWELL_LOG_ERROR, "%s: KV %s is not an array", family, key);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    out.assign(data, data + n);
    return HARKWELL_OK;
}

// The value passes through a local because the loader's reader fills a uint32_t. `out` is
// therefore written even when this read itself fails, but stays untouched when an earlier read had
// failed.
void TableReader::u32(const char * key, int32_t & out) {
    if (status != HARKWELL_OK) return;
    uint32_t v = 0;
    status = read_required_u32_kv(gguf, key, family, v);
    out = static_cast<int32_t>(v);
}

// The status test comes before the call, so a family can list its reads without checks between
// them and look at `status` once at the end. If the second of three keys fails, the third target
// keeps its old value and the message logged is the one for the second key.
void TableReader::f32(const char * key, float & out, FloatRange range) {
    if (status == HARKWELL_OK) status = read_required_f32_kv(gguf, key, family, out, range);
}

void TableReader::opt_u32(const char * key, int32_t fallback, int32_t & out) {
    if (status == HARKWELL_OK) status = read_optional_u32(gguf, key, family, fallback, out);
}

void TableReader::opt_f32(const char * key, float fallback, float & out, FloatRange range) {
    if (status == HARKWELL_OK) status = read_optional_f32(gguf, key, family, fallback, out, range);
}

void TableReader::str(const char * key, std::string & out) {
    if (status == HARKWELL_OK) status = read_required_string_kv(gguf, key, family, out);
}

void TableReader::flag(const char * key, bool & out, bool fallback) {
    if (status == HARKWELL_OK) status = read_optional_bool_kv(gguf, key, family, out, fallback);
}

void TableReader::arr(const char * key, std::vector<int32_t> & out) {
    if (status == HARKWELL_OK) status = read_required_int_array(gguf, key, family, out);
}

}  // namespace harkwell::family_kv
