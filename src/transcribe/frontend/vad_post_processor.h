#pragma once
// Turns per-frame speech/silence decisions into speech segments: a 200 ms voting window, a 400 ms
// look-back at the start, a 100 ms look-ahead at the end, an end after 700 ms of silence and a
// forced cut of segments that reach 50 s. Also the per-frame classifier in front of it (decibel
// gate, speech/noise score comparison, signal-to-noise gate with a running noise level).
// Pure state, no I/O: one instance per detection.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::transcribe {

struct VadSegment {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    bool operator==(const VadSegment &) const = default;
};

struct VadTiming {
    std::uint32_t frame_ms = 10;
    std::uint32_t window_size_ms = 200;
    std::uint32_t sil_to_speech_ms = 150;
    std::uint32_t speech_to_sil_ms = 150;
    std::uint32_t max_end_silence_ms = 700;
    std::uint32_t max_segment_ms = 50000;
    std::uint32_t lookback_ms = 200;
    std::uint32_t lookahead_ms = 100;
};

class VadPostProcessor {
public:
    enum class State { Waiting, InSpeech };

    explicit VadPostProcessor(const VadTiming & timing = {});

    // One frame's decision; `frame` is its index from the start of the buffer, `is_final` marks the
    // very last frame of the input.
    void detect_one_frame(bool is_silence, std::size_t frame, bool is_final);
    // Closes the open segment at `end_frame` (when it would not be empty). Does not reset.
    void on_voice_end(std::size_t end_frame);

    State state() const { return state_; }
    std::int64_t start_frame() const { return start_frame_; }
    bool pre_window_silent() const { return pre_window_silent_; }
    std::size_t silence_run() const { return silence_run_; }
    const std::vector<VadSegment> & segments() const { return segments_; }

private:
    void reset();

    VadTiming timing_;
    std::vector<std::uint8_t> win_state_;
    std::size_t win_size_frames_;
    std::size_t sil_to_speech_frames_;
    std::size_t speech_to_sil_frames_;
    std::size_t silence_limit_frames_;  // (max_end_silence - speech_to_sil) / frame
    std::size_t lookback_frames_;       // window + look-back
    std::size_t lookahead_frames_;
    std::size_t win_sum_ = 0;
    std::size_t cur_win_pos_ = 0;
    bool pre_window_silent_ = true;
    State state_ = State::Waiting;
    std::int64_t start_frame_ = -1;
    std::size_t silence_run_ = 0;
    std::vector<VadSegment> segments_;
};

struct VadGateParams {
    std::vector<std::size_t> sil_pdf_ids{0};
    float speech_noise_thres = 0.6f;
    float speech_2_noise_ratio = 1.0f;
    float decibel_thres = -100.0f;
    float snr_thres = -100.0f;
    std::uint64_t noise_average_frames = 100;
};

// The per-frame decision of one detection, with its running noise level and counters.
class VadFrameClassifier {
public:
    explicit VadFrameClassifier(const VadGateParams & params) : p_(params) {}

    // `level` is the frame's decibel level, `scores` the model's per-class scores of the frame;
    // every entry of sil_pdf_ids must index into `scores` (checked by the caller).
    bool is_silence(float level, std::span<const float> scores);

    float noise_level() const { return noise_level_; }
    std::size_t speech_frames() const { return speech_frames_; }
    std::size_t low_level_frames() const { return low_level_frames_; }

private:
    VadGateParams p_;
    float noise_level_ = -100.0f;
    std::size_t speech_frames_ = 0;
    std::size_t low_level_frames_ = 0;
};

}  // namespace quorvel::transcribe
