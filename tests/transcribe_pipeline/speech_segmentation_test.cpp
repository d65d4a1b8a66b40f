/*
 * Checks the steps that turn a recording into pieces for recognition: resampling to 16 kHz,
 * turning detected segments into sample ranges, grouping those ranges, cutting long audio or
 * groups at quiet places, and copying out a group's samples. The first tests use small
 * hand-computed inputs that pin down limits, ties and empty input. The later ones feed seeded
 * noise to the C++ functions and to a Python script, passing samples through float files and
 * results through JSON or another float file, and require equal results. Positions are sample
 * indices, and a range's end is exclusive.
 */
#include "transcribe/frontend/speech_segmentation.h"

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_program.h"
#include "speech.h"

namespace quorvel::transcribe {
namespace {

namespace fs = std::filesystem;
using Ranges = std::vector<SampleRange>;

// Neighbouring samples differ, so a shifted or dropped sample would show in the comparison at
// 16000 Hz, where the input must come back unchanged.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 97) / 97.0f;
    return v;
}

TEST(SpeechSegmentation, Resample) {
    const auto in = ramp(1000);
    EXPECT_EQ(resample_to_16k(in, 16000), in);
    EXPECT_TRUE(resample_to_16k({}, 44100).empty());
    EXPECT_EQ(resample_to_16k(ramp(48000), 48000).size(), 16000u);
    EXPECT_EQ(resample_to_16k(ramp(441), 44100).size(), 160u);
    // 3:1 picks every third sample; upsampling holds the last sample past the end.
    EXPECT_EQ(resample_to_16k(std::vector<float>{1, 2, 3, 4, 5, 6}, 48000), (std::vector<float>{1, 4}));
    // Output sample i is read at position i * rate / 16000 with linear interpolation. At 8000 Hz
    // the positions are 0, 0.5, 1 and 1.5, giving 0, 0.5, 1 and the held 1.
    EXPECT_EQ(resample_to_16k(std::vector<float>{0, 1}, 8000), (std::vector<float>{0, 0.5f, 1, 1}));
}

TEST(SpeechSegmentation, SpeechRanges) {
    const std::vector<float> second(16000);
    struct Case {
        const char * name;
        std::size_t n;
        std::vector<VadSegment> segments;
        std::uint64_t hard_limit, min_tail;
        Ranges expected;
    };
    // Segments are in milliseconds, 16 samples each, and the first usable one starts up to 3200
    // samples earlier: 500 ms is 8000, less 3200 gives 4800. A skipped empty segment does not use
    // up the pre-roll, so 400 ms still starts at 3200. A hard limit of 0 means no cutting. In the
    // tail case 60 s is clipped to 800300 samples, and the 300 left after two pieces of 400000
    // fall below the minimum of 400.
    const Case cases[] = {
        {"whole second", 16000, {{0, 1000}}, 0, 0, {{0, 16000}}},
        {"pre-roll of 200 ms", 16000, {{500, 1000}}, 0, 0, {{4800, 16000}}},
        {"pre-roll only for the first", 32000, {{500, 700}, {900, 1500}}, 0, 0, {{4800, 11200}, {14400, 24000}}},
        {"overlap after pre-roll starts at the previous end", 32000, {{500, 700}, {690, 1000}}, 0, 0,
         {{4800, 11200}, {11200, 16000}}},
        {"clipped at the buffer's end", 16000, {{900, 5000}}, 0, 0, {{11200, 16000}}},
        {"beyond the buffer skipped", 16000, {{0, 500}, {1000, 2000}}, 0, 0, {{0, 8000}}},
        {"empty segment skipped", 16000, {{300, 300}, {400, 600}}, 0, 0, {{3200, 9600}}},
        {"two hard limits and a short tail dropped", 800300, {{0, 60000}}, 400000, 400,
         {{0, 400000}, {400000, 800000}}},
        {"the tail kept without a minimum", 800300, {{0, 60000}}, 400000, 0,
         {{0, 400000}, {400000, 800000}, {800000, 800300}}},
        {"a short first piece is never dropped", 16000, {{0, 10}}, 400000, 400, {{0, 160}}},
        {"saturating milliseconds", 16000, {{0, UINT64_MAX}}, 0, 0, {{0, 16000}}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // The samples are all zero: the ranges follow from the buffer's length and the segments,
        // not from loudness.
        const std::vector<float> buf(c.n);
        EXPECT_EQ(speech_ranges(buf, c.segments, c.hard_limit, c.min_tail), c.expected);
    }
}

TEST(SpeechSegmentation, Grouping) {
    struct Case {
        const char * name;
        Ranges ranges;
        std::uint64_t target, hard;
        std::vector<SpeechGroup> expected;
    };
    // Reaching the target is enough to close a group: 160000 + 80000 is exactly 240000. The hard
    // limit is still allowed when met exactly: 100000 + 3200 for the shortened pause + 96800 is
    // 200000, and one more sample starts a new group.
    const Case cases[] = {
        {"speech reaching the target closes the group even if more would fit",
         {{0, 160000}, {161000, 241000}, {242000, 250000}},
         240000,
         400000,
         {{{0, 160000}, {161000, 241000}}, {{242000, 250000}}}},
        {"a 10 s pause counts as 3200 samples",
         {{0, 100000}, {260000, 356800}},
         240000,
         200000,
         {{{0, 100000}, {260000, 356800}}}},
        {"one sample more and the span passes the hard limit",
         {{0, 100000}, {260000, 356801}},
         240000,
         200000,
         {{{0, 100000}}, {{260000, 356801}}}},
        {"unlimited keeps everything in one group",
         {{0, 10}, {5000000, 5000010}},
         UINT64_MAX,
         UINT64_MAX,
         {{{0, 10}, {5000000, 5000010}}}},
        {"nothing in, nothing out", {}, 1, 1, {}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(group_speech_ranges(c.ranges, c.target, c.hard), c.expected);
    }
}

TEST(SpeechSegmentation, QuietPoints) {
    // Loud everywhere except the window at 14400: the first cut falls there.
    std::vector<float> loud(40000, 0.5f);
    // With a maximum of 16000 the search starts at 12800, so the windows of 1600 samples start at
    // 12800 and 14400. Only the second is quiet.
    for (std::size_t i = 14400; i < 16000; ++i) loud[i] = 0.01f;
    const auto pieces = split_audio_at_quiet_points(loud, 16000);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], (SampleRange{0, 14400}));
    EXPECT_EQ(pieces[1].start, 14400u);
    EXPECT_EQ(pieces[2].end, 40000u);
    EXPECT_EQ(pieces[1].end, pieces[2].start);
    // Equal energies keep the earlier window: constant audio cuts at the search start.
    EXPECT_EQ(split_audio_at_quiet_points(std::vector<float>(40000, 0.5f), 16000),
              (Ranges{{0, 12800}, {12800, 25600}, {25600, 40000}}));
    // A maximum of 0 means no limit, and audio exactly as long as the maximum is not cut either.
    EXPECT_EQ(split_audio_at_quiet_points(loud, 0), (Ranges{{0, 40000}}));
    EXPECT_EQ(split_audio_at_quiet_points(loud, 40000), (Ranges{{0, 40000}}));
    // A NaN window never counts as the quietest.
    std::vector<float> nan(40000, 0.5f);
    // The NaN window is the first candidate, the one that would win a tie, so the cut moves on to
    // 14400.
    for (std::size_t i = 12800; i < 14400; ++i) nan[i] = std::nanf("");
    EXPECT_EQ(split_audio_at_quiet_points(nan, 16000).front(), (SampleRange{0, 14400}));
    // Tiny maxima still make progress.
    EXPECT_EQ(split_audio_at_quiet_points(std::vector<float>(3, 1.0f), 1), (Ranges{{0, 1}, {1, 2}, {2, 3}}));
}

TEST(SpeechSegmentation, SplitGroup) {
    std::vector<float> samples(100000, 0.5f);
    EXPECT_FALSE(split_speech_group(samples, {}));
    // A group with one second of speech or less is not split; the next case has 16001 samples and
    // is.
    EXPECT_FALSE(split_speech_group(samples, {{0, 16000}}));
    // One window from 40 %: the cut is 6400 samples in.
    const auto one = split_speech_group(samples, {{1000, 17001}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->first, (SpeechGroup{{1000, 7400}}));
    EXPECT_EQ(one->second, (SpeechGroup{{7400, 17001}}));
    // Two windows at 8000 and 9600: the quieter one wins.
    for (const std::uint64_t quiet : {8000u, 9600u}) {
        auto s = samples;
        // For 9600 only the 400 samples up to 10000 become silent, which is still enough to make
        // that window the quieter one.
        for (std::uint64_t i = quiet; i < quiet + 1600 && i < 10000; ++i) s[i] = 0.0f;
        const auto two = split_speech_group(s, {{0, 20000}});
        ASSERT_TRUE(two);
        EXPECT_EQ(two->first.back().end, quiet);
    }
    // Several ranges are divided where the speech is closest to half, the earlier on a tie.
    EXPECT_EQ(split_speech_group(samples, {{0, 10000}, {20000, 30000}, {40000, 60000}})->first,
              (SpeechGroup{{0, 10000}, {20000, 30000}}));
    EXPECT_EQ(split_speech_group(samples, {{0, 10000}, {20000, 30000}})->first, (SpeechGroup{{0, 10000}}));
    // Half of the 20000 speech samples is 10000. The first boundary has 9000 before it and the
    // second 19000, so the first is closer.
    EXPECT_EQ(split_speech_group(samples, {{0, 9000}, {10000, 20000}, {30000, 31000}})->first,
              (SpeechGroup{{0, 9000}}));
    // Only speech counts here: the span is 17000 samples, but the two ranges add up to 16000.
    EXPECT_FALSE(split_speech_group(samples, {{0, 8000}, {9000, 17000}}));  // exactly one second
}

TEST(SpeechSegmentation, CollectSamples) {
    std::vector<float> samples(20000);
    // Each sample holds its own index, so an output value shows where it was copied from.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    EXPECT_TRUE(collect_speech_samples(samples, {}).empty());
    const auto out = collect_speech_samples(samples, {{0, 100}, {10000, 10100}});
    // The gap of 9900 samples is cut to its first 3200, the same length grouping counts for a long
    // pause.
    ASSERT_EQ(out.size(), 100u + 3200u + 100u);
    EXPECT_EQ(out[100], 100.0f);    // the pause is the audio after the first range
    EXPECT_EQ(out[3299], 3299.0f);
    EXPECT_EQ(out[3300], 10000.0f);
    EXPECT_EQ(collect_speech_samples(samples, {{0, 100}, {150, 200}}).size(), 200u);  // short pause whole
}

// --- against the numpy reference -------------------------------------------------------------

std::string reference(const std::vector<std::string> & args) {
    const auto out = test::process_dir() / "reference.json";
    std::vector<std::string> argv{QUORVEL_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/tools/fixtures/segmentation_reference.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(test::run_program(argv, out.string()), 0);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Noise under a slowly varying loudness, so the quiet windows differ from buffer to buffer.
std::vector<float> speechlike(std::mt19937 & rng, std::size_t n) {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<float> phase(0.0f, 6.283f);
    const float p = phase(rng);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = noise(rng) * (0.05f + 0.5f * std::abs(std::sin(p + static_cast<float>(i) / 7919.0f)));
    return v;
}

nlohmann::json to_json(const Ranges & ranges) {
    auto j = nlohmann::json::array();
    // Two numbers in braces become a two-element array, the form in which ranges are passed to the
    // script and compared with its answer.
    for (const auto & r : ranges) j.push_back({r.start, r.end});
    return j;
}

TEST(SpeechSegmentation, QuietCutsMatchTheReference) {
    std::mt19937 rng(2024);
    const auto file = test::process_dir() / "quiet.f32";
    struct Case {
        std::size_t n;
        std::uint64_t max;
    };
    // The odd sizes test rounding of the search bounds. With a maximum of 1700 the search starts
    // at 1360 and leaves 340 samples, less than one window.
    const Case cases[] = {{40000, 16000}, {400000, 100000}, {987654, 240000}, {250001, 8001}, {64000, 1700}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.max);
        const auto x = speechlike(rng, c.n);
        test::write_f32(file, x);
        const auto expected = nlohmann::json::parse(reference({"quiet", file.string(), std::to_string(c.max)}));
        EXPECT_EQ(to_json(split_audio_at_quiet_points(x, c.max)), expected);
    }
}

TEST(SpeechSegmentation, GroupSplitsMatchTheReference) {
    std::mt19937 rng(7);
    const auto file = test::process_dir() / "split.f32";
    const auto x = speechlike(rng, 480000);
    test::write_f32(file, x);
    // The first group has 16001 samples, the shortest speech that can be split. Single ranges
    // exercise the quiet cut, the others the choice of a boundary between ranges.
    const std::vector<SpeechGroup> groups = {
        {{1000, 17001}}, {{5000, 205000}}, {{0, 333333}}, {{0, 9000}, {12000, 30000}, {31000, 90000}},
        {{100, 20000}, {30000, 50000}, {60000, 60500}, {70000, 160000}},
    };
    for (const auto & g : groups) {
        const auto got = split_speech_group(x, g);
        ASSERT_TRUE(got);
        const auto expected = nlohmann::json::parse(reference({"split", file.string(), to_json(g).dump()}));
        // The braces build an array of two range lists, the first half and then the second.
        EXPECT_EQ((nlohmann::json{to_json(got->first), to_json(got->second)}), expected) << to_json(g);
    }
}

TEST(SpeechSegmentation, ResamplingMatchesTheReference) {
    std::mt19937 rng(99);
    const auto in = test::process_dir() / "resample-in.f32";
    const auto out = test::process_dir() / "resample-out.f32";
    for (const std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        // 12345 samples give a fractional output length at some rates, for example 2057.5 at 96000
        // Hz, so the rounding of the length is compared too.
        const auto x = speechlike(rng, 12345);
        test::write_f32(in, x);
        // In this mode the result is the float file named last, and the returned text is not used.
        reference({"resample", in.string(), std::to_string(rate), out.string()});
        // The floats are compared exactly, without a tolerance, so changing the precision or order
        // of the arithmetic on one side can fail the test.
        EXPECT_EQ(resample_to_16k(x, rate), test::read_f32(out));
    }
}

}  // namespace
}  // namespace quorvel::transcribe
