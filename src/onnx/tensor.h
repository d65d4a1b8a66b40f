#pragma once
// Tensors handed to and taken from ONNX Runtime sessions: 32-bit floats, 32-bit and 64-bit integers,
// row-major, with an explicit shape. `Tensor` owns its data (session outputs, caches kept between
// calls); `TensorRef` is a non-owning view used for inputs so that large features are not copied.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::onnx {

enum class ElementType { Float32, Int32, Int64 };

const char * to_string(ElementType type);

// Product of the dimensions; 1 for a scalar (empty shape). Negative dimensions count as 0.
std::size_t element_count(std::span<const std::int64_t> shape);

class Tensor {
public:
    Tensor() : data_(std::vector<float>{}) {}
    Tensor(std::vector<std::int64_t> shape, std::vector<float> data);
    Tensor(std::vector<std::int64_t> shape, std::vector<std::int32_t> data);
    Tensor(std::vector<std::int64_t> shape, std::vector<std::int64_t> data);

    // A tensor of `shape` filled with zeros of the given type.
    static Tensor zeros(ElementType type, std::vector<std::int64_t> shape);

    ElementType type() const;
    const std::vector<std::int64_t> & shape() const { return shape_; }
    std::size_t size() const;  // number of elements actually held

    // Typed access; an empty span when the tensor holds another element type.
    std::span<const float> f32() const;
    std::span<float> f32();
    std::span<const std::int32_t> i32() const;
    std::span<const std::int64_t> i64() const;

private:
    std::vector<std::int64_t> shape_;
    std::variant<std::vector<float>, std::vector<std::int32_t>, std::vector<std::int64_t>> data_;
};

// Borrowed input data with its shape. The viewed memory must outlive the `run` call that uses it.
class TensorRef {
public:
    TensorRef(std::span<const float> data, std::vector<std::int64_t> shape);
    TensorRef(std::span<const std::int32_t> data, std::vector<std::int64_t> shape);
    TensorRef(std::span<const std::int64_t> data, std::vector<std::int64_t> shape);
    TensorRef(const Tensor & tensor);  // NOLINT: a tensor is usable wherever a view is

    ElementType type() const { return type_; }
    const std::vector<std::int64_t> & shape() const { return shape_; }
    const void * data() const { return data_; }
    std::size_t size() const { return size_; }  // elements in the view

private:
    ElementType type_;
    std::vector<std::int64_t> shape_;
    const void * data_;
    std::size_t size_;
};

struct Input {
    std::string name;
    TensorRef value;
};

}  // namespace quorvel::onnx
