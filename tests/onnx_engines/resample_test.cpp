/*
 * Checks resample_linear for its output length, its interpolation between neighbouring samples and
 * its behaviour at the end of the input.
 */
#include <vector>

#include <gtest/gtest.h>

#include "transcribe/recognizers/resample.h"

using quorvel::transcribe::resample_linear;

TEST(ResampleLinear, Table) {
    struct Case {
        const char * name;
        std::vector<float> in;
        unsigned from, to;
        std::vector<float> out;
    };
    // Lengths round up: 7 samples from 48000 to 16000 are 2.33, so 3. Doubling the rate reads
    // positions 0, 0.5, 1 and 1.5; the last has no right neighbour and repeats 1.0. These values
    // are exact in float, so plain equality works.
    const Case cases[] = {
        {"upsample holds the last sample", {0.0f, 1.0f}, 8000, 16000, {0.0f, 0.5f, 1.0f, 1.0f}},
        {"whole-factor downsample picks samples", {0, 1, 2, 3, 4, 5, 6}, 48000, 16000, {0.0f, 3.0f, 6.0f}},
        {"equal rates copy", {0.25f, -1.0f}, 16000, 16000, {0.25f, -1.0f}},
        {"empty stays empty", {}, 8000, 16000, {}},
        {"length rounds up", {1, 1, 1}, 32000, 16000, {1.0f, 1.0f}},
    };
    for (const auto & c : cases) EXPECT_EQ(resample_linear(c.in, c.from, c.to), c.out) << c.name;
}

// Output 15999 reads position 44097.24, still inside the input, so no held sample disturbs the
// ramp.
TEST(ResampleLinear, OneSecondOf44100BecomesOneSecondOf16000) {
    std::vector<float> in(44100);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 44100.0f;
    const auto out = resample_linear(in, 44100, 16000);
    ASSERT_EQ(out.size(), 16000u);
    // A ramp stays a ramp: output i sits at input position i * 44100 / 16000.
    for (std::size_t i : {1u, 777u, 15999u})
        EXPECT_NEAR(out[i], static_cast<float>(static_cast<double>(i) * 44100.0 / 16000.0 / 44100.0), 1e-5f) << i;
}
