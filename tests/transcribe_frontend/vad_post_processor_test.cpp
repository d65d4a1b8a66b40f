#include "transcribe/frontend/vad_post_processor.h"

#include <gtest/gtest.h>

#include "segment_printer.h"

namespace quorvel::transcribe {
namespace {

// A run of frames with one decision.
struct Stretch {
    bool speech;
    std::size_t frames;
};

// Feeds the runs frame by frame (the last frame marked final) and, as the detector does after its
// last chunk, closes a segment still open at T.
struct Fed {
    std::vector<VadSegment> segments;
    std::vector<std::size_t> turned_speech;  // frames where the window turned to speech
    std::vector<std::size_t> turned_silent;  // frames where it turned silent
};
Fed feed(const std::vector<Stretch> & runs) {
    VadPostProcessor p;
    Fed fed;
    std::size_t total = 0;
    for (const auto & r : runs) total += r.frames;
    std::size_t t = 0;
    for (const auto & r : runs)
        for (std::size_t i = 0; i < r.frames; ++i, ++t) {
            const bool was_silent = p.pre_window_silent();
            p.detect_one_frame(!r.speech, t, t + 1 == total);
            if (was_silent && !p.pre_window_silent()) fed.turned_speech.push_back(t);
            if (!was_silent && p.pre_window_silent()) fed.turned_silent.push_back(t);
        }
    if (p.state() == VadPostProcessor::State::InSpeech && p.start_frame() >= 0) p.on_voice_end(total);
    fed.segments = p.segments();
    return fed;
}

TEST(VadPostProcessor, SegmentExamples) {
    using S = std::vector<VadSegment>;
    using F = std::vector<std::size_t>;
    const struct {
        const char * what;
        std::vector<Stretch> runs;
        F turned_speech;
        F turned_silent;
        S segments;
    } cases[] = {
        // 40-frame look-back from frame 114; 55 silent-window frames after the turn at 504 end it at
        // 559 - 10 = frame 549.
        {"speech after silence", {{false, 100}, {true, 400}, {false, 200}}, {114}, {504}, {{740, 5490}}},
        {"speech from frame 0 (look-back clamped)", {{true, 500}, {false, 200}}, {14}, {504}, {{0, 5490}}},
        // The window stays speech to the end: the last frame closes the segment at (T - 1) * 10.
        {"speech to the last frame", {{false, 100}, {true, 100}}, {114}, {}, {{740, 1990}}},
        // Still silent-window but fewer than 55 frames: the last frame closes it at T - 1.
        {"short silence at the end", {{true, 300}, {false, 30}}, {14}, {304}, {{0, 3290}}},
        // The window turns silent on the very last frame: the state machine leaves the segment
        // open and the caller closes it at T.
        {"window turns silent on the last frame", {{true, 300}, {false, 5}}, {14}, {304}, {{0, 3050}}},
        // 50 s cap: cut at frame 5000, next start 25 frames before it.
        {"continuous speech is cut at 50 s", {{true, 7000}}, {14, 5015}, {}, {{0, 50000}, {49750, 69990}}},
        {"no speech", {{false, 300}}, {}, {}, {}},
        // 14 speech frames never reach the 15 votes the window needs.
        {"too short to count", {{false, 50}, {true, 14}, {false, 100}}, {}, {}, {}},
        // A 0.3 s pause keeps one segment; at 0.5 s the silence run reaches 55 frames before the
        // returning speech fills the window, so the segment ends and a new one starts.
        {"short pause bridged", {{true, 200}, {false, 30}, {true, 200}, {false, 100}}, {14, 244}, {204}, {{0, 4790}}},
        {"longer pause splits", {{true, 200}, {false, 50}, {true, 200}, {false, 100}}, {14, 274}, {204},
         {{0, 2490}, {2340, 4990}}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const auto fed = feed(c.runs);
        EXPECT_EQ(fed.turned_speech, c.turned_speech);
        if (!c.turned_silent.empty()) {
            ASSERT_FALSE(fed.turned_silent.empty());
            EXPECT_EQ(fed.turned_silent.front(), c.turned_silent.front());
        }
        EXPECT_EQ(fed.segments, c.segments);
    }
}

TEST(VadPostProcessor, OnVoiceEndIgnoresEmptyOrUnstartedSegments) {
    VadPostProcessor p;
    p.on_voice_end(50);  // nothing started
    for (std::size_t t = 0; t < 20; ++t) p.detect_one_frame(false, t, false);
    ASSERT_EQ(p.state(), VadPostProcessor::State::InSpeech);
    ASSERT_EQ(p.start_frame(), 0);
    p.on_voice_end(0);  // not after the start
    EXPECT_TRUE(p.segments().empty());
    p.on_voice_end(20);
    EXPECT_EQ(p.segments(), (std::vector<VadSegment>{{0, 200}}));
    EXPECT_EQ(p.state(), VadPostProcessor::State::InSpeech);  // closing does not reset
}

TEST(VadFrameClassifier, Gates) {
    std::vector<float> scores(4, 0.0f);
    const auto with_sil = [&](float p) {
        scores = {p, (1 - p) / 3, (1 - p) / 3, (1 - p) / 3};
        return std::span<const float>(scores);
    };
    {
        VadFrameClassifier c(VadGateParams{});
        EXPECT_TRUE(c.is_silence(-150.0f, with_sil(0.0f)));  // below the decibel gate
        EXPECT_EQ(c.low_level_frames(), 1u);
        EXPECT_FALSE(c.is_silence(-30.0f, with_sil(0.1f)));  // 0.9 >= 0.1 + 0.6
        EXPECT_EQ(c.speech_frames(), 1u);
        EXPECT_TRUE(c.is_silence(-30.0f, with_sil(0.3f)));   // 0.7 < 0.9: noise, level becomes the noise level
        EXPECT_FLOAT_EQ(c.noise_level(), -30.0f);
        EXPECT_TRUE(c.is_silence(-40.0f, with_sil(0.5f)));   // then a running average over 100 frames
        EXPECT_FLOAT_EQ(c.noise_level(), (-40.0f + -30.0f * 99.0f) / 100.0f);
    }
    {
        VadGateParams p;
        p.sil_pdf_ids = {0, 3};  // silence is the sum of the listed classes
        VadFrameClassifier c(p);
        scores = {0.1f, 0.6f, 0.15f, 0.15f};
        EXPECT_TRUE(c.is_silence(-30.0f, scores));  // 0.75 < 0.25 + 0.6
        scores = {0.05f, 0.85f, 0.05f, 0.05f};
        EXPECT_FALSE(c.is_silence(-30.0f, scores));
    }
    {
        VadGateParams p;
        p.snr_thres = 10.0f;
        VadFrameClassifier c(p);
        EXPECT_TRUE(c.is_silence(-50.0f, with_sil(0.5f)));  // noise level -50
        EXPECT_TRUE(c.is_silence(-45.0f, with_sil(0.0f)));  // speech-like but only 5 dB above the noise
        EXPECT_FALSE(c.is_silence(-35.0f, with_sil(0.0f)));
    }
}

}  // namespace
}  // namespace quorvel::transcribe
