// The Kaldi filter-bank front end against numpy references, its framing, LFR stacking and floors.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>

#include "core/frontends/fft.h"
#include "core/frontends/kaldi_fbank.h"
#include "frontend_fixtures.h"

namespace harkwell {
namespace {

using testing::frontend_manifest;
using testing::read_f32;
using testing::worst_relative_error;

// feat_dim is the width of one stacked row, so it must follow lfr_m and num_mels: 7 slots of 8
// bands make 56. Tests that want another width overwrite it afterwards.
KaldiFbankParams params(int num_mels, int frame_length, int frame_shift, int lfr_m, int lfr_n) {
    KaldiFbankParams p;
    p.num_mels = num_mels;
    p.sample_rate = 16000;
    p.frame_length = frame_length;
    p.frame_shift = frame_shift;
    p.lfr_m = lfr_m;
    p.lfr_n = lfr_n;
    p.feat_dim = lfr_m * num_mels;
    return p;
}

// The generator and the distribution are rebuilt on each call, so equal seeds repeat the same
// samples and a longer request begins with the shorter one's values.
std::vector<float> noise(int n, unsigned seed = 5) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> out(static_cast<std::size_t>(n));
    for (float & v : out) v = dist(rng);
    return out;
}

TEST(HarkwellKaldiFbank, MatchesNumpyReferences) {
    const auto manifest = frontend_manifest();
    ASSERT_GE(manifest.at("kaldi").size(), 2u);
    for (const auto & row : manifest.at("kaldi")) {
        const std::string name = row.at("name");
        const auto & j = row.at("params");
        // The helper's sample rate and feat_dim are placeholders here; the next lines replace them
        // with the manifest's values.
        KaldiFbankParams p = params(j.at("num_mels"), j.at("frame_length"), j.at("frame_shift"), j.at("lfr_m"), j.at("lfr_n"));
        p.sample_rate = j.at("sample_rate");
        p.feat_dim = j.at("feat_dim");
        p.upscale_samples = j.at("upscale_samples");
        p.apply_cmvn = j.at("apply_cmvn");
        if (p.apply_cmvn) {
            p.cmvn_shift = read_f32(row.at("cmvn_shift"));
            p.cmvn_scale = read_f32(row.at("cmvn_scale"));
        }
        const std::vector<float> pcm = read_f32(row.at("input"));
        std::vector<float> out;
        const int rows = KaldiFbankFrontend(p).compute(pcm.data(), static_cast<int>(pcm.size()), out);
        EXPECT_EQ(rows, row.at("rows").get<int>()) << name;
        const double err = worst_relative_error(out, read_f32(row.at("golden")));
        // A size mismatch comes back as -1, which would pass the upper bound below, so the lower
        // bound is what catches it.
        EXPECT_GE(err, 0.0) << name;
        EXPECT_LE(err, 1e-4) << name;
        std::printf("%-30s worst relative error %.2e\n", name.c_str(), err);
    }
}

TEST(HarkwellKaldiFbank, FramingAndShortInput) {
    const KaldiFbankFrontend fe(params(8, 400, 160, 7, 6));
    // Starts non-empty so that the check below shows a refused call clears the caller's vector.
    std::vector<float> out{1.0f, 2.0f};
    const std::vector<float> pcm = noise(400);
    // 399 samples are one short of a 400-sample frame: no rows, and that is not treated as an
    // error.
    EXPECT_EQ(fe.compute(pcm.data(), 399, out), 0);
    EXPECT_TRUE(out.empty());
    out = {1.0f};
    EXPECT_EQ(fe.compute(nullptr, 400, out), 0);
    EXPECT_TRUE(out.empty());

    // One frame: the single row holds it lfr_m times.
    ASSERT_EQ(fe.compute(pcm.data(), 400, out), 1);
    ASSERT_EQ(out.size(), 56u);
    // Slot 0 is the reference. With one frame, both the padding before it and the padding after it
    // repeat that frame, so slots 1 to 6 must equal it exactly.
    for (int j = 1; j < 7; ++j)
        for (int b = 0; b < 8; ++b) {
            EXPECT_EQ(out[static_cast<std::size_t>(j * 8 + b)], out[static_cast<std::size_t>(b)]);
        }
    // Trailing samples that do not fill a frame are dropped.
    const std::vector<float> longer = noise(400 + 159);
    std::vector<float> again;
    // 1 + (559 - 400) / 160 is 1 in integer division; one more sample would complete a second
    // frame.
    EXPECT_EQ(fe.compute(longer.data(), 559, again), 1);
}

TEST(HarkwellKaldiFbank, LowFrameRateStacking) {
    // 13 frames: 400 + 12 * 160 samples.
    const std::vector<float> pcm = noise(400 + 12 * 160);
    std::vector<float> frames;
    // With lfr_m and lfr_n at 1 each row is one unstacked frame, which gives the values to look up
    // in the stacked output.
    ASSERT_EQ(KaldiFbankFrontend(params(4, 400, 160, 1, 1)).compute(pcm.data(), static_cast<int>(pcm.size()), frames), 13);
    std::vector<float> out;
    ASSERT_EQ(KaldiFbankFrontend(params(4, 400, 160, 7, 6)).compute(pcm.data(), static_cast<int>(pcm.size()), out), 3);
    // Slot j of row r holds frame 6 * r + j - 3, clamped to 0..12. Row 0 starts at -3, so frame 0
    // fills four slots; row 2 covers 9 to 15, so frame 12 fills its last four. Thirteen frames at
    // a step of 6 round up to 3 rows.
    const int expected[3][7] = {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}, {9, 10, 11, 12, 12, 12, 12}};
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 7; ++j)
            for (int b = 0; b < 4; ++b)
                EXPECT_EQ(out[static_cast<std::size_t>(r * 28 + j * 4 + b)], frames[static_cast<std::size_t>(expected[r][j] * 4 + b)])
                    << "row " << r << " slot " << j;
}

