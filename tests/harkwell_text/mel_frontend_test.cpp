// The log-mel front end against numpy references, its frame counts, short inputs and silent input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <numbers>
#include <random>

#include "core/frontends/fft.h"
#include "core/frontends/mel_frontend.h"
#include "frontend_fixtures.h"

namespace harkwell {
namespace {

using testing::frontend_manifest;
using testing::read_f32;
using testing::worst_relative_error;

// One call's results. The -1 defaults tell a count that compute left alone from one it set to
// zero.
struct MelRun {
    int status = -1;
    std::vector<float> out;
    int mels = -1;
    int frames = -1;
};

// Builds a new front end for each call, so no state passes between runs and a bad configuration
// shows up as a non-zero status from compute.
MelRun run(const MelConfig & c, const std::vector<float> & pcm, int threads = 2) {
    MelRun r;
    r.out = {42.0f};  // must stay on failure
    r.status = MelFrontend(c).compute(pcm.data(), static_cast<int>(pcm.size()), r.out, r.mels, r.frames, threads);
    return r;
}

// at() throws on a missing key, so a manifest row must spell out each of these fields and cannot
// fall back on a default unnoticed.
MelConfig config_of(const nlohmann::json & j) {
    MelConfig c;
    c.sample_rate = j.at("sample_rate");
    c.n_mels = j.at("n_mels");
    c.n_fft = j.at("n_fft");
    c.win_length = j.at("win_length");
    c.hop_length = j.at("hop_length");
    c.pre_emphasis = j.at("pre_emphasis");
    c.f_min = j.at("f_min");
    c.f_max = j.at("f_max");
    c.pad_mode = j.at("pad_mode");
    c.window = j.at("window");
    c.normalize = j.at("normalize");
    c.global_log_mel_max = j.at("global_log_mel_max");
    c.log_floor = j.at("log_floor");
    c.ceil_frame_count = j.at("ceil_frame_count");
    return c;
}

TEST(HarkwellMelFrontend, MatchesNumpyReferences) {
    const auto manifest = frontend_manifest();
    ASSERT_GE(manifest.at("mel").size(), 8u);
    for (const auto & row : manifest.at("mel")) {
        const std::string name = row.at("name");
        MelConfig c = config_of(row.at("config"));
        // The stored tables are optional in a row; without them the configuration keeps its empty
        // defaults.
        if (row.contains("stored_filterbank")) c.stored_filterbank = read_f32(row.at("stored_filterbank"));
        if (row.contains("stored_window")) c.stored_window = read_f32(row.at("stored_window"));
        const std::vector<float> pcm = read_f32(row.at("input"));
        const MelRun one = run(c, pcm, 1);
        ASSERT_EQ(one.status, 0) << name;
        EXPECT_EQ(one.mels, row.at("n_mels").get<int>()) << name;
        EXPECT_EQ(one.frames, row.at("n_frames").get<int>()) << name;
        const double err = worst_relative_error(one.out, read_f32(row.at("golden")));
        // The size check in disguise: the comparison returns -1 for unequal lengths, which the
        // upper bound alone would accept.
        EXPECT_GE(err, 0.0) << name;
        EXPECT_LE(err, 1e-4) << name;
        std::printf("%-30s worst relative error %.2e\n", name.c_str(), err);
        // Frames dealt to several workers give the same values as one worker.
        EXPECT_EQ(run(c, pcm, 5).out, one.out) << name;
        // A thread count of 0 must be accepted and give the same values.
        EXPECT_EQ(run(c, pcm, 0).out, one.out) << name;
    }
}

TEST(HarkwellMelFrontend, FrameCounts) {
    std::vector<float> pcm(16000);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (float & v : pcm) v = noise(rng);

    MelConfig c;
    c.normalize = "none";
    MelRun r = run(c, pcm);
    ASSERT_EQ(r.status, 0);
    // Centred frames sit at samples 0, 160, ... 16000, so 16000 samples give 16000 / 160 + 1 =
    // 101.
    EXPECT_EQ(r.frames, 101);
    EXPECT_EQ(r.mels, 128);
    for (int m = 0; m < 128; ++m) {
        // Output is stored band by band, so frame t of band m is at m * frames + t. The last frame
        // is kept in the count but filled with zeros; frame 99 is the last with real features.
        EXPECT_EQ(r.out[static_cast<std::size_t>(m) * 101 + 100], 0.0f) << m;  // centred past the last sample
        EXPECT_NE(r.out[static_cast<std::size_t>(m) * 101 + 99], 0.0f) << m;
    }
    c.ceil_frame_count = true;
    // Rounding up counts hops instead of centres: 16000 / 160 is 100, so the zero frame goes.
    EXPECT_EQ(run(c, pcm).frames, 100);
    c.ceil_frame_count = false;
    c.normalize = "per_utterance";
    r = run(c, pcm);
    // per_utterance and global leave out the last centred frame without the rounding option,
    // whereas per_feature below keeps it. Callers that size buffers must read the returned count.
    EXPECT_EQ(r.frames, 100);
    EXPECT_EQ(r.out.size(), 128u * 100u);
    c.normalize = "global";
    EXPECT_EQ(run(c, pcm).frames, 100);
    c.normalize = "per_feature";
    EXPECT_EQ(run(c, pcm).frames, 101);
}

TEST(HarkwellMelFrontend, ShortInputs) {
    // A constant, non-zero signal is enough, since these cases check status and frame count and
    // not the features.
    const auto pcm = [](int n) { return std::vector<float>(static_cast<std::size_t>(n), 0.25f); };
    MelConfig none;
    none.pad_mode = "none";
    none.normalize = "none";
    // Left at the defaults, which the cases below rely on for reflect padding.
    MelConfig reflect;
    MelConfig constant;
    constant.pad_mode = "constant";
    constant.normalize = "none";
    // Status 1 means refused. The cases come in pairs on either side of a limit. Without centring
    // a full 400-sample window is needed. With zero padding 161 samples give 161 / 160 + 1 = 2
    // frames. Reflection mirrors n_fft / 2 = 256 samples without repeating the edge one, so it
    // needs 257.
    const struct {
        const char * name;
        MelConfig config;
        int samples;
        int status;
        int frames;
    } cases[] = {
        {"no centring, one short of the window", none, 399, 1, 0},
        {"no centring, exactly the window", none, 400, 0, 1},
        {"centred, one hop", reflect, 160, 1, 0},
        {"centred, just over one hop", constant, 161, 0, 2},
        {"reflect needs n_fft/2 + 1", reflect, 256, 1, 0},
        {"reflect at n_fft/2 + 1", reflect, 257, 0, 2},
        {"zero padding has no such limit", constant, 256, 0, 2},
        {"empty", none, 0, 1, 0},
    };
    for (const auto & c : cases) {
        const MelRun r = run(c.config, pcm(c.samples));
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(r.frames, c.frames) << c.name;
        } else {
            // A refusal must leave the caller's vector and counts as they were, so the marker
            // value and the -1 from run survive.
            EXPECT_EQ(r.out, std::vector<float>{42.0f}) << c.name;
            EXPECT_EQ(r.frames, -1) << c.name;
        }
    }
    // Normalisations that need two frames refuse one.
    for (const char * norm : {"global", "per_utterance", "per_feature"}) {
        MelConfig c = none;
        c.normalize = norm;
        // The same 400 samples pass with "none" as a single frame, so the refusal here comes from
        // the normalization and not from the length.
        EXPECT_EQ(run(c, pcm(400)).status, 1) << norm;
    }
    int mels = 0;
    int frames = 0;
    std::vector<float> out;
    // A null signal with a positive length is refused through the status, like the short inputs.
    EXPECT_EQ(MelFrontend(MelConfig{}).compute(nullptr, 16000, out, mels, frames, 1), 1);
    // A window longer than the FFT cannot be placed.
    MelConfig wide;
    // The default FFT length is 512, so 600 points do not fit.
    wide.win_length = 600;
    EXPECT_EQ(run(wide, pcm(16000)).status, 1);
    MelConfig bad_bank;
    // Ten weights cannot fill a bank of 128 bands by 257 bins; the size is checked before use and
    // gives status 1.
    bad_bank.stored_filterbank.assign(10, 1.0f);
    EXPECT_EQ(run(bad_bank, pcm(16000)).status, 1);
}

TEST(HarkwellMelFrontend, SilentInput) {
    const std::vector<float> silence(16000, 0.0f);
    // Silence shows the floor of each path. The natural log gives ln(2^-24). The log10 paths start
    // at -10 and apply (x + 4) / 4, so per_utterance gives -1.5. For global, values are first
    // raised to the fixed maximum less 8, 1.5 - 8 = -6.5, which gives -0.625. The two FFT lengths
    // take different transforms and must agree.
    const struct {
        const char * name;
        int n_fft;
        const char * normalize;
        float value;
    } cases[] = {
        {"natural log", 512, "none", -16.635532f},
        {"natural log, mixed radix", 400, "none", -16.635532f},
        {"log10 through per_utterance", 512, "per_utterance", (-10.0f + 4.0f) / 4.0f},
        {"log10 through per_utterance, mixed radix", 400, "per_utterance", (-10.0f + 4.0f) / 4.0f},
        {"log10 through global", 512, "global", (1.5f - 8.0f + 4.0f) / 4.0f},
    };
    for (const auto & c : cases) {
        MelConfig config;
        config.n_fft = c.n_fft;
        config.normalize = c.normalize;
        const MelRun r = run(config, silence);
        ASSERT_EQ(r.status, 0) << c.name;
        // With "none" there are 101 frames and the last is zero-filled, not floored, so it is left
        // out. The other modes return valid frames throughout.
        const int valid = std::string(c.normalize) == "none" ? 100 : r.frames;
        for (int m = 0; m < r.mels; ++m)
            for (int t = 0; t < valid; ++t)
                ASSERT_NEAR(r.out[static_cast<std::size_t>(m) * r.frames + t], c.value, 1e-5) << c.name << " " << m << "," << t;
    }
}

TEST(HarkwellMelFrontend, Windows) {
    // "hamming" is expected to give the symmetric Hann values here, starting at 0 and not at 0.08.
    // The periodic form differs in that its last point is not zero.
    const struct {
        const char * name;
        bool last_is_zero;
    } cases[] = {{"hann_symmetric", true}, {"hann", true}, {"hamming", true}, {"hann_periodic", false}};
    for (const auto & c : cases) {
        MelConfig config;
        config.window = c.name;
        const MelFrontend fe(config);
        const auto & w = fe.window();
        // The window is stored at FFT length: 400 points start at (512 - 400) / 2 = 56 and end at
        // 455, with zeros on both sides.
        ASSERT_EQ(w.size(), 512u);
        EXPECT_EQ(w[55], 0.0);  // outside the 400-point window centred at offset 56
        EXPECT_EQ(w[56], 0.0) << c.name;
        EXPECT_EQ(w[56 + 399] == 0.0, c.last_is_zero) << c.name;
        // Point 200 tells the two divisors apart: the periodic form divides by 400 and reaches
        // exactly its peak of 1, the symmetric one divides by 399 and stays just below.
        EXPECT_NEAR(w[56 + 200], c.last_is_zero ? 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 200 / 399) : 1.0, 1e-12) << c.name;
    }
}

