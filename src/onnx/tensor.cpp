/*
 * Implements the owning tensor and the borrowed view passed to Session::run. The constructor
 * overload fixes the variant's alternative, and type(), size() and the typed accessors read back
 * from it. A TensorRef made from a Tensor copies the shape but only points at the data.
 */
#include "onnx/tensor.h"

namespace quorvel::onnx {

const char * to_string(ElementType type) {
    switch (type) {
    case ElementType::Float32: return "f32";
    case ElementType::Int32: return "i32";
    case ElementType::Int64: return "i64";
    }
    return "?";
}

// A dimension of 0 or less makes the product 0: {2, 3, 4} gives 24, while {2, 0} and {-1, 80} give
// 0.
std::size_t element_count(std::span<const std::int64_t> shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= d > 0 ? static_cast<std::size_t>(d) : 0;
    return n;
}

// Shape and data are not compared here; Session::run does that for inputs.
Tensor::Tensor(std::vector<std::int64_t> shape, std::vector<float> data)
    : shape_(std::move(shape)), data_(std::move(data)) {}
Tensor::Tensor(std::vector<std::int64_t> shape, std::vector<std::int32_t> data)
    : shape_(std::move(shape)), data_(std::move(data)) {}
Tensor::Tensor(std::vector<std::int64_t> shape, std::vector<std::int64_t> data)
    : shape_(std::move(shape)), data_(std::move(data)) {}

Tensor Tensor::zeros(ElementType type, std::vector<std::int64_t> shape) {
    const auto n = element_count(shape);
    switch (type) {
    case ElementType::Int32: return Tensor(std::move(shape), std::vector<std::int32_t>(n, 0));
    case ElementType::Int64: return Tensor(std::move(shape), std::vector<std::int64_t>(n, 0));
    case ElementType::Float32: break;
    }
    return Tensor(std::move(shape), std::vector<float>(n, 0.0f));
}

// The index follows the order of the variant's alternatives in the header (float 0, int32 1, int64
// 2), so reordering them means changing this switch.
ElementType Tensor::type() const {
    switch (data_.index()) {
    case 1: return ElementType::Int32;
    case 2: return ElementType::Int64;
    default: return ElementType::Float32;
    }
}

// Counts the data, not the shape: a default-made tensor has size 0 although element_count of its
// empty shape is 1, so Session::run refuses it.
std::size_t Tensor::size() const {
    return std::visit([](const auto & v) { return v.size(); }, data_);
}

// The span points into this tensor's vector and must not outlive it.
std::span<const float> Tensor::f32() const {
    if (auto * v = std::get_if<std::vector<float>>(&data_)) return *v;
    return {};
}
std::span<float> Tensor::f32() {
    if (auto * v = std::get_if<std::vector<float>>(&data_)) return *v;
    return {};
}
std::span<const std::int32_t> Tensor::i32() const {
    if (auto * v = std::get_if<std::vector<std::int32_t>>(&data_)) return *v;
    return {};
}
std::span<const std::int64_t> Tensor::i64() const {
    if (auto * v = std::get_if<std::vector<std::int64_t>>(&data_)) return *v;
    return {};
}

TensorRef::TensorRef(std::span<const float> data, std::vector<std::int64_t> shape)
    : type_(ElementType::Float32), shape_(std::move(shape)), data_(data.data()), size_(data.size()) {}
TensorRef::TensorRef(std::span<const std::int32_t> data, std::vector<std::int64_t> shape)
    : type_(ElementType::Int32), shape_(std::move(shape)), data_(data.data()), size_(data.size()) {}
TensorRef::TensorRef(std::span<const std::int64_t> data, std::vector<std::int64_t> shape)
    : type_(ElementType::Int64), shape_(std::move(shape)), data_(data.data()), size_(data.size()) {}

TensorRef::TensorRef(const Tensor & tensor) : type_(tensor.type()), shape_(tensor.shape()), data_(nullptr), size_(0) {
    // Each case uses the accessor matching the stored type, as another one would return an empty
    // span.
    switch (type_) {
    case ElementType::Float32: data_ = tensor.f32().data(); size_ = tensor.f32().size(); break;
    case ElementType::Int32: data_ = tensor.i32().data(); size_ = tensor.i32().size(); break;
    case ElementType::Int64: data_ = tensor.i64().data(); size_ = tensor.i64().size(); break;
    }
}

}  // namespace quorvel::onnx