// A frame's features do not depend on which lane or worker computes it: the signal started a few frames
// later gives the same rows bit for bit at any thread count, including a partial last group of lanes.
TEST(HarkwellKaldiFbank, FramesIndependentOfLanesAndThreads) {
    const KaldiFbankFrontend fe(params(80, 400, 160, 1, 1));
    // 1 + (16059 - 400) / 160 = 98 frames; the 59 extra samples keep the length off a multiple of
    // the shift.
    const std::vector<float> pcm = noise(16000 + 59, 8);
    std::vector<float> whole;
    const int rows = fe.compute(pcm.data(), static_cast<int>(pcm.size()), whole, 1);
    ASSERT_EQ(rows, 98);  // twelve groups of eight and two
    // Skipping 5 or 11 frames moves every remaining frame to another position within a group of
    // eight, and leaves 93 or 87 frames, so the last group holds 5 or 7 instead of 2.
    for (int skip : {0, 5, 11}) {
        for (int threads : {1, 2, 7}) {
            std::vector<float> out;
            ASSERT_EQ(fe.compute(pcm.data() + skip * 160, static_cast<int>(pcm.size()) - skip * 160, out, threads), rows - skip);
            // Row i of the shortened signal is row i + skip of the whole one, hence the offset of
            // skip * 80 floats.
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], whole[i + static_cast<std::size_t>(skip) * 80]) << "skip " << skip << " threads " << threads << " at " << i;
        }
    }
}

TEST(HarkwellKaldiFbank, SilenceAndUpscale) {
    const KaldiFbankFrontend fe(params(16, 400, 160, 1, 1));
    const std::vector<float> silence(2000, 0.0f);
    std::vector<float> out;
    ASSERT_GT(fe.compute(silence.data(), 2000, out), 0);
    // The value is ln(2^-23): zero energy is raised to a floor before the logarithm, so silence
    // gives a finite number in every band.
    for (float v : out) ASSERT_NEAR(v, -15.942385f, 1e-5);

    KaldiFbankParams plain = params(16, 400, 160, 1, 1);
    plain.upscale_samples = false;
    std::vector<float> small;
    const std::vector<float> pcm = noise(2000);
    ASSERT_EQ(fe.compute(pcm.data(), 2000, out), KaldiFbankFrontend(plain).compute(pcm.data(), 2000, small));
    // Scaling samples by 32768 scales power by 32768 squared, or 2^30, which adds about 20.79 to a
    // natural logarithm.
    const double gain = std::log(32768.0 * 32768.0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Bands at the floor of about -15.94 in the unscaled run were clamped, so their difference
        // is not the plain gain. The threshold sits just above that floor to leave them out.
        if (small[i] > -15.9f) {
            EXPECT_NEAR(out[i] - small[i], gain, 1e-3) << i;
        }
    }
}

