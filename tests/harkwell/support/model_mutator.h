#pragma once
// Seeded mutants of a sound model file, as an attacker would make them: every key set to its edge values or
// to another type, every tensor given another element type, shape or values, or dropped, the file cut short,
// and bytes flipped. Mutant i of a seed is always the same file, so a failure names (seed, i) and replays alone.
// "Large" mutants give the count and size keys large values that a loader may allow (hop 1, window sizes of
// tens of thousands, millions of positions): those must be refused or run within the audio's budget.
#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"

namespace harkwell::testing {

class ModelMutator {
public:
    enum class Mode { Hostile, Large };

    explicit ModelMutator(const std::string & sound_path);

    bool ok() const { return !tensors_.empty(); }

    // Writes mutant `index` of `seed` to `out_path`; returns what was changed ("" when the file could not be
    // written).
    std::string write(uint64_t seed, uint64_t index, const std::string & out_path, Mode mode = Mode::Hostile) const;

private:
    struct Key {
        std::string name;
        gguf_type type;
        gguf_type arr_type = GGUF_TYPE_COUNT;
        size_t arr_n = 0;
        int64_t ival = 0;    // integer keys
        float fval = 0.0f;   // f32 keys
        std::string sval;    // string keys
    };
    struct Tensor {
        std::string name;
        ggml_type type;
        std::vector<int64_t> ne;
    };

    std::string path_;
    std::vector<Key> keys_;
    std::vector<Key> count_keys_;  // integer keys whose value is a count or a size
    std::vector<Tensor> tensors_;
};

}  // namespace harkwell::testing