// The mixed-radix transform against a plain DFT, for lengths split to the end, to an odd rest, and odd.
TEST(HarkwellMelFrontend, MixedRadixEqualsPlainDft) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    // 64 halves down to 1, 400 halves four times to 25, 6 stops at 3, and 25 cannot be halved at
    // all.
    for (int n : {1, 2, 6, 25, 64, 400}) {
        // One full turn in n steps, so the table length passed to the transform equals n.
        std::vector<float> cos_t(static_cast<std::size_t>(n));
        std::vector<float> sin_t(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            cos_t[static_cast<std::size_t>(i)] = static_cast<float>(std::cos(2 * std::numbers::pi * i / n));
            sin_t[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(2 * std::numbers::pi * i / n));
        }
        // Twice the signal length: the samples take the first half and the rest starts at zero.
        std::vector<float> x(2 * static_cast<std::size_t>(n));
        double scale = 0.0;
        for (int i = 0; i < n; ++i) {
            x[static_cast<std::size_t>(i)] = uni(rng) * static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n));
            // The sum of magnitudes bounds every bin of the spectrum, which makes it a fair scale
            // for the error. For n = 1 the window factor is 0, so the sum is 0 and the tolerance
            // below falls back to 1.
            scale += std::abs(x[static_cast<std::size_t>(i)]);
        }
        // Copied before the call because the transform takes x by mutable pointer; the reference
        // must use the original samples.
        const std::vector<float> input(x.begin(), x.begin() + n);
        // Eight floats per point are provided, but the result is read from the first 2 * n as
        // interleaved real and imaginary parts.
        std::vector<float> out(8 * static_cast<std::size_t>(n));
        fft::mixed_radix_fft_f32(x.data(), n, cos_t.data(), sin_t.data(), n, out.data());
        for (int k = 0; k < n; ++k) {
            std::complex<double> want = 0.0;
            for (int j = 0; j < n; ++j) want += static_cast<double>(input[static_cast<std::size_t>(j)]) * std::polar(1.0, -2 * std::numbers::pi * j * k / n);
            const std::complex<double> got(out[2 * static_cast<std::size_t>(k)], out[2 * static_cast<std::size_t>(k) + 1]);
            ASSERT_LE(std::abs(got - want), 2e-6 * std::max(scale, 1.0)) << "n=" << n << " k=" << k;
        }
    }
}

