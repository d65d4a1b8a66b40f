/*
 * Builds a GGUF file from nothing for tests. The chained calls just queue keys and tensors in
 * order; ggml is not involved until write replays both queues into a new context and saves it. The
 * queues stay as they are, so one writer can be extended and written again. The free functions at
 * the end give tests a scratch directory and whole-file reads and writes.
 */
#include "support/gguf_writer.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "gguf.h"
#include "test_scratch.h"

namespace harkwell::testing {

// Every key setter ends here. Repeated keys are not filtered: write replays them in order, and
// since ggml's setters replace an existing key, the last value wins.
GgufWriter & GgufWriter::push(Kv kv) {
    kvs_.push_back(std::move(kv));
    return *this;
}

GgufWriter & GgufWriter::str(const std::string & key, const std::string & value) {
    return push({.key = key, .kind = Kind::Str, .s = value});
}
GgufWriter & GgufWriter::u32(const std::string & key, uint32_t value) {
    return push({.key = key, .kind = Kind::U32, .u = value});
}
GgufWriter & GgufWriter::i32(const std::string & key, int32_t value) {
    return push({.key = key, .kind = Kind::I32, .i = value});
}
GgufWriter & GgufWriter::f32(const std::string & key, float value) {
    return push({.key = key, .kind = Kind::F32, .f = value});
}
GgufWriter & GgufWriter::boolean(const std::string & key, bool value) {
    return push({.key = key, .kind = Kind::Bool, .b = value});
}
GgufWriter & GgufWriter::str_array(const std::string & key, const std::vector<std::string> & values) {
    return push({.key = key, .kind = Kind::StrArr, .sa = values});
}
GgufWriter & GgufWriter::i32_array(const std::string & key, const std::vector<int32_t> & values) {
    return push({.key = key, .kind = Kind::I32Arr, .ia = values});
}

// The data length is not compared with the extents here; write settles any difference.
GgufWriter & GgufWriter::tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                const std::vector<uint8_t> & data) {
    tensors_.push_back({name, type, ne, data});
    return *this;
}

// Stores the floats as raw bytes. For {2, 3} with four values, 16 of the 24 bytes are given and
// write leaves the last two elements zero.
GgufWriter & GgufWriter::tensor_f32(const std::string & name, const std::vector<int64_t> & ne,
                                    const std::vector<float> & values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return tensor(name, GGML_TYPE_F32, ne, bytes);
}

bool GgufWriter::write(const std::string & path) const {
    gguf_context * g = gguf_init_empty();
    for (const Kv & kv : kvs_) {
        const char * k = kv.key.c_str();
        // kind tells which value field of the entry is meaningful; the others hold their defaults.
        switch (kv.kind) {
        case Kind::Str: gguf_set_val_str(g, k, kv.s.c_str()); break;
        case Kind::U32: gguf_set_val_u32(g, k, kv.u); break;
        case Kind::I32: gguf_set_val_i32(g, k, kv.i); break;
        case Kind::F32: gguf_set_val_f32(g, k, kv.f); break;
        case Kind::Bool: gguf_set_val_bool(g, k, kv.b); break;
        case Kind::StrArr: {
            // ggml wants C pointers. They refer to strings owned by kvs_, which stay unchanged
            // during this call.
            std::vector<const char *> ptrs;
            for (const auto & s : kv.sa) ptrs.push_back(s.c_str());
            gguf_set_arr_str(g, k, ptrs.data(), ptrs.size());
            break;
        }
        case Kind::I32Arr: gguf_set_arr_data(g, k, GGUF_TYPE_INT32, kv.ia.data(), kv.ia.size()); break;
        }
    }
    // The context cannot grow, so its size is worked out beforehand: one header per tensor, one to
    // spare and some slack.
    size_t mem = ggml_tensor_overhead() * (tensors_.size() + 1) + 1024;
    for (const Tensor & t : tensors_) {
        int64_t n = ggml_blck_size(t.type);
        int64_t elems = 1;
        for (int64_t e : t.ne) elems *= e;
        // Elements are turned into blocks and blocks into bytes. For Q8_0 with {64, 2} that is 128
        // / 32 * 34 = 136, plus 64 to cover alignment.
        mem += static_cast<size_t>(elems / n) * ggml_type_size(t.type) + 64;
    }
    ggml_init_params params{mem, nullptr, false};
    ggml_context * ctx = ggml_init(params);
    for (const Tensor & t : tensors_) {
        ggml_tensor * x = ggml_new_tensor(ctx, t.type, static_cast<int>(t.ne.size()), t.ne.data());
        ggml_set_name(x, t.name.c_str());
        const size_t nb = ggml_nbytes(x);
        // Context memory is not cleared by ggml, so without this the part not covered by data
        // would differ from run to run.
        std::memset(x->data, 0, nb);
        // Copies no more than the tensor holds, so surplus data is cut off. The empty test avoids
        // handing memcpy a null pointer.
        if (!t.data.empty()) std::memcpy(x->data, t.data.data(), std::min(nb, t.data.size()));
        gguf_add_tensor(g, x);
    }
    // false asks for the tensor data as well as the metadata. The data still lives in ctx, so ctx
    // must not be freed before this call.
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    return ok;
}

std::string scratch_dir(const std::string & name) { return quorvel::test::scratch_dir(name).string(); }

// Binary mode keeps line endings as they are, and the explicit size lets the content contain zero
// bytes.
void write_bytes(const std::string & path, const std::string & bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace harkwell::testing
