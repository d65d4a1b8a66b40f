/*
 * Turns an input into the form the row kernels read and settles which kernel, if any, a weight
 * type gets. The prepare functions take what ggml's from_float produced, so a kernel starts from
 * the same rounded values as ggml's vec_dot. kernel_for() runs choose() on the first request for a
 * type: it walks kPaths in order, drops paths the environment or the loaded variant rules out, and
 * keeps the first kernel whose sums match vec_dot bit for bit. That answer, null included, then
 * holds for the life of the process, while g_enabled can hide it at any time.
 */
#include "core/step/step_rows.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "core/step/step_rows_blocks.h"
#include "ggml-cpu.h"
#include "ggml_cpu/cpu_variants.h"

namespace harkwell::step_rows {

size_t f16_bytes(int64_t n) { return static_cast<size_t>(n) * sizeof(float); }

void f16_prepare(const void * converted, int64_t n, void * prepared) {
    ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(converted), static_cast<float *>(prepared), n);
}

// 100 bytes a block of 32 values, as four arrays one after another: values, start sums,
// magnitudes, scales. For n = 64 they begin at bytes 0, 64, 128 and 192 of 200. q8_input() and
// q8_prepare() repeat these offsets, so the three must change together. n must be a multiple of
// 32, as a remainder is dropped.
size_t q8_bytes(int64_t n) { return static_cast<size_t>(n / 32) * (32 + 32 + 32 + 4); }

Q8Input q8_input(const void * prepared, int64_t n) {
    const auto * bytes = static_cast<const char *>(prepared);
    const int64_t nb = n / 32;
    return {reinterpret_cast<const int8_t *>(bytes), reinterpret_cast<const int32_t *>(bytes + nb * 32),
            reinterpret_cast<const uint8_t *>(bytes + nb * 64), reinterpret_cast<const float *>(bytes + nb * 96)};
}

void q8_prepare(const void * converted, int64_t n, void * prepared) {
    const auto * y = static_cast<const Q8Block *>(converted);
    auto * bytes = static_cast<char *>(prepared);
    const int64_t nb = n / 32;
    auto * qs = reinterpret_cast<int8_t *>(bytes);
    auto * start = reinterpret_cast<int32_t *>(bytes + nb * 32);
    auto * abs = reinterpret_cast<uint8_t *>(bytes + nb * 64);
    auto * d = reinterpret_cast<float *>(bytes + nb * 96);
    for (int64_t b = 0; b < nb; ++b) {
        std::memcpy(qs + b * 32, y[b].qs, 32);
        // The negation is done in int, so -128 becomes 128, which still fits the unsigned byte.
        for (int i = 0; i < 32; ++i) abs[b * 32 + i] = static_cast<uint8_t>(y[b].qs[i] < 0 ? -y[b].qs[i] : y[b].qs[i]);
        // One start value for each four neighbouring bytes, to cancel an offset of 128 on the
        // weights: (w + 128) * x - 128 * x = w * x, which lets signed weights go through an
        // unsigned-by-signed product. Inputs 1, 2, 3, 4 give -128 * 10 = -1280.
        for (int l = 0; l < 8; ++l)
            start[b * 8 + l] = -128 * (y[b].qs[4 * l] + y[b].qs[4 * l + 1] + y[b].qs[4 * l + 2] + y[b].qs[4 * l + 3]);
        d[b] = ggml_fp16_to_fp32(y[b].d);
    }
}

size_t q8k_bytes(int64_t n) { return static_cast<size_t>(n / 256) * sizeof(Q8KBlock); }

// The blocks are taken over as they are; n must be a multiple of 256, or the values past the last
// whole block are left out.
void q8k_prepare(const void * converted, int64_t n, void * prepared) { std::memcpy(prepared, converted, q8k_bytes(n)); }

