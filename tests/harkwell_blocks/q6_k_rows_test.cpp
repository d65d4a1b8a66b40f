// The Q6_K weight rows the large products convert to F32 before multiplying them, against ggml's own conversion,
// bit for bit: arbitrary low nibbles, high bits and scales under scales of every kind (zero, negative, subnormal,
// the largest half), and the blocks ggml's quantizer writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/graph_util.h"
#include "ggml.h"

namespace harkwell::q6_k_rows_test {
namespace {

void expect_ggml_bits(const std::vector<uint8_t> & blocks, int64_t n) {
    std::vector<float> want(static_cast<size_t>(n)), got(static_cast<size_t>(n), NAN);
    ggml_get_type_traits(GGML_TYPE_Q6_K)->to_float(blocks.data(), want.data(), n);
    graph::q6_k_to_f32(blocks.data(), got.data(), n);
    for (int64_t i = 0; i < n; ++i) {
        uint32_t a, b;
        std::memcpy(&a, &want[static_cast<size_t>(i)], 4);
        std::memcpy(&b, &got[static_cast<size_t>(i)], 4);
        ASSERT_EQ(a, b) << "weight " << i << ": ggml " << want[static_cast<size_t>(i)] << ", ours " << got[static_cast<size_t>(i)];
    }
}

TEST(Q6kRows, ArbitraryBitsAsGgmlConvertsThem) {
    const size_t block = ggml_type_size(GGML_TYPE_Q6_K);
    ASSERT_EQ(block, 210u);
    ASSERT_EQ(ggml_blck_size(GGML_TYPE_Q6_K), 256);
    const float scales[] = {0.0f, -0.0f, 1.0f, -0.37f, 6.1e-5f, 3.0e-7f, -65504.0f, 65504.0f, 1.7e-3f};
    const int n_blocks = 37;
    std::mt19937 rng(7);
    std::vector<uint8_t> blocks(block * n_blocks);
    for (uint8_t & b : blocks) b = static_cast<uint8_t>(rng());
    for (int i = 0; i < n_blocks; ++i) {
        const ggml_fp16_t d = ggml_fp32_to_fp16(scales[i % std::size(scales)]);
        std::memcpy(blocks.data() + i * block + 208, &d, sizeof d);
    }
    expect_ggml_bits(blocks, int64_t{256} * n_blocks);
    expect_ggml_bits(blocks, 256);  // one block
}

TEST(Q6kRows, QuantizedWeightsAsGgmlConvertsThem) {
    const int64_t K = 1024, rows = 24;
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 0.05f);
    std::vector<float> w(static_cast<size_t>(K * rows));
    for (float & v : w) v = nd(rng);
    std::vector<uint8_t> blocks(ggml_row_size(GGML_TYPE_Q6_K, K) * rows);
    ggml_quantize_chunk(GGML_TYPE_Q6_K, w.data(), blocks.data(), 0, rows, K, nullptr);
    expect_ggml_bits(blocks, K * rows);
}

}  // namespace
}  // namespace harkwell::q6_k_rows_test
