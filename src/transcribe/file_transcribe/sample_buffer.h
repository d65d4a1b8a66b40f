#pragma once
// The decoded samples of one file. A stretch of address space for the most the job may hold is
// reserved up front and made usable only as the samples arrive, so the buffer never moves or
// copies itself while it grows (a growing vector holds its old and new copy at once) and occupies
// no memory beyond what was written.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quorvel::transcribe {

class SampleBuffer {
public:
    // Room for up to `capacity` samples; an error text when the address space cannot be reserved.
    static std::expected<SampleBuffer, std::string> reserve(std::uint64_t capacity);

    SampleBuffer() = default;
    SampleBuffer(SampleBuffer && o) noexcept;
    SampleBuffer & operator=(SampleBuffer && o) noexcept;
    SampleBuffer(const SampleBuffer &) = delete;
    SampleBuffer & operator=(const SampleBuffer &) = delete;
    ~SampleBuffer();

    // `n` more samples at the end, to be written through the pointer; nullptr (nothing changed)
    // when they would pass the capacity or the system refuses the memory.
    float * extend(std::size_t n);
    // Keeps the first `n` samples (n <= size()).
    void truncate(std::size_t n);

    std::span<const float> samples() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

private:
    float * data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t usable_bytes_ = 0;  // made readable and writable so far
    std::size_t mapped_bytes_ = 0;
};

}  // namespace quorvel::transcribe
