/*
 * Reads a GGUF file front to back and stops at the first fault. check_gguf_file opens it, takes
 * the header's counts, then runs check_kvs and check_tensor over one shared Walk, whose position
 * is the only link between them: each must leave it where the next section starts. The alignment
 * found among the keys and the TensorSpan entries from the table are kept until the end, when the
 * start of the data section is known and the spans can be held against the file's size.
 */
#include "core/gguf_check.h"

#include <sys/types.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/model_file.h"
#include "ggml.h"
#include "gguf.h"

namespace harkwell {
namespace {

constexpr const char * kLabel = "gguf check";

// Passes kLabel ahead of args, so each format must begin with a "%s" for it. Returning the status
// lets a caller log and leave in one statement.
harkwell_status refuse(const char * format, auto... args) {
    log_msg(HARKWELL_LOG_ERROR, format, kLabel, args...);
    return HARKWELL_ERR_GGUF_LOAD;
}

// Reads through the file without ever going past its end.
class Walk {
public:
    // Does not own f, which must outlive the Walk and stand at offset 0, because pos_ starts
    // there.
    Walk(std::FILE * f, uint64_t size) : f_(f), size_(size) {}

    uint64_t pos() const { return pos_; }
    // Cannot wrap: pos_ grows only after a test against this value, so it stays at or below size_.
    uint64_t left() const { return size_ - pos_; }