namespace {

std::atomic<bool> g_enabled{true};

// Whether k gives exactly ggml's sums on this machine: random rows of a few lengths (with and without a tail
// past the kernels' blocks) and counts (every grouping the kernel has).
bool reproduces(const Kernel & k) {
    const auto * traits = ggml_get_type_traits_cpu(k.type);
    if (traits == nullptr || traits->vec_dot == nullptr) return false;
    const auto * input_traits = ggml_get_type_traits_cpu(traits->vec_dot_type);
    if (input_traits == nullptr || input_traits->from_float == nullptr) return false;
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const int64_t block = ggml_blck_size(k.type);
    // For F16, whose block is one value, the lengths are 8, 40 and 78; for a block of 32 they are
    // 256, 1280 and 1312, since quantized rows must be whole blocks.
    for (const int64_t n : {block * 8, block * 40, block * 41 + (block == 1 ? 37 : 0)}) {
        constexpr int64_t kRows = 19;
        std::vector<float> values(static_cast<size_t>(n * kRows)), x(static_cast<size_t>(n));
        for (float & v : values) v = 0.05f * nd(rng);
        for (float & v : x) v = nd(rng);
        const size_t stride = ggml_row_size(k.type, n);
        std::vector<char> w(stride * kRows), converted(ggml_row_size(traits->vec_dot_type, n));
        std::vector<char> prepared(k.prepared_bytes(n) + 64);
        ggml_quantize_chunk(k.type, values.data(), w.data(), 0, kRows, n, nullptr);
        input_traits->from_float(x.data(), converted.data(), n);
        k.prepare(converted.data(), n, prepared.data());
        std::vector<float> ours(kRows), theirs(kRows);
        k.rows(w.data(), stride, kRows, n, prepared.data(), ours.data());
        for (int64_t r = 0; r < kRows; ++r)
            traits->vec_dot(static_cast<int>(n), &theirs[r], 0, w.data() + r * stride, 0, converted.data(), 0, 1);
        // Compares bits, not values: a sum that differs only in its last bit, or in the sign of a
        // zero, rejects the kernel.
        if (std::memcmp(ours.data(), theirs.data(), sizeof(float) * kRows) != 0) return false;
    }
    return true;
}

// Whether the variant in use is built for the path's instructions: a variant asked for by HARKWELL_CPU_VARIANT
// stands for a machine of its kind, whose row kernels are then the ones such a machine takes (an AVX-512 machine
// told to run the AVX2 build runs the AVX2 row kernels too, though the AVX-512 ones would give the same sums).
bool variant_has(Path path) {
    const ggml_cpu::Variant * v = ggml_cpu::ensure_loaded();
    if (v == nullptr) return false;
    const std::string_view name = v->name;
    const bool vnni512 = name == "icelake" || name == "zen4";
    switch (path) {
        case Path::avx512: return vnni512;
        case Path::avx_vnni: return vnni512 || name == "alderlake";
        case Path::avx2: return name != "x64";
    }
    return false;
}

// The first path allowed here whose kernel this CPU runs and that reproduces the variant in use.
const Kernel * choose(ggml_type type) {
    const char * want = std::getenv("HARKWELL_ROW_KERNELS");
    const bool forced = want != nullptr && *want != '\0';
    for (const Path p : kPaths) {
        // A path named in the environment skips the variant check, but its kernel must still pass
        // reproduces() below.
        if (!path_allowed(p) || (!forced && !variant_has(p))) continue;
        const Kernel * k = path_kernel(p, type);
        if (k != nullptr && reproduces(*k)) return k;
    }
    return nullptr;
}

}  // namespace

const char * path_name(Path path) {
    switch (path) {
        case Path::avx512: return "avx512";
        case Path::avx_vnni: return "avxvnni";
        case Path::avx2: return "avx2";
    }
    return "?";
}

// The match is exact, so a value that names no path, such as "off", allows none and choose() ends
// with null. An empty value counts as unset.
bool path_allowed(Path path) {
    const char * want = std::getenv("HARKWELL_ROW_KERNELS");
    if (want == nullptr || *want == '\0') return true;
    return std::string_view(want) == path_name(path);
}

const Kernel * path_kernel(Path path, ggml_type type) {
    switch (path) {
        case Path::avx512: return avx512_kernel(type);
        case Path::avx_vnni: return avx_vnni_kernel(type);
        case Path::avx2: return avx2_kernel(type);
    }
    return nullptr;
}

const Kernel * kernel_for(ggml_type type) {
    if (!g_enabled.load(std::memory_order_relaxed)) return nullptr;
    switch (type) {
        case GGML_TYPE_F16: {
            // Each case needs a static of its own, as a shared one would keep the first type's
            // kernel for all. Initialisation runs once, with other threads waiting for it, so
            // later changes to the environment have no effect.
            static const Kernel * const k = choose(type);
            return k;
        }
        case GGML_TYPE_Q8_0: {
            static const Kernel * const k = choose(type);
            return k;
        }
        case GGML_TYPE_Q5_K: {
            static const Kernel * const k = choose(type);
            return k;
        }
        case GGML_TYPE_Q6_K: {
            static const Kernel * const k = choose(type);
            return k;
        }
        default: return nullptr;
    }
}

// Acts on later kernel_for() calls only; a pointer already handed out stays valid. Relaxed order
// is enough because the flag publishes no other data.
void set_enabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

}  // namespace harkwell::step_rows
