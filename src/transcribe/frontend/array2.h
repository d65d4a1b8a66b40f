#pragma once
// A row-major matrix of 32-bit floats: the feature matrices of the speech front end
// ([frames, columns]).
#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::transcribe {

struct Array2f {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;  // rows * cols values

    Array2f() = default;
    Array2f(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, 0.0f) {}

    std::span<float> row(std::size_t r) { return {data.data() + r * cols, cols}; }
    std::span<const float> row(std::size_t r) const { return {data.data() + r * cols, cols}; }
    float & operator()(std::size_t r, std::size_t c) { return data[r * cols + c]; }
    float operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

}  // namespace quorvel::transcribe
