/*
 * Checks the log mel features of FbankExtractor and the spectra of RealFft against known values,
 * slower computations and each other. Frame counts, silence and runs of frames are tested on
 * made-up signals, while the last two tests compare with output of fbank_reference.py, one stored
 * and one made during the test. Dither is zero wherever a result has to repeat, because it adds
 * random noise. Comparisons between two ways through the same code are exact, and those with an
 * outside reference have a tolerance.
 */
#include "transcribe/frontend/fbank_extractor.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "speech.h"
#include "transcribe/frontend/real_fft.h"

namespace quorvel::transcribe {
namespace {

constexpr float kLogFloor = -23.02585f;  // ln(1e-10)

// A 440 Hz tone at 16 kHz with weak noise, which spreads some energy over the bins away from the
// tone. The same length and seed give the same samples again, but std::normal_distribution differs
// between standard libraries, so no test should store values made from it.
std::vector<float> tone_with_noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 16000.0f) + noise(rng);
    return x;
}

// Walks over the elements of a, so b must be at least as long. The callers assert equal sizes
// first.
float max_abs_diff(const Array2f & a, const std::vector<float> & b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.data.size(); ++i) worst = std::max(worst, std::abs(a.data[i] - b[i]));
    return worst;
}

TEST(FbankExtractor, FrameCountsAt16kHz) {
    // At 16000 Hz the 400 samples of a frame are 25 ms and the shift of 160 is 10 ms. The FFT size
    // of 512 is the next power of two above the frame length.
    const auto fbank = FbankExtractor::with_dither(16000.0f, 80, 0.0f);
    EXPECT_EQ(fbank.frame_length(), 400u);
    EXPECT_EQ(fbank.frame_shift(), 160u);
    EXPECT_EQ(fbank.fft_size(), 512u);
    // From 400 samples on, the count is 1 + (samples - 400) / 160 rounded down: 559 still gives 1,
    // 560 gives 2, and 16000 gives 1 + 97 = 98. The last samples that do not fill a frame are
    // dropped.
    const struct { std::size_t samples; std::size_t frames; } cases[] = {
        {0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.samples);
        auto out = fbank.compute(std::vector<float>(c.samples, 0.1f));
        // Too few samples for one frame is an error with a fixed message, not an empty array.
        if (c.frames == 0) {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error(), "音频太短，无法提取特征");
        } else {
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(out->rows, c.frames);
            EXPECT_EQ(out->cols, 80u);
        }
    }
}

TEST(FbankExtractor, SilenceGivesTheLogFloorEverywhere) {
    auto out = FbankExtractor::with_dither(16000.0f, 80, 0.0f).compute(std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(out.has_value());
    // Silence has no energy in any filter, and a bare logarithm of zero would be minus infinity.
    // The floor keeps the features finite.
    for (float v : out->data) ASSERT_NEAR(v, kLogFloor, 1e-5f);
}

TEST(FbankExtractor, DitherZeroIsRepeatableAndDitherOneIsNot) {
    const auto input = tone_with_noise(8000, 1);
    const auto copy = input;
    const auto plain = FbankExtractor::with_dither(16000.0f, 80, 0.0f);
    EXPECT_EQ(plain.compute(input)->data, plain.compute(input)->data);
    // Two calls on one const extractor must differ, so the noise is drawn anew for each call
    // rather than fixed when the extractor is made.
    const auto dithered = FbankExtractor::with_dither(16000.0f, 80, 1.0f);
    EXPECT_NE(dithered.compute(input)->data, dithered.compute(input)->data);
    EXPECT_EQ(input, copy);  // the caller's samples are left alone
    // A dither that is not a usable standard deviation is treated as none.
    const auto nan = FbankExtractor::with_dither(16000.0f, 80, std::nanf(""));
    EXPECT_EQ(nan.dither(), 0.0f);
    EXPECT_EQ(nan.compute(input)->data, plain.compute(input)->data);
}

// A long signal is taken a run of frames at a time: each run equals those rows of the whole, at the
// start (no sample before it), across the middle and at the end, also for a signal with a DC offset.
TEST(FbankExtractor, RunsOfFramesEqualTheWholeSignalsRows) {
    const auto fbank = FbankExtractor::with_dither(16000.0f, 80, 0.0f);
    auto input = tone_with_noise(16000, 2);
    for (auto & v : input) v += 0.05f;
    const auto whole = fbank.compute(input);
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(fbank.frame_count(input.size()), whole->rows);
    // The offset is measured once over the whole signal and handed to each run. A mean taken from
    // a run's own samples would differ from run to run and break the exact match below.
    const float offset = fbank.dc_offset(input);
    // The 16000 samples make frames 0 to 97. Asking for 100 frames from 90 gives the 8 that are
    // left, and starting at 98 gives zero rows without an error.
    const struct { std::size_t first, count, rows; } cases[] = {
        {0, 1, 1}, {0, 40, 40}, {1, 1, 1}, {37, 25, 25}, {90, 8, 8}, {97, 1, 1}, {90, 100, 8}, {98, 5, 0}};
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "frames " << c.first << " +" << c.count);
        const auto run = fbank.compute_frames(input, c.first, c.count, offset);
        ASSERT_TRUE(run.has_value());
        ASSERT_EQ(run->rows, c.rows);
        for (std::size_t r = 0; r < run->rows; ++r)
            for (std::size_t m = 0; m < 80; ++m) ASSERT_EQ((*run)(r, m), (*whole)(c.first + r, m)) << r << "," << m;
    }
    // A signal shorter than one frame is still an error here, unlike a start past the last frame
    // of a long enough signal.
    EXPECT_EQ(fbank.compute_frames(std::vector<float>(399, 0.1f), 0, 1, 0.0f).error(), "音频太短，无法提取特征");
}

