/*
 * Model tensors are looked up, checked, filled from the GGUF file and, on a CPU backend,
 * optionally converted to F32 copies. Binder requests go through find_tensor, which checks name,
 * type and shape, and the binder remembers the outcome so that a loader can bind many tensors and
 * judge the result once. stream_tensor_data writes into tensors that must already have backend
 * memory, and promotion reads that memory back, so it has to come after streaming.
 * read_f32_tensor_checked stands apart: it takes values straight from the file and needs no ggml
 * context. Failures are logged under the caller's label and reported through a null pointer or a
 * code.
 */
#include "core/weights.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/backend.h"
#include "core/graph_util.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace harkwell::weights {

// Returns true silently on a match; otherwise it logs the accepted types and the actual one. An
// empty `allowed` list accepts nothing.
bool type_allowed(const ggml_tensor * t, const char * name, const std::vector<ggml_type> & allowed, const char * label) {
    if (std::find(allowed.begin(), allowed.end(), t->type) != allowed.end()) return true;
    char list[192] = {0};
    size_t used = 0;
    for (size_t i = 0; i < allowed.size() && used + 1 < sizeof list; ++i) {
        // snprintf returns the length it wanted to write, not what fitted, so `used` advances only
        // after the test below. On a cut the buffer still holds a terminated, shortened list.
        const int n = std::snprintf(list + used, sizeof list - used, "%s%s", i == 0 ? "" : ",",
                                    ggml_type_name(allowed[i]));
        if (n < 0 || used + static_cast<size_t>(n) >= sizeof list) break;  // cut at the buffer's end
        used += static_cast<size_t>(n);
    }
    log_msg(HARKWELL_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", label, name, list,
            ggml_type_name(t->type));
    return false;
}

// Returns the tensor only if name, type and all four dimensions agree. `expected_ne` lists one to
// four sizes in ggml order, fastest-varying first; an empty or longer list is an error even when
// the tensor exists.
ggml_tensor * find_tensor(ggml_context * ctx, const char * name, const std::vector<ggml_type> & allowed,
                          const std::vector<int64_t> & expected_ne, const char * label) {
    ggml_tensor * t = ctx != nullptr && name != nullptr ? ggml_get_tensor(ctx, name) : nullptr;
    if (t == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s: missing tensor \"%s\"", label, name ? name : "(null)");
        return nullptr;
    }
    if (!type_allowed(t, name, allowed, label)) return nullptr;
    if (expected_ne.empty() || expected_ne.size() > 4) {
        log_msg(HARKWELL_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", label, expected_ne.size(), name);
        return nullptr;
    }
    for (size_t d = 0; d < expected_ne.size(); ++d) {
        if (t->ne[d] != expected_ne[d]) {
            log_msg(HARKWELL_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", label, name,
                    d, (long long)expected_ne[d], (long long)t->ne[d]);
            return nullptr;
        }
    }
    // Dimensions left out of `expected_ne` must be 1. With {512, 80} a tensor of [512, 80, 1, 1]
    // passes and [512, 80, 3, 1] fails, so extra data cannot go unnoticed.
    for (size_t d = expected_ne.size(); d < 4; ++d) {
        if (t->ne[d] != 1) {
            log_msg(HARKWELL_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", label,
                    name, d, (long long)t->ne[d]);
            return nullptr;
        }
    }
    return t;
}

}  // namespace harkwell::weights

