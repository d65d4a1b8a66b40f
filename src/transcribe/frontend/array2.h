#pragma once
// A row-major matrix of 32-bit floats: the feature matrices of the speech front end
// ([frames, columns]).
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

namespace quorvel::transcribe {

struct Array2f {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;  // rows * cols values

    Array2f() = default;
    // A size that does not fit throws instead of wrapping into a short buffer that rows would overrun.
    Array2f(std::size_t r, std::size_t c) : rows(r), cols(c), data(checked_size(r, c), 0.0f) {}

    std::span<float> row(std::size_t r) { return {data.data() + r * cols, cols}; }
    std::span<const float> row(std::size_t r) const { return {data.data() + r * cols, cols}; }
    float & operator()(std::size_t r, std::size_t c) { return data[r * cols + c]; }
    float operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }

private:
    static std::size_t checked_size(std::size_t r, std::size_t c) {
        std::size_t n = 0;
        if (__builtin_mul_overflow(r, c, &n)) throw std::length_error("Array2f: rows x cols overflows");
        return n;
    }
};

}  // namespace quorvel::transcribe