// The f32 real FFT the front end runs for lengths that are not powers of two, against a plain DFT: even
// lengths of every radix it has (4, 2, 3, 5) and one it sums directly (7), odd lengths, and 1.
TEST(HarkwellMelFrontend, RealFftF32EqualsPlainDft) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    for (int n : {1, 2, 3, 6, 10, 14, 25, 64, 240, 400, 1000}) {
        std::vector<float> x(static_cast<std::size_t>(n));
        double scale = 0.0;
        // Draws the sample, stores it and adds its magnitude in one step.
        for (float & v : x) scale += std::abs(v = uni(rng));
        const fft::RealFftF32Plan plan(n);
        std::vector<float> scratch(plan.scratch_floats());
        // A real signal's spectrum is symmetric, so bins 0 to n / 2 suffice: 13 for n = 25, and 1
        // for n = 1.
        std::vector<float> power(static_cast<std::size_t>(n / 2 + 1));
        plan.power(x.data(), scratch.data(), power.data());
        for (int k = 0; k <= n / 2; ++k) {
            std::complex<double> want = 0.0;
            for (int j = 0; j < n; ++j) want += static_cast<double>(x[static_cast<std::size_t>(j)]) * std::polar(1.0, -2 * std::numbers::pi * j * k / n);
            // Power is at most scale squared, and an amplitude error of 2e-6 * scale moves it by
            // about 4e-6 * scale squared, hence the tolerance.
            ASSERT_NEAR(power[static_cast<std::size_t>(k)], std::norm(want), 4e-6 * scale * scale) << "n=" << n << " k=" << k;
        }
    }
}