TEST(HarkwellKaldiFbank, FftSizeAndWindow) {
    // The FFT size is the smallest power of two that holds the frame: 400 goes up to 512, 3 to 4,
    // while 512 and 1 stay.
    const struct {
        int frame_length;
        int fft_size;
    } cases[] = {{400, 512}, {512, 512}, {1, 1}, {3, 4}};
    for (const auto & c : cases) {
        const KaldiFbankFrontend fe(params(2, c.frame_length, 10, 1, 1));
        EXPECT_EQ(fe.fft_size(), c.fft_size) << c.frame_length;
        // Weights are dense, bands times bins: 2 * 257 = 514 for a 512-point FFT, and 2 * 1 for a
        // single point.
        EXPECT_EQ(fe.mel_weights().size(), static_cast<std::size_t>(2 * (c.fft_size / 2 + 1)));
    }
    // A symmetric window divides by length - 1, which is zero for one sample, so that length needs
    // its own answer of 1.
    EXPECT_EQ(KaldiFbankFrontend(params(2, 1, 1, 1, 1)).window(), std::vector<float>{1.0f});
    const KaldiFbankFrontend fe(params(2, 400, 160, 1, 1));
    const auto & w = fe.window();
    // Both ends at 0.08 mark a symmetric Hamming window; a periodic one would end slightly higher.
    EXPECT_NEAR(w.front(), 0.08f, 1e-7);
    EXPECT_NEAR(w.back(), 0.08f, 1e-7);
}

// The planned transform the front end runs gives radix2_inplace's values bit for bit, zero padding
// included.
TEST(HarkwellKaldiFbank, PlannedRadix2EqualsTheInPlaceOne) {
    // Each pair is the transform length and the number of samples given. {8, 5} and {512, 400}
    // leave 3 and 112 places to be taken as zeros, as the value-initialized reference buffer has
    // them.
    for (const auto & [n, count] : {std::pair{1, 1}, {2, 2}, {8, 5}, {512, 400}, {512, 512}}) {
        const std::vector<float> x = noise(count, static_cast<unsigned>(n));
        std::vector<std::complex<double>> want(static_cast<std::size_t>(n));
        for (int i = 0; i < count; ++i) want[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(i)];
        fft::radix2_inplace(want.data(), n);
        std::vector<double> re(static_cast<std::size_t>(n));
        std::vector<double> im(static_cast<std::size_t>(n));
        fft::Radix2Plan(n).transform(x.data(), count, re.data(), im.data());
        for (int k = 0; k < n; ++k) {
            // Equality is exact, so reordering the arithmetic in either transform can fail this
            // test even when the result is as accurate.
            ASSERT_EQ(re[static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)].real()) << n << " " << k;
            ASSERT_EQ(im[static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)].imag()) << n << " " << k;
        }
    }
}

TEST(HarkwellKaldiFbank, MismatchedShapesStayInBounds) {
    const std::vector<float> pcm = noise(2000);
    KaldiFbankParams short_cmvn = params(4, 400, 160, 3, 2);
    short_cmvn.apply_cmvn = true;
    // A row is 12 wide here. A shift of 100 and a scale of 2 are large enough that applying them
    // to even a few columns would break the equality with the run without CMVN.
    short_cmvn.cmvn_shift.assign(5, 100.0f);  // fewer than feat_dim: CMVN is skipped
    short_cmvn.cmvn_scale.assign(5, 2.0f);
    KaldiFbankParams no_cmvn = short_cmvn;
    no_cmvn.apply_cmvn = false;
    std::vector<float> a;
    std::vector<float> b;
    ASSERT_GT(KaldiFbankFrontend(short_cmvn).compute(pcm.data(), 2000, a), 0);
    KaldiFbankFrontend(no_cmvn).compute(pcm.data(), 2000, b);
    EXPECT_EQ(a, b);

    KaldiFbankParams narrow = params(4, 400, 160, 3, 2);
    narrow.feat_dim = 6;  // narrower than the stack
    std::vector<float> out;
    const int rows = KaldiFbankFrontend(narrow).compute(pcm.data(), 2000, out);
    // Each row is feat_dim wide, 6 here, although three slots of 4 bands would make 12.
    EXPECT_EQ(out.size(), static_cast<std::size_t>(rows) * 6);
}

}  // namespace
}  // namespace harkwell
