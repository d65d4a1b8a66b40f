/*
 * Opens a GGUF file's metadata and reads typed keys from it. Loader::open checks and parses the
 * file, then takes the architecture, the variant and a copy of the string keys. The low-level
 * readers answer Read, Absent or WrongType and write their output only on Read. The required and
 * optional wrappers turn that answer into a status and log a refusal, while the capability and
 * language readers use it directly and log nothing themselves.
 */
#include "core/loader.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/gguf_check.h"
#include "core/log.h"
#include "core/model.h"
#include "gguf.h"

namespace harkwell {
namespace {

// A null context or key gives -1, the same as a key that is not there, so the readers report
// Absent for all three.
int64_t find(const gguf_context * ctx, const char * key) {
    if (ctx == nullptr || key == nullptr) return -1;
    return gguf_find_key(ctx, key);
}

}  // namespace

// The loader owns the parsed context, so pointers obtained from it end with the loader.
Loader::~Loader() {
    if (gguf != nullptr) gguf_free(gguf);
}

// The steps run from cheap to costly, and the first failure decides the status. A failure after
// parsing leaves the context in `gguf` for the destructor to free.
harkwell_status Loader::open(const char * file) {
    if (file == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    path = file;
    std::error_code ec;
    // With the error_code overload a failed lookup does not throw; it counts as not found.
    if (!std::filesystem::exists(path, ec)) return HARKWELL_ERR_FILE_NOT_FOUND;
    if (harkwell_status s = check_gguf_file(file); s != HARKWELL_OK) return s;
    // With no_alloc and a null ctx, only the metadata and tensor descriptions are read, not the
    // tensor data.
    gguf = gguf_init_from_file(file, gguf_init_params{.no_alloc = true, .ctx = nullptr});
    if (gguf == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    // The architecture must be present as a string. The variant below may be absent, but a value
    // of another type fails the open.
    if (read_string_kv(gguf, "general.architecture", arch) != KvResult::Read) return HARKWELL_ERR_GGUF_LOAD;
    if (read_string_kv(gguf, "stt.variant", variant) == KvResult::WrongType) return HARKWELL_ERR_GGUF_LOAD;
    const int64_t n = gguf_get_n_kv(gguf);
    for (int64_t i = 0; i < n; ++i) {
        // Arrays of strings have the type ARRAY, so they are skipped here too.
        if (gguf_get_kv_type(gguf, i) != GGUF_TYPE_STRING) continue;
        const char * key = gguf_get_key(gguf, i);
        const char * value = gguf_get_val_str(gguf, i);
        if (key == nullptr || value == nullptr) continue;
        string_kvs.emplace(key, value);  // emplace keeps the first occurrence
    }
    return HARKWELL_OK;
}

// The value is copied out, so the result stays valid after the context is freed.
KvResult read_string_kv(const gguf_context * ctx, const char * key, std::string & out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return KvResult::Absent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return KvResult::WrongType;
    const char * v = gguf_get_val_str(ctx, id);
    if (v == nullptr) return KvResult::WrongType;
    out = v;
    return KvResult::Read;
}

// No conversion takes place: an INT32 value is WrongType even if it is positive. The type is
// tested first because gguf's getters assert on a mismatch.
KvResult read_uint32_kv(const gguf_context * ctx, const char * key, uint32_t & out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return KvResult::Absent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return KvResult::WrongType;
    out = gguf_get_val_u32(ctx, id);
    return KvResult::Read;
}

KvResult read_float32_kv(const gguf_context * ctx, const char * key, float & out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return KvResult::Absent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return KvResult::WrongType;
    out = gguf_get_val_f32(ctx, id);
    return KvResult::Read;
}

// Accepts signed and unsigned 32-bit values. An unsigned value above INT32_MAX turns negative:
// 4294967295 becomes -1.
KvResult read_token_id_kv(const gguf_context * ctx, const char * key, int32_t & out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return KvResult::Absent;
    switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_INT32: out = gguf_get_val_i32(ctx, id); return KvResult::Read;
    case GGUF_TYPE_UINT32: out = static_cast<int32_t>(gguf_get_val_u32(ctx, id)); return KvResult::Read;
    default: return KvResult::WrongType;
    }
}

KvResult read_string_array_kv(const gguf_context * ctx, const char * key, std::vector<std::string> & out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return KvResult::Absent;
    // The order matters: gguf_get_arr_type may only be asked about a key that is an array.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING)
        return KvResult::WrongType;
    const size_t n = gguf_get_arr_n(ctx, id);
    // Collected aside and moved at the end, so a null element leaves `out` as it was.
    std::vector<std::string> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char * s = gguf_get_arr_str(ctx, id, i);
        if (s == nullptr) return KvResult::WrongType;
        list.emplace_back(s);
    }
    out = std::move(list);
    return KvResult::Read;
}

KvResult read_int32_array_kv(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return KvResult::Absent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32)
        return KvResult::WrongType;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto * data = static_cast<const int32_t *>(gguf_get_arr_data(ctx, id));
    // Null data is accepted for an empty array, where assign gets an empty range and clears `out`.
    if (data == nullptr && n != 0) return KvResult::WrongType;
    out.assign(data, data + n);
    return KvResult::Read;
}

