// The decode step's row kernels against the CPU backend's own kernels of the variant in use, bit for bit: every
// type with a kernel, lengths with and without a tail past the kernels' blocks, row counts that take each way the
// rows are grouped. A type whose kernel does not reproduce this variant has none (ggml's is used), which the test
// reports rather than checks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/step_rows.h"
#include "ggml-cpu.h"
#include "ggml_cpu/cpu_variants.h"

namespace harkwell::step_rows_test {
namespace {

namespace sr = harkwell::step_rows;

struct Weights {
    std::vector<char> rows;
    size_t stride;
};

Weights random_rows(ggml_type type, int64_t n, int64_t count, std::mt19937 & rng) {
    std::normal_distribution<float> nd(0.0f, 0.05f);
    std::vector<float> values(static_cast<size_t>(n * count));
    for (float & v : values) v = nd(rng);
    Weights w{std::vector<char>(ggml_row_size(type, n) * count), ggml_row_size(type, n)};
    ggml_quantize_chunk(type, values.data(), w.rows.data(), 0, count, n, nullptr);
    return w;
}

TEST(StepRows, GiveTheBackendsSumsBitForBit) {
    ASSERT_NE(harkwell::ggml_cpu::ensure_loaded(), nullptr);
    int checked = 0;
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
        const sr::Kernel * k = sr::kernel_for(type);
        if (k == nullptr) {
            std::printf("(no row kernel for %s on CPU variant %s: ggml's is used)\n", ggml_type_name(type),
                        harkwell::ggml_cpu::ensure_loaded()->name.c_str());
            continue;
        }
        const auto * traits = ggml_get_type_traits_cpu(type);
        const auto * input_traits = ggml_get_type_traits_cpu(traits->vec_dot_type);
        const int64_t block = ggml_blck_size(type);
        std::mt19937 rng(static_cast<unsigned>(type) + 3);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        // F16 rows past the kernel's 64-value steps; 12 blocks of Q8_0 (384 values) or of a K-quant (3072)
        for (const int64_t n : {block, block * 2, block * 12, block == 1 ? int64_t{3095} : block * 40}) {
            for (const int64_t count : {1, 2, 3, 7, 8, 9, 15, 17, 32, 33, 70}) {
                SCOPED_TRACE(::testing::Message() << ggml_type_name(type) << " n " << n << " rows " << count);
                const Weights w = random_rows(type, n, count, rng);
                std::vector<float> x(static_cast<size_t>(n));
                for (float & v : x) v = nd(rng);
                std::vector<char> converted(ggml_row_size(traits->vec_dot_type, n)), prepared(k->prepared_bytes(n));
                input_traits->from_float(x.data(), converted.data(), n);
                k->prepare(converted.data(), n, prepared.data());
                std::vector<float> ours(static_cast<size_t>(count)), theirs(static_cast<size_t>(count));
                k->rows(w.rows.data(), w.stride, count, n, prepared.data(), ours.data());
                for (int64_t r = 0; r < count; ++r)
                    traits->vec_dot(static_cast<int>(n), &theirs[r], 0, w.rows.data() + r * w.stride, 0,
                                    converted.data(), 0, 1);
                for (int64_t r = 0; r < count; ++r)
                    EXPECT_EQ(std::memcmp(&ours[r], &theirs[r], sizeof(float)), 0)
                        << "row " << r << ": " << ours[r] << " against " << theirs[r];
                ++checked;
            }
        }
    }
    if (checked == 0) GTEST_SKIP() << "no row kernel reproduces this CPU variant";
}

TEST(StepRows, TurnedOffGiveNone) {
    sr::set_enabled(false);
    EXPECT_EQ(sr::kernel_for(GGML_TYPE_F16), nullptr);
    EXPECT_EQ(sr::kernel_for(GGML_TYPE_Q8_0), nullptr);
    sr::set_enabled(true);
    EXPECT_EQ(sr::kernel_for(GGML_TYPE_I32), nullptr);  // no kernel for a type without ggml's
}

}  // namespace
}  // namespace harkwell::step_rows_test
