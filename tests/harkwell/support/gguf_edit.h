#pragma once
// Edits an existing GGUF file for tests: keys set or removed, tensors retyped, reshaped or dropped, then
// written to a new file. Family tests derive their damaged and converted variants from one committed model.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"

struct gguf_context;

namespace harkwell::testing {

class GgufEdit {
public:
    explicit GgufEdit(const std::string & path);
    ~GgufEdit();
    GgufEdit(const GgufEdit &) = delete;
    GgufEdit & operator=(const GgufEdit &) = delete;

    bool ok() const { return gguf_ != nullptr; }

    GgufEdit & u32(const std::string & key, uint32_t value);
    GgufEdit & i32(const std::string & key, int32_t value);
    GgufEdit & f32(const std::string & key, float value);
    GgufEdit & str(const std::string & key, const std::string & value);
    GgufEdit & boolean(const std::string & key, bool value);
    GgufEdit & remove(const std::string & key);
    // An integer array key (u32 or i32 elements).
    GgufEdit & u32_array(const std::string & key, const std::vector<uint32_t> & values);
    GgufEdit & i32_array(const std::string & key, const std::vector<int32_t> & values);
    // Replaces one entry of a string array key (tokenizer pieces).
    GgufEdit & str_array_entry(const std::string & key, size_t index, const std::string & value);
    // Any other edit of the metadata, through ggml's gguf setters.
    GgufEdit & raw(const std::function<void(gguf_context *)> & edit);

    // The tensor's values converted to `type` (through F32; quantised types need ne0 in whole blocks).
    GgufEdit & retype(const std::string & name, ggml_type type);
    // Every tensor for which pick(name, tensor) holds, retyped.
    GgufEdit & retype_if(const std::function<bool(const std::string &, const ggml_tensor *)> & pick, ggml_type type);
    // A tensor of the given type and extents, zero-filled, in place of the old one (kept in file order).
    GgufEdit & replace(const std::string & name, ggml_type type, const std::vector<int64_t> & ne);
    GgufEdit & drop(const std::string & name);
    // Every element of an F32 or F16 tensor set to `value` (NaN, infinities, huge weights).
    GgufEdit & fill(const std::string & name, float value);

    bool write(const std::string & path) const;

private:
    struct Entry {
        std::string name;
        ggml_type type;
        std::vector<int64_t> ne;
        std::vector<uint8_t> data;
    };
    gguf_context * gguf_ = nullptr;
    std::vector<Entry> tensors_;
};

}  // namespace harkwell::testing