namespace {

// Absent and WrongType are both refused, with one shared message.
harkwell_status required(KvResult r, const char * family, const char * key) {
    if (r == KvResult::Read) return HARKWELL_OK;
    log_msg(HARKWELL_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", family, key);
    return HARKWELL_ERR_GGUF_LOAD;
}

// Only WrongType is refused. Absent passes, so the caller has to fill in the fallback itself.
harkwell_status optional(KvResult r, const char * family, const char * key) {
    if (r != KvResult::WrongType) return HARKWELL_OK;
    log_msg(HARKWELL_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", family, key);
    return HARKWELL_ERR_GGUF_LOAD;
}

// Only the GGUF bool type is accepted; an integer 0 or 1 is WrongType.
KvResult read_bool_kv(const gguf_context * ctx, const char * key, bool & out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return KvResult::Absent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return KvResult::WrongType;
    out = gguf_get_val_bool(ctx, id);
    return KvResult::Read;
}

KvResult read_int32_kv(const gguf_context * ctx, const char * key, int32_t & out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return KvResult::Absent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_INT32) return KvResult::WrongType;
    out = gguf_get_val_i32(ctx, id);
    return KvResult::Read;
}

}  // namespace

harkwell_status read_required_u32_kv(const gguf_context * ctx, const char * key, const char * family,
                                     uint32_t & out) {
    return required(read_uint32_kv(ctx, key, out), family, key);
}
// Family lets the value through unchecked, NaN and infinity included. The other ranges require a
// finite value first: 0 passes NonNegative but fails Positive, and NaN fails all three.
harkwell_status check_f32_kv(const char * key, const char * family, float value, FloatRange range) {
    if (range == FloatRange::Family) return HARKWELL_OK;
    const bool fits = std::isfinite(value) && (range == FloatRange::Finite ||
                                               (range == FloatRange::Positive && value > 0.0f) ||
                                               (range == FloatRange::NonNegative && value >= 0.0f));
    if (fits) return HARKWELL_OK;
    const char * need = range == FloatRange::Positive      ? "finite and > 0"
                        : range == FloatRange::NonNegative ? "finite and >= 0"
                                                           : "finite";
    log_msg(HARKWELL_LOG_ERROR, "%s: KV \"%s\" = %g is out of range (must be %s)", family, key,
            static_cast<double>(value), need);
    return HARKWELL_ERR_GGUF_LOAD;
}

// `out` is written before the range check, so a refused value is still in it; go by the status.
harkwell_status read_required_f32_kv(const gguf_context * ctx, const char * key, const char * family,
                                     float & out, FloatRange range) {
    if (harkwell_status s = required(read_float32_kv(ctx, key, out), family, key); s != HARKWELL_OK) return s;
    return check_f32_kv(key, family, out, range);
}
harkwell_status read_required_string_kv(const gguf_context * ctx, const char * key, const char * family,
                                        std::string & out) {
    return required(read_string_kv(ctx, key, out), family, key);
}

// The fallback is used only when the key is absent. With a wrong type `out` keeps its earlier
// value and the status is an error.
harkwell_status read_optional_bool_kv(const gguf_context * ctx, const char * key, const char * family,
                                      bool & out, bool fallback) {
    const KvResult r = read_bool_kv(ctx, key, out);
    if (r == KvResult::Absent) out = fallback;
    return optional(r, family, key);
}
harkwell_status read_optional_string_kv(const gguf_context * ctx, const char * key, const char * family,
                                        std::string & out, const std::string & fallback) {
    const KvResult r = read_string_kv(ctx, key, out);
    if (r == KvResult::Absent) out = fallback;
    return optional(r, family, key);
}
// Only INT32 is accepted, so a file that stores the value as UINT32 is refused and does not get
// the fallback.
harkwell_status read_optional_int32_kv(const gguf_context * ctx, const char * key, const char * family,
                                       int32_t & out, int32_t fallback) {
    const KvResult r = read_int32_kv(ctx, key, out);
    if (r == KvResult::Absent) out = fallback;
    return optional(r, family, key);
}

// An absent key leaves its field as the caller set it, so defaults must be in place before the
// call. The rows run in order, and fields read before a wrong type keep their new values.
harkwell_status read_capability_kv(const gguf_context * ctx, harkwell_capabilities & caps) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const struct {
        const char * key;
        bool * field;
    } rows[] = {
        {"stt.capability.translate", &caps.translate},
        {"stt.capability.lang_detect", &caps.lang_detect},
        {"stt.capability.streaming", &caps.streaming},
    };
    for (const auto & row : rows)
        if (read_bool_kv(ctx, row.key, *row.field) == KvResult::WrongType) return HARKWELL_ERR_GGUF_LOAD;
    return HARKWELL_OK;
}

// The three lists are independent, and an absent one leaves the model's setting alone. A wrong
// type stops the reading, but lists already handed to the model stay set.
harkwell_status read_languages_kv(const gguf_context * ctx, harkwell_model & model) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    std::vector<std::string> list;
    switch (read_string_array_kv(ctx, "general.languages", list)) {
    case KvResult::WrongType: return HARKWELL_ERR_GGUF_LOAD;
    case KvResult::Read: model.set_languages(std::move(list)); break;
    case KvResult::Absent: break;
    }
    // The list may have been moved from, which leaves its content unspecified; clearing it gives
    // the next read a known state.
    list.clear();
    switch (read_string_array_kv(ctx, "stt.translation.target_languages", list)) {
    case KvResult::WrongType: return HARKWELL_ERR_GGUF_LOAD;
    case KvResult::Read: model.set_translate_target_languages(std::move(list)); break;
    case KvResult::Absent: break;
    }
    list.clear();
    switch (read_string_array_kv(ctx, "stt.translation.pairs", list)) {
    case KvResult::WrongType: return HARKWELL_ERR_GGUF_LOAD;
    case KvResult::Read: model.set_translation_pairs(std::move(list)); break;
    case KvResult::Absent: break;
    }
    return HARKWELL_OK;
}

}  // namespace harkwell