// The eight- and four-lane forms give each lane exactly the values of the one-signal transform, whatever
// the other lanes hold.
TEST(HarkwellMelFrontend, LaneTransformsEqualTheSingleOne) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    for (int n : {1, 2, 3, 6, 14, 25, 400, 1000}) {
        const fft::RealFftF32Plan plan(n);
        std::vector<float> lanes(static_cast<std::size_t>(n) * 8);
        // Every lane gets a different signal, so a value leaking from a neighbour breaks the exact
        // comparison.
        for (float & v : lanes) v = uni(rng) * 100.0f;
        // Eight lanes need eight times the scratch space; the single transform below reuses the
        // buffer and needs only a part of it.
        std::vector<float> scratch(plan.scratch_floats() * 8);
        std::vector<float> got(static_cast<std::size_t>(n / 2 + 1) * 8);
        plan.power8(lanes.data(), scratch.data(), got.data());
        std::vector<float> one(static_cast<std::size_t>(n)), want(static_cast<std::size_t>(n / 2 + 1));
        for (int l = 0; l < 8; ++l) {
            // Lanes are interleaved: sample i of lane l is at i * 8 + l.
            for (int i = 0; i < n; ++i) one[static_cast<std::size_t>(i)] = lanes[static_cast<std::size_t>(i) * 8 + l];
            plan.power(one.data(), scratch.data(), want.data());
            for (int k = 0; k <= n / 2; ++k)
                ASSERT_EQ(got[static_cast<std::size_t>(k) * 8 + l], want[static_cast<std::size_t>(k)]) << "f32 n=" << n << " lane " << l << " k=" << k;
        }
    }
    // The double-precision plan is exercised here at powers of two, with four lanes per call.
    for (int n : {2, 4, 8, 16, 512}) {
        const fft::RealFftPlan plan(n);
        std::vector<double> lanes(static_cast<std::size_t>(n) * 4);
        for (double & v : lanes) v = uni(rng) * 3e4;
        std::vector<double> scratch(static_cast<std::size_t>(n) * 4);
        // Bins eight floats apart, the four lanes at offset 4, the rest untouched.
        std::vector<float> got(static_cast<std::size_t>(n / 2 + 1) * 8, -1.0f);
        // Two such calls, at offsets 0 and 4, could fill one row of eight lanes. The stride of 8
        // is counted in floats of the output, not in lanes of this call.
        plan.power4(lanes.data(), scratch.data(), got.data() + 4, 8);
        std::vector<double> one(static_cast<std::size_t>(n));
        std::vector<float> want(static_cast<std::size_t>(n / 2 + 1));
        for (int l = 0; l < 4; ++l) {
            for (int i = 0; i < n; ++i) one[static_cast<std::size_t>(i)] = lanes[static_cast<std::size_t>(i) * 4 + l];
            plan.power(one.data(), scratch.data(), want.data());
            for (int k = 0; k <= n / 2; ++k) {
                ASSERT_EQ(got[static_cast<std::size_t>(k) * 8 + 4 + l], want[static_cast<std::size_t>(k)]) << "f64 n=" << n << " lane " << l << " k=" << k;
                // Power cannot be negative, so a surviving -1 proves the other half of the row was
                // not written.
                ASSERT_EQ(got[static_cast<std::size_t>(k) * 8 + l], -1.0f);
            }
        }
    }
}

