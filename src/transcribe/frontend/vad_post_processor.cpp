/*
 * Splits audio into speech segments one frame at a time. VadFrameClassifier judges a frame from
 * its decibel level and model scores, and that verdict drives VadPostProcessor, which votes over a
 * ring of recent frames before it opens or closes a segment. Both carry state from frame to frame,
 * so frames must arrive in order, and a segment is stored only when it closes.
 */
#include "transcribe/frontend/vad_post_processor.h"

#include <cmath>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger & vad_post_processor_log() {
    static const logging::Logger l{"quorvel_lib::transcribe::vad_engine"};
    return l;
}

}  // namespace

VadPostProcessor::VadPostProcessor(const VadTiming & t)
    : timing_(t),
      win_size_frames_(t.window_size_ms / t.frame_ms),
      sil_to_speech_frames_(t.sil_to_speech_ms / t.frame_ms),
      speech_to_sil_frames_(t.speech_to_sil_ms / t.frame_ms),
      silence_limit_frames_((t.max_end_silence_ms - t.speech_to_sil_ms) / t.frame_ms),
      lookback_frames_(t.window_size_ms / t.frame_ms + t.lookback_ms / t.frame_ms),
      lookahead_frames_(t.lookahead_ms / t.frame_ms) {
    // A window of zero frames is raised to one, because detect_one_frame writes into the ring and
    // takes its position modulo this size.
    win_state_.assign(win_size_frames_ == 0 ? 1 : win_size_frames_, 0);
    win_size_frames_ = win_state_.size();
}

void VadPostProcessor::reset() {
    std::fill(win_state_.begin(), win_state_.end(), 0);
    win_sum_ = 0;
    cur_win_pos_ = 0;
    pre_window_silent_ = true;
    silence_run_ = 0;
    start_frame_ = -1;
    state_ = State::Waiting;
}

void VadPostProcessor::on_voice_end(std::size_t end_frame) {
    if (start_frame_ < 0) return;
    const std::uint64_t end_ms = static_cast<std::uint64_t>(end_frame) * timing_.frame_ms;
    const std::uint64_t start_ms = static_cast<std::uint64_t>(start_frame_) * timing_.frame_ms;
    if (end_ms <= start_ms) return;
    segments_.push_back({start_ms, end_ms});
    vad_post_processor_log().write(logging::Level::Trace, fmt::format("VAD: 语音段结束于 {}ms (帧 {})，时长 {}ms", end_ms, end_frame,
                                                   end_ms - start_ms));
}

void VadPostProcessor::detect_one_frame(bool is_silence, std::size_t t, bool is_final) {
    const std::uint8_t v = is_silence ? 0 : 1;
    // Swapping the oldest vote for the new one keeps the sum equal to the speech frames in the
    // ring without a recount.
    win_sum_ = win_sum_ - win_state_[cur_win_pos_] + v;
    win_state_[cur_win_pos_] = v;
    cur_win_pos_ = (cur_win_pos_ + 1) % win_size_frames_;

    if (pre_window_silent_) {
        if (win_sum_ >= sil_to_speech_frames_) {
            pre_window_silent_ = false;
            silence_run_ = 0;
            // Speech that returns before the silence limit finds the state still InSpeech and
            // continues the same segment with its old start.
            if (state_ == State::Waiting) {
                // With the defaults the look-back is 20 + 20 = 40 frames: speech beginning at
                // frame 40 reaches 15 votes at t = 54, so the segment starts at 14. A smaller t
                // than 40 gives 0.
                start_frame_ = t < lookback_frames_ ? 0 : static_cast<std::int64_t>(t - lookback_frames_);
                vad_post_processor_log().write(logging::Level::Trace, fmt::format("VAD: 语音段开始于 {}ms (帧 {})",
                                                               start_frame_ * timing_.frame_ms, start_frame_));
                state_ = State::InSpeech;
            }
            return;
        }
        ++silence_run_;
        if (state_ != State::InSpeech) return;
        // The default limit is (700 - 150) / 10 = 55 frames, counted from the frame after the
        // window turned silent.
        if (silence_run_ >= silence_limit_frames_) {
            on_voice_end(t <= lookahead_frames_ ? t : t - lookahead_frames_);
            reset();
        } else if (is_final) {
            on_voice_end(t);
            reset();
        }
        return;
    }

    if (win_sum_ <= speech_to_sil_frames_) {
        pre_window_silent_ = true;
        silence_run_ = 0;
        return;
    }
    silence_run_ = 0;
    if (state_ != State::InSpeech) return;
    // Unsigned 32-bit product, as the original arithmetic.
    const std::uint32_t length_ms =
        static_cast<std::uint32_t>(static_cast<std::int64_t>(t) - start_frame_) * timing_.frame_ms;
    if (length_ms >= timing_.max_segment_ms) {
        vad_post_processor_log().info("VAD: 语音段时长超过 {}ms 兜底限制，强制切割", timing_.max_segment_ms);
        on_voice_end(t);
        reset();
    } else if (is_final) {
        on_voice_end(t);
        reset();
    }
}

bool VadFrameClassifier::is_silence(float level, std::span<const float> scores) {
    if (p_.decibel_thres > level) {
        ++low_level_frames_;
        return true;
    }
    float sum = 0.0f;
    for (auto id : p_.sil_pdf_ids)
        if (id < scores.size()) sum += scores[id];  // the detector refuses such ids before they get here
    // The tiny constant keeps the logarithm finite at zero. With ratio 1 and threshold 0.6, a sum
    // of 0.1 compares 0.9 with 0.7 and passes, while 0.3 compares 0.7 with 0.9 and counts as
    // noise.
    const float noise = std::exp(std::log(sum + 1e-10f) * p_.speech_2_noise_ratio);
    const float speech = std::exp(std::log(1.0f - sum + 1e-10f));
    if (speech >= noise + p_.speech_noise_thres) {
        if (level - noise_level_ >= p_.snr_thres && level >= p_.decibel_thres) {
            ++speech_frames_;
            return false;
        }
        return true;
    }
    if (noise_level_ < -99.9f)
        noise_level_ = level;
    else {
        // Running average: with n = 100, a level of -40 moves a noise level of -60 to -59.8.
        const auto n = static_cast<float>(p_.noise_average_frames);
        noise_level_ = (level + noise_level_ * (n - 1.0f)) / n;
    }
    return true;
}

}  // namespace quorvel::transcribe
