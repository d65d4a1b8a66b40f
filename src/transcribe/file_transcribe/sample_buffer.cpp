/*
 * Grows a run of float samples in place inside one private anonymous mapping. `reserve` maps the
 * rounded-up capacity with no access rights, `extend` opens further steps with mprotect and hands
 * out the next free stretch, and `truncate` moves the end back. Throughout, size_ <= capacity_ and
 * usable_bytes_ <= mapped_bytes_. The object owns its mapping: moving passes it on, destruction
 * unmaps it.
 */
#include "transcribe/file_transcribe/sample_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvel::transcribe {

namespace {

// Memory is made usable in steps of this size: few system calls, little unused at the end.
constexpr std::size_t kStepBytes = 64u << 20;
constexpr std::size_t kHugePage = 2u << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

std::expected<SampleBuffer, std::string> SampleBuffer::reserve(std::uint64_t capacity) {
    SampleBuffer b;
    if (capacity == 0) return b;
    // The margin of kStepBytes keeps both the byte count and the later round_up calls from
    // wrapping past SIZE_MAX.
    if (capacity > SIZE_MAX / sizeof(float) - kStepBytes) return std::unexpected(std::string("样本上限过大"));
    const std::size_t bytes = round_up(static_cast<std::size_t>(capacity) * sizeof(float), kHugePage);
    // Address space only: PROT_NONE is charged to no commit limit, even under strict overcommit.
    void * p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return std::unexpected(std::string("无法预留样本内存: ") + std::strerror(errno));
    // Hours of samples written front to back: huge pages save most of the page faults.
    ::madvise(p, bytes, MADV_HUGEPAGE);
    b.data_ = static_cast<float *>(p);
    b.capacity_ = static_cast<std::size_t>(capacity);
    b.mapped_bytes_ = bytes;
    return b;
}

// The source is left null with zero sizes, so its destructor unmaps nothing and the mapping has
// one owner.
SampleBuffer::SampleBuffer(SampleBuffer && o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)),
      usable_bytes_(std::exchange(o.usable_bytes_, 0)), mapped_bytes_(std::exchange(o.mapped_bytes_, 0)) {}

SampleBuffer & SampleBuffer::operator=(SampleBuffer && o) noexcept {
    if (this != &o) {
        if (data_) ::munmap(data_, mapped_bytes_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
        usable_bytes_ = std::exchange(o.usable_bytes_, 0);
        mapped_bytes_ = std::exchange(o.mapped_bytes_, 0);
    }
    return *this;
}

SampleBuffer::~SampleBuffer() {
    if (data_) ::munmap(data_, mapped_bytes_);
}

float * SampleBuffer::extend(std::size_t n) {
    // Subtracting cannot wrap because size_ <= capacity_, whereas size_ + n could for a huge n.
    if (n > capacity_ - size_) return nullptr;
    const std::size_t need = (size_ + n) * sizeof(float);
    if (need > usable_bytes_) {
        // Capped at the mapping's end: with a capacity of 1,000,000 the mapping is 4,194,304
        // bytes, less than one step, so the first call opens all of it. Either bound is a multiple
        // of 2 MiB, which keeps `from` page-aligned for mprotect.
        const std::size_t usable = std::min(mapped_bytes_, round_up(need, kStepBytes));
        auto * from = reinterpret_cast<char *>(data_) + usable_bytes_;
        if (::mprotect(from, usable - usable_bytes_, PROT_READ | PROT_WRITE) != 0) return nullptr;
        usable_bytes_ = usable;
    }
    float * at = data_ + size_;
    size_ += n;
    return at;
}

void SampleBuffer::truncate(std::size_t n) { size_ = std::min(n, size_); }

}  // namespace quorvel::transcribe
