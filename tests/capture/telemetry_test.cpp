/*
 * Pins down the arithmetic and session rules of the capture side with fixed numbers. Device
 * samples become floats, the buffer keeps one channel of them, and the telemetry turns the same
 * kind of input into a smoothed level, a signal flag and callback times. Observations count only
 * between begin_session and the end_session with the matching id, and snapshot is how the tests
 * read the result, during a session or after it.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "transcribe/capture/capture_telemetry.h"
#include "transcribe/capture/sample_buffer.h"

using namespace quorvel::transcribe::capture;
namespace audio = quorvel::platform::audio;

TEST(SampleConversion, EndsOfEachFormat) {
    std::vector<float> scratch;
    const std::int16_t i16[] = {-32768, 32767, 0};
    auto a = convert_samples(audio::InputData(std::span<const std::int16_t>(i16)), scratch);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_NEAR(a[0], -1.0000305f, 1e-7f);  // not clamped to -1
    EXPECT_EQ(a[1], 1.0f);
    EXPECT_EQ(a[2], 0.0f);

    // The results in a are checked before scratch goes into the next call, so no check depends on
    // an earlier result outliving that reuse.
    const std::uint16_t u16[] = {0, 65535, 32768};
    auto b = convert_samples(audio::InputData(std::span<const std::uint16_t>(u16)), scratch);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0], -1.0f);
    EXPECT_EQ(b[1], 1.0f);
    EXPECT_NEAR(b[2], 0.0000153f, 1e-7f);  // not 0: (x / 65535) * 2 - 1 in that order
    EXPECT_GT(b[2], 0.0f);

    const float f32[] = {1.5f, -2.0f, 0.25f};
    auto c = convert_samples(audio::InputData(std::span<const float>(f32)), scratch);
    EXPECT_EQ(c.data(), f32);  // used as is, no copy, no clamping
    EXPECT_EQ(c[0], 1.5f);
}

TEST(SampleBufferWrite, KeepsOnlyTheFirstChannel) {
    struct Case {
        const char * what;
        std::vector<float> in;
        std::uint16_t channels;
        std::vector<float> want;
    };
    // The first sample of each frame is kept, even when the last frame is cut short: with two
    // channels, indices 0, 2 and 4 of five samples give 1, 3, 5.
    const Case cases[] = {
        {"stereo with a partial frame", {1, 2, 3, 4, 5}, 2, {1, 3, 5}},
        {"mono unchanged", {1, 2, 3}, 1, {1, 2, 3}},
        {"no channels appends nothing", {1, 2, 3}, 0, {}},
        {"four channels", {1, 0, 0, 0, 2, 0, 0, 0}, 4, {1, 2}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        SampleBuffer buf;
        buf.write(c.in, c.channels);
        EXPECT_EQ(buf.take(), c.want);
    }
}

namespace {
// A constant signal has an RMS equal to its magnitude whatever its length, so the tests can choose
// n freely and still know the level.
std::vector<float> constant(float v, std::size_t n) { return std::vector<float>(n, v); }
}  // namespace

TEST(CaptureTelemetry, LevelFollowsWorkedValues) {
    CaptureTelemetry t;
    t.begin_session(1);
    // These values fit level = 0.72 * level + 0.28 * min(1, 8 * rms). An RMS of 0.2 gives 1.6,
    // capped to 1, so the steps are 0.28, then 0.72 * 0.28 + 0.28 = 0.4816, then 0.626752.
    const float want[] = {0.28f, 0.4816f, 0.626752f};
    for (float w : want) {
        t.observe_samples(constant(0.2f, 256), 1);
        EXPECT_NEAR(t.snapshot().level, w, 1e-6f);
    }
    EXPECT_TRUE(t.snapshot().signal_detected);
}

TEST(CaptureTelemetry, FirstBufferLevelAndSignalThreshold) {
    struct Case {
        float rms;
        float level;
        bool signal;
    };
    // Below the cap the RMS shows through: 0.05 * 8 * 0.28 = 0.112. The last two cases bracket the
    // signal threshold, which lies above 0.004 and no higher than about 0.005.
    const Case cases[] = {{0.05f, 0.112f, true}, {0.004f, 0.00896f, false}, {0.005f, 0.0112f, true}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.rms);
        CaptureTelemetry t;
        t.begin_session(3);
        t.observe_samples(constant(c.rms, 100), 1);
        const auto s = t.snapshot();
        EXPECT_NEAR(s.level, c.level, 1e-6f);
        EXPECT_EQ(s.signal_detected, c.signal);
    }
}

TEST(CaptureTelemetry, OnlyTheFirstChannelCounts) {
    // Mixing both channels in would give about 0.79 instead of 0.5.
    const std::vector<float> stereo = {0.5f, 1.0f, 0.5f, 1.0f};
    EXPECT_FLOAT_EQ(first_channel_rms(stereo, 2), 0.5f);
    // Loud right channel, silent left: silence.
    CaptureTelemetry t;
    t.begin_session(1);
    t.observe_samples(std::vector<float>{0.0f, 0.9f, 0.0f, 0.9f}, 2);
    EXPECT_EQ(t.snapshot().level, 0.0f);
    EXPECT_FALSE(t.snapshot().signal_detected);
}

TEST(CaptureTelemetry, ObservationsOutsideASessionOrEmptyChangeNothing) {
    CaptureTelemetry t;
    t.observe_samples(constant(0.5f, 10), 1);  // no session yet
    auto s = t.snapshot();
    EXPECT_FALSE(s.first_callback_at);
    EXPECT_EQ(s.level, 0.0f);

    t.begin_session(9);
    // Zero channels and an empty buffer are both ignored, so neither sets a callback time.
    t.observe_samples(constant(0.5f, 10), 0);
    t.observe_samples({}, 1);
    s = t.snapshot();
    EXPECT_FALSE(s.first_callback_at);
    EXPECT_FALSE(s.last_callback_at);
    EXPECT_TRUE(s.session_started_at);  // a session with no buffer yet
    EXPECT_EQ(s.level, 0.0f);

    // Gives the session a non-zero level and a callback time to preserve. If the later 0.9 buffer
    // counted, the level would move from 0.28 to 0.4816.
    t.observe_samples(constant(0.2f, 10), 1);
    t.end_session(9);
    const auto before = t.snapshot();
    t.observe_samples(constant(0.9f, 10), 1);
    const auto after = t.snapshot();
    EXPECT_FALSE(after.active_session);
    EXPECT_EQ(after.level, before.level);
    EXPECT_EQ(after.last_callback_at, before.last_callback_at);
}

TEST(CaptureTelemetry, SessionWindowAndHealth) {
    CaptureTelemetry t;
    t.record_runtime_error("gone");  // recorded even without a session
    EXPECT_FALSE(t.is_healthy());
    EXPECT_EQ(t.snapshot().last_error, "gone");

    t.begin_session(5);
    // Starting a session clears the earlier runtime error.
    EXPECT_TRUE(t.is_healthy());
    t.observe_samples(constant(0.2f, 10), 1);
    t.end_session(6);  // not the active one
    EXPECT_EQ(t.snapshot().active_session, 5u);

    t.end_session(5);
    const auto s = t.snapshot();
    EXPECT_FALSE(s.active_session);
    EXPECT_NEAR(s.level, 0.28f, 1e-6f);  // the session's values stay readable
    EXPECT_TRUE(s.signal_detected);
    // All three times must be present before the next line dereferences two of them.
    ASSERT_TRUE(s.first_callback_at && s.last_callback_at && s.session_started_at);
    EXPECT_LE(*s.session_started_at, *s.first_callback_at);

    t.begin_session(7);  // a new session starts from scratch
    const auto fresh = t.snapshot();
    EXPECT_EQ(fresh.level, 0.0f);
    EXPECT_FALSE(fresh.signal_detected);
    EXPECT_FALSE(fresh.first_callback_at);
}
