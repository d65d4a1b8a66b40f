#pragma once
// Writes tiny GGUF model files for tests through ggml's own gguf_* writer.
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

namespace harkwell::testing {

class GgufWriter {
public:
    GgufWriter & str(const std::string & key, const std::string & value);
    GgufWriter & u32(const std::string & key, uint32_t value);
    GgufWriter & i32(const std::string & key, int32_t value);
    GgufWriter & f32(const std::string & key, float value);
    GgufWriter & boolean(const std::string & key, bool value);
    GgufWriter & str_array(const std::string & key, const std::vector<std::string> & values);
    GgufWriter & i32_array(const std::string & key, const std::vector<int32_t> & values);
    // A tensor with extents ne0, ne1, ...; `data` holds ggml_nbytes bytes (zeros when empty).
    GgufWriter & tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                        const std::vector<uint8_t> & data = {});
    GgufWriter & tensor_f32(const std::string & name, const std::vector<int64_t> & ne, const std::vector<float> & values);

    // Writes the file; returns false when ggml could not.
    bool write(const std::string & path) const;

private:
    enum class Kind { Str, U32, I32, F32, Bool, StrArr, I32Arr };
    struct Kv {
        std::string key;
        Kind kind = Kind::Str;
        std::string s{};
        uint32_t u = 0;
        int32_t i = 0;
        float f = 0;
        bool b = false;
        std::vector<std::string> sa{};
        std::vector<int32_t> ia{};
    };
    struct Tensor {
        std::string name;
        ggml_type type;
        std::vector<int64_t> ne;
        std::vector<uint8_t> data;
    };
    GgufWriter & push(Kv kv);
    std::vector<Kv> kvs_;
    std::vector<Tensor> tensors_;
};

// A fresh, empty scratch directory of this test process.
std::string scratch_dir(const std::string & name);
// Writes raw bytes to a file.
void write_bytes(const std::string & path, const std::string & bytes);
std::string read_file(const std::string & path);

}  // namespace harkwell::testing