// A frame's features do not depend on which lane or worker computes it: the same signal started a few
// hops later gives the same frames, bit for bit, at any thread count. Frame counts that are not multiples
// of the lanes leave a partial last group.
TEST(HarkwellMelFrontend, FramesIndependentOfLanesAndThreads) {
    std::mt19937 rng(4);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> pcm(16000 + 37);
    for (float & v : pcm) v = dist(rng);
    for (int n_fft : {400, 512}) {
        MelConfig c;
        c.n_mels = 80;
        c.n_fft = n_fft;
        c.win_length = 400;
        c.pad_mode = "none";  // frame t starts at sample t * hop
        c.normalize = "none";
        const MelRun whole = run(c, pcm, 1);
        ASSERT_EQ(whole.status, 0);
        for (int skip : {0, 3, 13}) {
            // Dropping whole hops keeps the frame starts aligned, so frame t here covers the same
            // samples as frame t + skip of the full signal.
            const std::vector<float> later(pcm.begin() + skip * c.hop_length, pcm.end());
            for (int threads : {1, 3, 8}) {
                const MelRun r = run(c, later, threads);
                ASSERT_EQ(r.status, 0);
                ASSERT_EQ(r.frames, whole.frames - skip);
                // Without centring, lengths that are not powers of two still pad n_fft/2 zeros in front:
                // frames that reach into them differ.
                const int first = n_fft == 512 ? 0 : (n_fft / 2 + c.hop_length - 1) / c.hop_length;
                for (int m = 0; m < c.n_mels; ++m)
                    for (int t = first; t < r.frames; ++t)
                        ASSERT_EQ(r.out[static_cast<std::size_t>(m) * r.frames + t],
                                  whole.out[static_cast<std::size_t>(m) * whole.frames + t + skip])
                            << "n_fft " << n_fft << " skip " << skip << " threads " << threads << " band " << m << " frame " << t;
            }
        }
    }
}

TEST(HarkwellMelFrontend, RealFftEqualsPlainDft) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (int n : {2, 4, 16, 512}) {
        std::vector<double> x(static_cast<std::size_t>(n));
        for (double & v : x) v = uni(rng);
        std::vector<double> scratch(static_cast<std::size_t>(n));
        std::vector<float> power(static_cast<std::size_t>(n / 2 + 1));
        // Input and scratch are double but the power is stored as float, so the tolerance of 1e-6
        // has to leave room for float rounding.
        fft::RealFftPlan(n).power(x.data(), scratch.data(), power.data());
        for (int k = 0; k <= n / 2; ++k) {
            std::complex<double> want = 0.0;
            for (int j = 0; j < n; ++j) want += x[static_cast<std::size_t>(j)] * std::polar(1.0, -2 * std::numbers::pi * j * k / n);
            ASSERT_NEAR(power[static_cast<std::size_t>(k)], std::norm(want), 1e-6 * std::max(1.0, std::norm(want))) << n << " " << k;
        }
    }
}

}  // namespace
}  // namespace harkwell
