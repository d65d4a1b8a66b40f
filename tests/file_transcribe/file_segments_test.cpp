// How a file's speech ranges become the segments it is recognised and time-stamped in.
#include <gtest/gtest.h>

#include "transcribe/file_transcribe/file_segments.h"

namespace quorvel::transcribe {
namespace {

constexpr std::uint64_t S = 16000;  // one second

TEST(FileSegments, RangesJoinWhilePausesAndSpansAreShort) {
    // The level is the same throughout, so the results depend on the ranges alone; the 120 s
    // length is what the clipping case is cut to.
    const std::vector<float> audio(120 * S, 0.1f);
    struct Case {
        const char * name;
        std::vector<SampleRange> ranges;
        std::uint64_t max_piece;
        std::vector<SampleRange> expected;
    };
    // The limits are tested to the sample: from 3 s to 4 s is a pause of exactly 16,000 samples
    // and joins, while one sample more splits. In the 20 s case the pause is just 10 samples, but
    // the joined span would be one sample too long. In the clipping case the second range starts
    // past the end and leaves nothing.
    const Case cases[] = {
        {"a pause up to 1 s joins", {{1 * S, 3 * S}, {4 * S, 6 * S}}, 0, {{1 * S, 6 * S}}},
        {"a longer pause splits", {{1 * S, 3 * S}, {4 * S + 1, 6 * S}}, 0, {{1 * S, 3 * S}, {4 * S + 1, 6 * S}}},
        {"a segment of 10 s takes nothing more", {{0, 10 * S}, {10 * S + 100, 11 * S}}, 0, {{0, 10 * S}, {10 * S + 100, 11 * S}}},
        {"joining may not pass 20 s", {{0, 9 * S}, {9 * S + 10, 20 * S + 1}}, 0, {{0, 9 * S}, {9 * S + 10, 20 * S + 1}}},
        {"past the end of the audio is clipped", {{118 * S, 130 * S}, {125 * S, 126 * S}}, 0, {{118 * S, 120 * S}}},
        {"overlap starts at the previous end", {{1 * S, 3 * S}, {2 * S, 3 * S + 5}}, 0, {{1 * S, 3 * S + 5}}},
    };
    for (const auto & c : cases) {
        const auto got = plan_file_segments(audio, c.ranges, c.max_piece);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(FileSegments, LongSpeechIsCutAtItsQuietestPoints) {
    std::vector<float> audio(60 * S, 0.2f);
    // Quiet 100 ms windows: at 17 s (inside the first search window, 16–20 s) and at 30 s.
    for (std::uint64_t i = 17 * S; i < 17 * S + 1600; ++i) audio[i] = 0.0f;
    for (std::uint64_t i = 30 * S; i < 30 * S + 1600; ++i) audio[i] = 0.0f;
    const std::vector<SampleRange> one{{1 * S, 46 * S}};

    const auto pieces = plan_file_segments(audio, one, 0);
    // 45 s of speech in pieces of at most 20 s needs three or more.
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(pieces.front().start, 1 * S);
    EXPECT_EQ(pieces.front().end, 17 * S);
    EXPECT_EQ(pieces.back().end, 46 * S);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].length(), 20 * S);
        // A gap between pieces would lose speech, and an overlap would have it recognised twice.
        if (i > 0) {
            EXPECT_EQ(pieces[i].start, pieces[i - 1].end) << "contiguous";
        }
    }

    // A recogniser with a smaller limit gets smaller pieces.
    for (const auto & p : plan_file_segments(audio, one, 8 * S)) EXPECT_LE(p.length(), 8 * S);
    // 48,015 samples are 3,000.94 ms; the fraction is dropped.
    EXPECT_EQ(samples_to_ms(3 * S + 15), 3000u);
}

}  // namespace
}  // namespace quorvel::transcribe