// Filters narrower than the bin spacing catch no bin: their column is the floor, whatever the input.
TEST(FbankExtractor, FilterWithoutBinsStaysAtTheFloor) {
    // At 16 kHz the 512-point FFT has a bin each 31.25 Hz, and with 256 filters some of the mel
    // triangles fit between two bins.
    const auto fbank = FbankExtractor::with_dither(16000.0f, 256, 0.0f);
    std::size_t empty = 0;
    // A filter that catches no bin is stored as a single zero weight, and that is how it is
    // recognised here and below.
    for (const auto & bank : fbank.mel_banks())
        if (bank.weights == std::vector<float>{0.0f}) ++empty;
    // Without at least one such filter the loop below would skip all columns and check nothing.
    ASSERT_GT(empty, 0u);
    auto out = fbank.compute(tone_with_noise(4000, 2));
    ASSERT_TRUE(out.has_value());
    for (std::size_t m = 0; m < fbank.n_mels(); ++m) {
        if (fbank.mel_banks()[m].weights != std::vector<float>{0.0f}) continue;
        for (std::size_t t = 0; t < out->rows; ++t) ASSERT_FLOAT_EQ((*out)(t, m), kLogFloor) << "filter " << m;
    }
}

TEST(FbankExtractor, RateTooLowForAFrameShiftIsRefused) {
    // A 10 ms shift at 50 Hz is half a sample, so there is no whole step from one frame to the
    // next. The 1000 samples are far more than a 25 ms frame needs at this rate, so the refusal is
    // not for lack of input.
    auto out = FbankExtractor::with_dither(50.0f, 10, 0.0f).compute(std::vector<float>(1000, 0.1f));
    ASSERT_FALSE(out.has_value());
}

TEST(RealFft, MatchesADirectTransform) {
    for (std::size_t n : {2u, 4u, 8u, 64u, 512u, 1024u}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> x(n);
        for (auto & v : x) v = u(rng);
        RealFft fft(n);
        // The full transform yields n / 2 + 1 bins, including the one at the Nyquist frequency.
        // The power version leaves that bin out and fills n / 2 values.
        std::vector<std::complex<float>> out(n / 2 + 1);
        std::vector<float> power(n / 2);
        // One scratch buffer serves both calls in turn, so neither may rely on what the other left
        // in it.
        auto scratch = fft.make_scratch();
        fft.forward(x, out, scratch);
        fft.power_below_nyquist(x, power, scratch);
        for (std::size_t k = 0; k <= n / 2; ++k) {
            // The reference sums the definition of the transform in double precision, so its own
            // rounding is far below the tolerances.
            std::complex<double> ref = 0;
            for (std::size_t t = 0; t < n; ++t)
                ref += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k * t) / double(n));
            // The allowed error grows with the square root of the size, as the bins of random
            // input do: 1e-4 for one sample would be 3.2e-3 for n = 1024.
            ASSERT_NEAR(out[k].real(), ref.real(), 1e-4 * std::sqrt(double(n))) << "bin " << k;
            ASSERT_NEAR(out[k].imag(), ref.imag(), 1e-4 * std::sqrt(double(n))) << "bin " << k;
            if (k < n / 2) {
                // Relative for powers above 1 and absolute below, so a bin close to zero does not
                // demand an impossible precision.
                ASSERT_NEAR(power[k], std::norm(ref), 1e-3 * std::max(1.0, std::norm(ref))) << "bin " << k;
            }
        }
    }
}

