/*
 * Loads a GGUF file completely into memory, lets chained calls change it and writes the result as
 * a new file. The constructor splits the input in two: the metadata stays in gguf_, where the key
 * setters change it directly, and the tensors are copied into tensors_, which the tensor edits
 * work on. Nothing joins the two again until write, which builds a fresh context from both and
 * leaves the object unchanged. Check ok() before editing, because the key setters use gguf_
 * without a test. Tensor edits that match no name do nothing.
 */
#include "support/gguf_edit.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "ggml-cpu.h"
#include "gguf.h"

namespace harkwell::testing {

namespace {

// Decodes n elements to float, the common form between two tensor types. F32 is copied as it is;
// other types go through ggml's own decoder, so the type must have one. data has to hold all n
// elements.
std::vector<float> to_f32(ggml_type type, const std::vector<uint8_t> & data, int64_t n) {
    std::vector<float> out(static_cast<size_t>(n));
    if (type == GGML_TYPE_F32) {
        std::memcpy(out.data(), data.data(), out.size() * sizeof(float));
    } else {
        ggml_get_type_traits(type)->to_float(data.data(), out.data(), n);
    }
    return out;
}

// Number of elements, the product of the extents: {80, 3} gives 240, and an empty list gives 1.
int64_t count(const std::vector<int64_t> & ne) {
    int64_t n = 1;
    for (int64_t v : ne) n *= v;
    return n;
}

}  // namespace

GgufEdit::GgufEdit(const std::string & path) {
    ggml_context * data_ctx = nullptr;
    // With no_alloc false, ggml also reads the tensor data and puts it in a second context,
    // returned through data_ctx.
    gguf_ = gguf_init_from_file(path.c_str(), {.no_alloc = false, .ctx = &data_ctx});
    // An unreadable file leaves gguf_ null and the tensor list empty, which ok() and write()
    // report as false.
    if (gguf_ == nullptr) return;
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
        const char * name = gguf_get_tensor_name(gguf_, i);
        const ggml_tensor * t = ggml_get_tensor(data_ctx, name);
        Entry e{name, t->type, {}, {}};
        // ggml_n_dims leaves out trailing extents of 1, so a tensor stored as {80, 1} is kept, and
        // later written, as {80}.
        for (int d = 0; d < ggml_n_dims(t); ++d) e.ne.push_back(t->ne[d]);
        const auto * bytes = static_cast<const uint8_t *>(t->data);
        // The bytes must be copied, since the context that owns them is freed after the loop.
        e.data.assign(bytes, bytes + ggml_nbytes(t));
        tensors_.push_back(std::move(e));
    }
    ggml_free(data_ctx);
}

GgufEdit::~GgufEdit() {
    if (gguf_ != nullptr) gguf_free(gguf_);
}

// ggml's setters replace an existing key or add a new one, so a key may also change its type here.
// The same goes for the other setters.
GgufEdit & GgufEdit::u32(const std::string & key, uint32_t value) {
    gguf_set_val_u32(gguf_, key.c_str(), value);
    return *this;
}
GgufEdit & GgufEdit::i32(const std::string & key, int32_t value) {
    gguf_set_val_i32(gguf_, key.c_str(), value);
    return *this;
}
GgufEdit & GgufEdit::f32(const std::string & key, float value) {
    gguf_set_val_f32(gguf_, key.c_str(), value);
    return *this;
}
GgufEdit & GgufEdit::str(const std::string & key, const std::string & value) {
    gguf_set_val_str(gguf_, key.c_str(), value.c_str());
    return *this;
}
GgufEdit & GgufEdit::boolean(const std::string & key, bool value) {
    gguf_set_val_bool(gguf_, key.c_str(), value);
    return *this;
}
GgufEdit & GgufEdit::remove(const std::string & key) {
    gguf_remove_key(gguf_, key.c_str());
    return *this;
}

GgufEdit & GgufEdit::u32_array(const std::string & key, const std::vector<uint32_t> & values) {
    // The last argument is a number of elements, not of bytes.
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_UINT32, values.data(), values.size());
    return *this;
}
GgufEdit & GgufEdit::i32_array(const std::string & key, const std::vector<int32_t> & values) {
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_INT32, values.data(), values.size());
    return *this;
}

// ggml sets string arrays as a whole, so the array is read out, changed and stored again. A
// missing key changes nothing, and an index past the end stores the array back as it was.
GgufEdit & GgufEdit::str_array_entry(const std::string & key, size_t index, const std::string & value) {
    const int64_t id = gguf_find_key(gguf_, key.c_str());
    if (id < 0) return *this;
    std::vector<std::string> items;
    // Owned copies are needed because the pointers ggml returns belong to the array that is about
    // to be replaced.
    for (size_t i = 0; i < gguf_get_arr_n(gguf_, id); ++i) items.emplace_back(gguf_get_arr_str(gguf_, id, i));
    if (index < items.size()) items[index] = value;
    // The pointers are collected after items has reached its final size; growing it later would
    // invalidate them.
    std::vector<const char *> ptrs;
    for (const auto & s : items) ptrs.push_back(s.c_str());
    gguf_set_arr_str(gguf_, key.c_str(), ptrs.data(), ptrs.size());
    return *this;
}

GgufEdit & GgufEdit::raw(const std::function<void(gguf_context *)> & edit) {
    edit(gguf_);
    return *this;
}