namespace harkwell::load_common {

namespace {

// An error counts as size 0, so the range check then rejects any tensor with data and the caller
// reports a short read.
uint64_t file_size_or_zero(const char * path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

// True when [offset, offset + nbytes) lies inside a file of `size` bytes, without overflow.
bool inside(uint64_t size, uint64_t offset, uint64_t nbytes) { return offset <= size && nbytes <= size - offset; }

}  // namespace

// Fills every tensor of `ctx` from the file `gguf` was read from, matching by name. It stops at
// the first failure; tensors handled before that keep their new data, so after an error the
// context is only partly loaded.
harkwell_status stream_tensor_data(const char * path, const gguf_context * gguf, ggml_context * ctx,
                                   const char * label) {
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    if (!in) {
        log_msg(HARKWELL_LOG_ERROR, "%s: failed to reopen %s for tensor data", label, path ? path : "(null)");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const uint64_t size = file_size_or_zero(path);
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    std::vector<char> staging;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        const char * name = ggml_get_name(t);
        const int64_t id = gguf_find_tensor(gguf, name);
        if (id < 0) {
            log_msg(HARKWELL_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", label, name);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        const size_t nbytes = ggml_nbytes(t);
        // Tensor offsets in GGUF count from the start of the data section. A sum that wraps around
        // 64 bits comes out smaller than data_offset, which is what the first half of the next
        // test catches.
        const uint64_t offset = data_offset + gguf_get_tensor_offset(gguf, id);
        // A damaged file may point past its own end; a seek there does not fail and the read would come up
        // short, so it is reported as that short read before any staging memory is sized from the header.
        if (offset < data_offset || !inside(size, offset, nbytes)) {
            log_msg(HARKWELL_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", label, name, nbytes);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        if (!in.seekg(static_cast<std::streamoff>(offset))) {
            log_msg(HARKWELL_LOG_ERROR, "%s: seek failed for tensor \"%s\"", label, name);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        // One buffer serves all tensors and only grows, so it ends at the size of the largest. It
        // can be reused at once because ggml_backend_tensor_set has copied the bytes when it
        // returns.
        if (staging.size() < nbytes) staging.resize(nbytes);
        if (!in.read(staging.data(), static_cast<std::streamsize>(nbytes))) {
            log_msg(HARKWELL_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", label, name, nbytes);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
    }
    return HARKWELL_OK;
}

// Returns 0 on success, 1 when the tensor is not in the file, 2 for a type other than F32, 3 for a
// wrong size and 4 for a file error. Code 1 is not logged, so a caller can treat the tensor as
// optional. `out` is empty after every non-zero result.
int read_f32_tensor_checked(const gguf_context * gguf, const char * path, const char * name, size_t expected_count,
                            const char * label, std::vector<float> & out) {
    out.clear();
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) return 1;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log_msg(HARKWELL_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", label, name, (int)type,
                (int)GGML_TYPE_F32);
        return 2;
    }
    const size_t bytes = gguf_get_tensor_size(gguf, id);
    if (bytes == 0 || bytes % sizeof(float) != 0) {
        log_msg(HARKWELL_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", label, name, bytes,
                sizeof(float));
        return 3;
    }
    const size_t count = bytes / sizeof(float);
    // An `expected_count` of 0 accepts any length. Otherwise it must match exactly: 20 bytes are 5
    // floats and pass only for 0 or 5.
    if (expected_count != 0 && count != expected_count) {
        log_msg(HARKWELL_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", label, name, count,
                expected_count);
        return 3;
    }
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    if (!in) {
        log_msg(HARKWELL_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", label, path ? path : "(null)", name);
        return 4;
    }
    const uint64_t offset = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id);
    const uint64_t size = file_size_or_zero(path);
    // Tested before `out` is resized, so the allocation cannot exceed the size of the file itself.
    if (!inside(size, offset, bytes)) {
        log_msg(HARKWELL_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", label, name,
                static_cast<size_t>(offset < size ? size - offset : 0), bytes);
        return 4;
    }
    if (!in.seekg(static_cast<std::streamoff>(offset))) {
        log_msg(HARKWELL_LOG_ERROR, "%s: seek failed for tensor \"%s\"", label, name);
        return 4;
    }
    out.resize(count);
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(bytes));
    if (static_cast<size_t>(in.gcount()) != bytes) {
        log_msg(HARKWELL_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", label, name,
                static_cast<size_t>(in.gcount()), bytes);
        // The vector already has its full length here, with zeros where nothing was read; clearing
        // it keeps a partial result from passing for data.
        out.clear();
        return 4;
    }
    return 0;
}

// Makes F32 copies of the slots' source tensors in a new context and buffer and points each slot's
// target at its copy. HARKWELL_OK does not prove that anything was promoted: for a non-CPU primary
// backend, no slots or a missing conversion, the outputs and targets stay as they were, so the
// caller should set out_ctx and out_buffer to null beforehand. After a promotion the caller owns
// both and must keep them as long as the targets are in use.
harkwell_status promote_to_f32_on_cpu(const BackendPlan & plan, const std::vector<F32Slot> & slots, ggml_type source,
                                      const PromotionTexts & texts, const char * label, ggml_context *& out_ctx,
                                      ggml_backend_buffer *& out_buffer) {
    if (plan.primary == nullptr || plan.primary_kind != BackendKind::Cpu || slots.empty()) return HARKWELL_OK;
    // The room is for tensor headers only; the element data goes into the backend buffer allocated
    // below.
    ggml_context * ctx = graph::new_context(slots.size() * ggml_tensor_overhead() + 256);
    if (ctx == nullptr) return HARKWELL_ERR_BACKEND;
    std::vector<ggml_tensor *> made;
    for (const F32Slot & slot : slots) {
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(slot.source), slot.source->ne);
        if (t == nullptr) {
            ggml_free(ctx);
            return HARKWELL_ERR_BACKEND;
        }
        ggml_set_name(t, ggml_get_name(slot.source));
        made.push_back(t);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    if (buffer == nullptr) {
        // The members of `texts` are printf formats: this one and no_conversion receive the label,
        // while `promoted` receives the label and then a size_t count.
        log_msg(HARKWELL_LOG_ERROR, texts.alloc_failed, label);
        ggml_free(ctx);
        return HARKWELL_ERR_BACKEND;
    }
    // Marks the contents as weights, which ggml's scheduler uses when it chooses a backend for the
    // operations that read them.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const ggml_type_traits * traits = ggml_get_type_traits(source);
    // A type without a conversion is no error: the new buffer and context are released and the
    // model goes on with its original tensors.
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(HARKWELL_LOG_WARN, texts.no_conversion, label);
        safe_buffer_free(buffer);
        ggml_free(ctx);
        return HARKWELL_OK;
    }
    std::vector<char> bytes;
    std::vector<float> floats;
    // Nothing below can return early, so targets change either all together or not at all. Every
    // source must really be of type `source`, because one conversion function serves them all.
    for (size_t i = 0; i < slots.size(); ++i) {
        const size_t nb = ggml_nbytes(slots[i].source);
        const int64_t ne = ggml_nelements(slots[i].source);
        // The two staging buffers are sized separately: an F16 tensor of 1000 elements needs 2000
        // bytes on the way in and 1000 floats, 4000 bytes, on the way out.
        if (bytes.size() < nb) bytes.resize(nb);
        if (floats.size() < static_cast<size_t>(ne)) floats.resize(static_cast<size_t>(ne));
        ggml_backend_tensor_get(slots[i].source, bytes.data(), 0, nb);
        traits->to_float(bytes.data(), floats.data(), ne);
        ggml_backend_tensor_set(made[i], floats.data(), 0, static_cast<size_t>(ne) * sizeof(float));
        *slots[i].target = made[i];
    }
    out_ctx = ctx;
    out_buffer = buffer;
    log_msg(HARKWELL_LOG_INFO, texts.promoted, label, slots.size());
    return HARKWELL_OK;
}

harkwell_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan & plan, const std::vector<F32Slot> & slots,
                                                  const char * label, ggml_context *& out_ctx,
                                                  ggml_backend_buffer *& out_buffer) {
    static constexpr PromotionTexts kTexts{
        "%s: conv_pw f32 promotion buffer alloc failed", "%s: no f16 to_float trait — skipping conv pw promotion",
        "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend"};
    return promote_to_f32_on_cpu(plan, slots, GGML_TYPE_F16, kTexts, label, out_ctx, out_buffer);
}

}  // namespace harkwell::load_common

namespace harkwell::core {

// A failure is remembered in ok_ and is not cleared by later successes. With stop_at_first_ set,
// later requests return null without a lookup or a log line; without it each is still checked, so
// one run logs every bad tensor while first_error_ keeps the first name.
ggml_tensor * Binder::req(const std::string & name, const std::vector<ggml_type> & allowed,
                          const std::vector<int64_t> & ne) {
    if (!ok_ && stop_at_first_) return nullptr;
    ggml_tensor * t = weights::find_tensor(ctx_, name.c_str(), allowed, ne, label_);
    if (t == nullptr) {
        if (ok_) first_error_ = name;
        ok_ = false;
        return nullptr;
    }
    // Counts successful requests, not distinct tensors: asking twice for the same name adds two.
    ++bound_;
    claimed_.push_back(name);
    return t;
}

// Absence alone gives null and leaves the binder's state untouched. A tensor that is present must
// pass the same checks as a required one, so a wrong type or shape counts as a failure. Null can
// therefore mean either case, and only the binder's state tells them apart.
ggml_tensor * Binder::opt(const std::string & name, const std::vector<ggml_type> & allowed,
                          const std::vector<int64_t> & ne) {
    if (ctx_ == nullptr || ggml_get_tensor(ctx_, name.c_str()) == nullptr) return nullptr;
    return req(name, allowed, ne);
}

// `format` must take exactly one int: "enc.%d.weight" with layer 3 gives "enc.3.weight". A longer
// result is cut to the buffer.
std::string Binder::name(const char * format, int layer) {
    char buf[GGML_MAX_NAME * 2];
    std::snprintf(buf, sizeof buf, format, layer);
    return buf;
}

// Lists, in context order, the tensors that no successful request has named. One that was
// requested but failed its checks is listed too. Each tensor is compared with all claimed names,
// so the cost grows with the product of both counts.
std::vector<std::string> Binder::unclaimed() const {
    std::vector<std::string> rest;
    if (ctx_ == nullptr) return rest;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx_); t != nullptr; t = ggml_get_next_tensor(ctx_, t))
        if (std::find(claimed_.begin(), claimed_.end(), ggml_get_name(t)) == claimed_.end())
            rest.emplace_back(ggml_get_name(t));
    return rest;
}

// Finds the token embedding table without a Binder, so the name is not claimed and a binder on the
// same context lists it in unclaimed() unless it is requested there as well. `ctx` must not be
// null. For width 512 and 1000 rows the shape must be [512, 1000, 1, 1], with the 512 values of
// one token lying next to each other.
ggml_tensor * bind_token_table(ggml_context * ctx, const char * family, int64_t width, int64_t rows) {
    constexpr const char * kName = "dec.token_embd.weight";
    ggml_tensor * t = ggml_get_tensor(ctx, kName);
    if (t == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s: missing tensor \"%s\"", family, kName);
        return nullptr;
    }
    if (t->ne[0] != width) {
        log_msg(HARKWELL_LOG_ERROR, "%s: %s ne[0]=%lld, expected %lld", family, kName, static_cast<long long>(t->ne[0]),
                static_cast<long long>(width));
        return nullptr;
    }
    if (t->ne[1] != rows) {
        log_msg(HARKWELL_LOG_ERROR, "%s: %s ne[1]=%lld, expected %lld", family, kName, static_cast<long long>(t->ne[1]),
                static_cast<long long>(rows));
        return nullptr;
    }
    // A table with more dimensions would be read as a flat [width, rows] one by the row lookups.
    if (t->ne[2] != 1 || t->ne[3] != 1) {
        log_msg(HARKWELL_LOG_ERROR, "%s: %s must be 2-D, got [%lld, %lld, %lld, %lld]", family, kName,
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                static_cast<long long>(t->ne[3]));
        return nullptr;
    }
    // The type comes last, so a table with both a wrong shape and a wrong type is reported for its
    // shape.
    return weights::type_allowed(t, kName, matrix_types(), family) ? t : nullptr;
}

// Types accepted for matrices: three floating-point formats and eight quantized ones. The list is
// a function-local static, so the returned reference stays valid for the life of the program.
// Adding a type here also widens what bind_token_table accepts.
const std::vector<ggml_type> & matrix_types() {
    static const std::vector<ggml_type> types = {
        GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
        GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
    };
    return types;
}

const std::vector<ggml_type> & f32_types() {
    static const std::vector<ggml_type> types = {GGML_TYPE_F32};
    return types;
}

// Plain F32 or F16 only; a quantized tensor checked against this list is refused.
const std::vector<ggml_type> & conv_types() {
    static const std::vector<ggml_type> types = {GGML_TYPE_F32, GGML_TYPE_F16};
    return types;
}

}  // namespace harkwell::core