    // A failed read leaves pos_ behind the stream's real position, so a Walk must not be used
    // after a false; the callers here return at once.
    bool bytes(void * dst, uint64_t n) {
        if (n > left() || std::fread(dst, 1, n, f_) != n) return false;
        pos_ += n;
        return true;
    }
    bool skip(uint64_t n) {
        if (n > left()) return false;
        // Short skips (the strings of a vocabulary) read through the stream's buffer; a seek would
        // drop it each time.
        if (n <= sizeof scratch_) return bytes(scratch_, n);
        // A seek past the end of a file can succeed, so the test against left() is what catches a
        // truncated value here.
        if (::fseeko(f_, static_cast<off_t>(pos_ + n), SEEK_SET) != 0) return false;
        pos_ += n;
        return true;
    }
    // For integers only: the bytes are put together as little-endian on any host, then cast, which
    // restores the sign of a signed T. Bytes 20 00 00 00 (hex) give 32.
    template <class T> bool num(T & v) {
        unsigned char b[sizeof(T)];
        if (!bytes(b, sizeof b)) return false;
        uint64_t u = 0;
        for (size_t i = 0; i < sizeof(T); ++i) u |= uint64_t{b[i]} << (8 * i);
        v = static_cast<T>(u);
        return true;
    }
    // The length is held against the bytes left before the resize, so a false length cannot ask
    // for more memory than the file's own size.
    bool string(std::string & out) {
        uint64_t n = 0;
        if (!num(n) || n > left()) return false;
        out.resize(static_cast<size_t>(n));
        return bytes(out.data(), n);
    }
    bool skip_string() {
        uint64_t n = 0;
        return num(n) && skip(n);
    }

private:
    std::FILE * f_;
    uint64_t size_;
    uint64_t pos_ = 0;
    char scratch_[4096];
};

// Bytes of one value of a fixed-size GGUF type; 0 for string, array and anything outside the enum.
uint64_t scalar_size(uint32_t type) {
    switch (type) {
    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
    default: return 0;
    }
}

// offset counts from the start of the aligned data section, not from the start of the file.
struct TensorSpan {
    std::string name;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// Leaves w at the first byte after the last pair, where the tensor table begins. alignment is
// written only when its key is met, so the caller must set the default first; if the key is
// repeated, the last one holds.
harkwell_status check_kvs(Walk & w, uint64_t n_kv, uint64_t & alignment) {
    std::string key;
    for (uint64_t i = 0; i < n_kv; ++i) {
        uint32_t type = 0;
        if (!w.string(key) || !w.num(type)) return refuse("%s: key %" PRIu64 " is truncated", i);
        if (type == GGUF_TYPE_ARRAY) {
            uint32_t elem = 0;
            uint64_t n = 0;
            if (!w.num(elem) || !w.num(n)) return refuse("%s: key \"%s\" array header is truncated", key.c_str());
            if (elem == GGUF_TYPE_STRING) {
                // A string takes at least the 8 bytes of its length, so 800 bytes left can hold at
                // most 100; a larger claim is refused before the loop starts.
                if (n > w.left() / 8) return refuse("%s: key \"%s\" claims %" PRIu64 " strings", key.c_str(), n);
                for (uint64_t j = 0; j < n; ++j)
                    if (!w.skip_string()) return refuse("%s: key \"%s\" string %" PRIu64 " is truncated", key.c_str(), j);
                continue;
            }
            const uint64_t size = scalar_size(elem);
            // Also catches an array of arrays, and keeps zero out of the division below.
            if (size == 0)
                return refuse("%s: key \"%s\" has array element type %" PRIu32 ", expected a GGUF scalar or string type",
                              key.c_str(), elem);
            // Dividing keeps n * size from overflowing: with 100 bytes left and 4-byte elements, n
            // may be at most 25.
            if (n > w.left() / size || !w.skip(n * size))
                return refuse("%s: key \"%s\" claims %" PRIu64 " elements beyond the file's end", key.c_str(), n);
            continue;
        }
        if (type == GGUF_TYPE_STRING) {
            if (!w.skip_string()) return refuse("%s: key \"%s\" string is truncated", key.c_str());
            continue;
        }
        const uint64_t size = scalar_size(type);
        if (size == 0)
            return refuse("%s: key \"%s\" has value type %" PRIu32 ", expected one of 0..%d", key.c_str(), type,
                          GGUF_TYPE_COUNT - 1);
        // Under another scalar type the value is skipped like any other and alignment stays as it
        // was.
        if (key == "general.alignment" && type == GGUF_TYPE_UINT32) {
            uint32_t a = 0;
            if (!w.num(a)) return refuse("%s: key \"%s\" is truncated", key.c_str());
            // A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47
            // is 32 and is refused. Zero needs its own test, as it would pass this one and later
            // be a divisor.
            if (a == 0 || (a & (a - 1)) != 0)
                return refuse("%s: key \"general.alignment\" is %" PRIu32 ", expected a power of two", a);
            alignment = a;
            continue;
        }
        if (!w.skip(size)) return refuse("%s: key \"%s\" value is truncated", key.c_str());
    }
    return HARKWELL_OK;
}

harkwell_status check_tensor(Walk & w, uint64_t index, TensorSpan & out) {
    uint32_t n_dims = 0;
    if (!w.string(out.name) || !w.num(n_dims)) return refuse("%s: tensor %" PRIu64 " is truncated", index);
    const char * name = out.name.c_str();
    // A name of exactly GGML_MAX_NAME bytes is refused too, since ggml's fixed name array also
    // holds the closing null.
    if (out.name.size() >= GGML_MAX_NAME)
        return refuse("%s: tensor %" PRIu64 " name is %zu bytes, expected fewer than %d", index, out.name.size(),
                      GGML_MAX_NAME);
    if (n_dims > GGML_MAX_DIMS) return refuse("%s: tensor \"%s\" has %" PRIu32 " dimensions, expected at most %d", name, n_dims, GGML_MAX_DIMS);
    // Dimensions the file does not give stay 1, so the product below can run over all of them.
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (uint32_t d = 0; d < n_dims; ++d) {
        if (!w.num(ne[d])) return refuse("%s: tensor \"%s\" is truncated", name);
        // Zero is accepted and leads to a tensor of 0 bytes.
        if (ne[d] < 0) return refuse("%s: tensor \"%s\" has ne[%" PRIu32 "]=%" PRId64 ", expected >= 0", name, d, ne[d]);
    }
    // In ggml's order (ne0 * ne1, then * ne2, then * ne3): no partial product may overflow either.
    int64_t elements = ne[0];
    for (int d = 1; d < GGML_MAX_DIMS; ++d)
        if (__builtin_mul_overflow(elements, ne[d], &elements))
            return refuse("%s: tensor \"%s\" extents (%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64
                          ") overflow the element count",
                          name, ne[0], ne[1], ne[2], ne[3]);
    int32_t type = 0;
    if (!w.num(type) || !w.num(out.offset)) return refuse("%s: tensor \"%s\" is truncated", name);
    // The range is tested before the cast, because ggml looks up block and type sizes by this
    // number.
    if (type < 0 || type >= GGML_TYPE_COUNT)
        return refuse("%s: tensor \"%s\" has type %" PRId32 ", expected 0..%d", name, type, GGML_TYPE_COUNT - 1);
    const auto t = static_cast<ggml_type>(type);
    const int64_t block = ggml_blck_size(t);
    // The block test comes first so that the remainder never divides by zero. Whole blocks per row
    // also make elements / block exact below: a Q4_0 tensor of 64 x 2 has 128 elements, 4 blocks
    // of 32, at 18 bytes each 72 bytes.
    if (block <= 0 || ne[0] % block != 0)
        return refuse("%s: tensor \"%s\" of type %" PRId32 " has %" PRId64 " elements per row, not whole blocks", name,
                      type, ne[0]);
    if (__builtin_mul_overflow(static_cast<uint64_t>(elements / block), static_cast<uint64_t>(ggml_type_size(t)), &out.nbytes))
        return refuse("%s: tensor \"%s\" byte size overflows", name);
    return HARKWELL_OK;
}

}  // namespace

harkwell_status check_gguf_file(const char * path) {
    FilePtr file;
    uint64_t size = 0;
    switch (open_model_file(path, file, size)) {
    case FileOpen::Ok: break;
    case FileOpen::Missing: return HARKWELL_ERR_FILE_NOT_FOUND;
    case FileOpen::NotRegular: return refuse("%s: %s is not a regular file", path);
    case FileOpen::Failed: return HARKWELL_ERR_GGUF_LOAD;
    }
    Walk w(file.get(), size);
    char magic[4] = {};
    uint32_t version = 0;
    int64_t n_tensors = 0, n_kv = 0;
    // What ggml refuses safely on its own (no magic, a version it does not read, a short header) is
    // left to its messages.
    if (!w.bytes(magic, 4) || std::memcmp(magic, GGUF_MAGIC, 4) != 0 || !w.num(version) || version < 2 ||
        version > GGUF_VERSION || !w.num(n_tensors) || !w.num(n_kv))
        return HARKWELL_OK;
    // The counts are read as signed, so the negative test must come before the cast, which would
    // turn -1 into a huge number.
    if (n_kv < 0 || static_cast<uint64_t>(n_kv) > kGgufMaxKeys)
        return refuse("%s: %" PRId64 " keys, expected 0..%" PRIu64, n_kv, kGgufMaxKeys);
    if (n_tensors < 0 || static_cast<uint64_t>(n_tensors) > kGgufMaxTensors)
        return refuse("%s: %" PRId64 " tensors, expected 0..%" PRIu64, n_tensors, kGgufMaxTensors);

    uint64_t alignment = GGUF_DEFAULT_ALIGNMENT;
    if (harkwell_status s = check_kvs(w, static_cast<uint64_t>(n_kv), alignment); s != HARKWELL_OK) return s;
    // Sized in one go, which the limit on n_tensors above keeps small.
    std::vector<TensorSpan> tensors(static_cast<size_t>(n_tensors));
    for (size_t i = 0; i < tensors.size(); ++i)
        if (harkwell_status s = check_tensor(w, i, tensors[i]); s != HARKWELL_OK) return s;
    if (tensors.empty()) return HARKWELL_OK;

    // Every tensor's bytes must be in the file before a family sizes a buffer for them.
    const uint64_t data = (w.pos() + alignment - 1) / alignment * alignment;
    // A file may end before the padding does; the subtraction would then wrap, so room is 0 and
    // only empty tensors at offset 0 pass. With the table ending at 1000 and alignment 32, data is
    // 1024, and a file of 1500 bytes leaves 476.
    const uint64_t room = data <= size ? size - data : 0;
    // Testing the offset first keeps room - t.offset from wrapping, and the sum of offset and
    // size, which could overflow, is never formed.
    for (const TensorSpan & t : tensors)
        if (t.offset > room || t.nbytes > room - t.offset)
            return refuse("%s: tensor \"%s\" data (offset %" PRIu64 ", %" PRIu64 " bytes) lies outside the file's %" PRIu64
                          " data bytes",
                          t.name.c_str(), t.offset, t.nbytes, room);
    return HARKWELL_OK;
}

}  // namespace harkwell