// Works on the raw bytes and handles F32 and F16; a tensor of another type keeps its values.
GgufEdit & GgufEdit::fill(const std::string & name, float value) {
    for (Entry & e : tensors_) {
        if (e.name != name) continue;
        if (e.type == GGML_TYPE_F32) {
            for (size_t i = 0; i + sizeof value <= e.data.size(); i += sizeof value) std::memcpy(e.data.data() + i, &value, sizeof value);
        } else if (e.type == GGML_TYPE_F16) {
            // Half precision ends at 65504, so a larger finite value such as 1e6 is stored as
            // infinity.
            const ggml_fp16_t h = ggml_fp32_to_fp16(value);
            for (size_t i = 0; i + sizeof h <= e.data.size(); i += sizeof h) std::memcpy(e.data.data() + i, &h, sizeof h);
        }
    }
    return *this;
}

GgufEdit & GgufEdit::retype(const std::string & name, ggml_type type) {
    return retype_if([&](const std::string & n, const ggml_tensor *) { return n == name; }, type);
}

GgufEdit & GgufEdit::retype_if(const std::function<bool(const std::string &, const ggml_tensor *)> & pick,
                               ggml_type type) {
    for (Entry & e : tensors_) {
        // A stand-alone header for pick with type and extents filled in. It has no data and no
        // name, so pick must take the name from its first argument.
        ggml_tensor header{};
        header.type = e.type;
        // ggml expects unused extents to be 1, not 0.
        for (int d = 0; d < GGML_MAX_DIMS; ++d) header.ne[d] = d < static_cast<int>(e.ne.size()) ? e.ne[d] : 1;
        if (!pick(e.name, &header) || e.type == type) continue;
        const int64_t n = count(e.ne);
        const std::vector<float> values = to_f32(e.type, e.data, n);
        const int64_t row = e.ne.empty() ? 1 : e.ne[0];
        // Storage is counted by rows because quantised types pack whole blocks. A Q8_0 row of 64
        // values is two blocks of 34 bytes, 68 in all, and three such rows take 204.
        std::vector<uint8_t> out(ggml_row_size(type, row) * static_cast<size_t>(n / row));
        ggml_quantize_chunk(type, values.data(), out.data(), 0, n / row, row, nullptr);
        e.type = type;
        e.data = std::move(out);
    }
    return *this;
}

// The old values are discarded, not converted, and the size follows from the new type and extents.
// ne needs at least one extent, as ne[0] is the row length.
GgufEdit & GgufEdit::replace(const std::string & name, ggml_type type, const std::vector<int64_t> & ne) {
    for (Entry & e : tensors_) {
        if (e.name != name) continue;
        e.type = type;
        e.ne = ne;
        e.data.assign(ggml_row_size(type, ne[0]) * static_cast<size_t>(count(ne) / ne[0]), 0);
    }
    return *this;
}

GgufEdit & GgufEdit::drop(const std::string & name) {
    std::erase_if(tensors_, [&](const Entry & e) { return e.name == name; });
    return *this;
}

bool GgufEdit::write(const std::string & path) const {
    if (gguf_ == nullptr) return false;
    gguf_context * out = gguf_init_empty();
    gguf_set_kv(out, gguf_);
    // no_alloc is true, so this context holds tensor headers alone, and its size depends on the
    // number of tensors and not on their data.
    ggml_context * ctx = ggml_init({tensors_.size() * ggml_tensor_overhead() + 1024, nullptr, true});
    for (const Entry & e : tensors_) {
        ggml_tensor * t = nullptr;
        switch (e.ne.size()) {
        case 1: t = ggml_new_tensor_1d(ctx, e.type, e.ne[0]); break;
        case 2: t = ggml_new_tensor_2d(ctx, e.type, e.ne[0], e.ne[1]); break;
        case 3: t = ggml_new_tensor_3d(ctx, e.type, e.ne[0], e.ne[1], e.ne[2]); break;
        default: t = ggml_new_tensor_4d(ctx, e.type, e.ne[0], e.ne[1], e.ne[2], e.ne[3]); break;
        }
        ggml_set_name(t, e.name.c_str());
        // The header borrows the entry's bytes. The cast is there because ggml's field is not
        // const.
        t->data = const_cast<uint8_t *>(e.data.data());
        gguf_add_tensor(out, t);
    }
    // The metadata through ggml's buffer writer, the data after it at the offsets ggml gave the tensors: its
    // file writer hands an empty array's null data to fwrite (undefined behaviour the sanitizers report).
    std::vector<char> bytes(gguf_get_meta_size(out));
    gguf_get_meta_data(out, bytes.data());
    // The metadata size already includes its padding, so the data section starts right here.
    const size_t data_at = bytes.size();
    for (size_t i = 0; i < tensors_.size(); ++i) {
        const size_t at = data_at + gguf_get_tensor_offset(out, static_cast<int64_t>(i));
        const std::vector<uint8_t> & d = tensors_[i].data;
        // Growing with zeros also fills the alignment gaps. With an alignment of 32, a 100-byte
        // tensor is followed by one at offset 128, and the 28 bytes between them become zero.
        if (bytes.size() < at + d.size()) bytes.resize(at + d.size(), 0);
        std::copy(d.begin(), d.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const size_t align = gguf_get_alignment(out);
    // Rounds the total up to the alignment, so the last tensor is padded like the others: 1000
    // bytes become 1024 at 32.
    bytes.resize((bytes.size() + align - 1) / align * align, 0);
    gguf_free(out);
    ggml_free(ctx);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

}  // namespace harkwell::testing