// Eight signals in the lanes give each one's powers of the one-signal transform bit for bit (the filter bank runs
// its frames so).
TEST(RealFft, LanesGiveEachSignalsPowersBitForBit) {
    constexpr std::size_t L = RealFft::kLanes;
    for (std::size_t n : {2u, 4u, 8u, 16u, 64u, 512u}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(static_cast<unsigned>(n) + 1);
        std::uniform_real_distribution<float> u(-3e4f, 3e4f);
        std::vector<std::vector<float>> signals(L, std::vector<float>(n));
        // The lanes are interleaved: sample t of signal l is at t * L + l, so with eight lanes
        // sample 3 of signal 2 is at 26. The powers use the same layout, with bin k in place of t.
        std::vector<float> lanes(n * L), power(n / 2 * L), one(n / 2);
        for (std::size_t l = 0; l < L; ++l)
            for (std::size_t t = 0; t < n; ++t) lanes[t * L + l] = signals[l][t] = u(rng);
        RealFft fft(n);
        auto lane_scratch = fft.make_lane_scratch();
        auto scratch = fft.make_scratch();
        fft.power_below_nyquist_lanes(lanes.data(), power.data(), lane_scratch);
        for (std::size_t l = 0; l < L; ++l) {
            fft.power_below_nyquist(signals[l], one, scratch);
            // Exact equality matters because a frame's features must not depend on whether it was
            // computed in a lane or alone.
            for (std::size_t k = 0; k < n / 2; ++k) ASSERT_EQ(power[k * L + l], one[k]) << "lane " << l << " bin " << k;
        }
    }
}

// Golden made by tools/fixtures/fbank_reference.py from data/speech_excerpt.f32 (espeak-ng speech).
TEST(FbankExtractor, MatchesTheCommittedReference) {
    const auto samples = test::read_f32(std::filesystem::path(FRONTEND_DATA_DIR) / "speech_excerpt.f32");
    const auto golden = test::read_f32(std::filesystem::path(FRONTEND_DATA_DIR) / "fbank_golden.f32");
    // 4800 samples give 28 frames, so the golden file must hold 28 x 80 = 2240 values. If the
    // excerpt or the feature settings change, the golden has to be made again.
    ASSERT_EQ(samples.size(), 4800u);
    auto out = FbankExtractor::with_dither(16000.0f, 80, 0.0f).compute(samples);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->data.size(), golden.size());
    EXPECT_LT(max_abs_diff(*out, golden), 1e-3f);
}

// The numpy reference run now on freshly spoken espeak-ng speech, at two rates.
TEST(FbankExtractor, MatchesTheNumpyReferenceOnSpeech) {
    const struct { int rate; std::size_t mels; } cases[] = {{16000, 80}, {8000, 40}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.rate);
        const auto speech = test::espeak_speech("seven silver spoons spin slowly", c.rate);
        // Asks for more than one second of speech, so that a missing tool or an almost empty
        // recording fails here with a clear message.
        ASSERT_GT(speech.size(), static_cast<std::size_t>(c.rate)) << "espeak-ng or sox did not produce speech";
        const auto dir = test::process_dir();
        test::write_f32(dir / "in.f32", speech);
        // The script reads the same samples that compute gets below, and must exit with 0 before
        // its output is read. Both rates use the same two file names, so the second run overwrites
        // the first.
        ASSERT_EQ(test::run_program({QUORVEL_PYTHON, std::string(FRONTEND_TOOLS_DIR) + "/fbank_reference.py",
                                     (dir / "in.f32").string(), (dir / "ref.f32").string(), "--rate",
                                     std::to_string(c.rate), "--n-mels", std::to_string(c.mels)}),
                  0);
        const auto ref = test::read_f32(dir / "ref.f32");
        auto out = FbankExtractor::with_dither(static_cast<float>(c.rate), c.mels, 0.0f).compute(speech);
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->data.size(), ref.size());
        EXPECT_LT(max_abs_diff(*out, ref), 1e-3f);
    }
}

}  // namespace
}  // namespace quorvel::transcribe
