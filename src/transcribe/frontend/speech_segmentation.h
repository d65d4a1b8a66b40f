#pragma once
// How one recording becomes the pieces a recogniser is given: resampling to 16 kHz, speech
// segments to sample ranges, ranges to groups, a group split in two for a retry, a long buffer cut
// at its quietest points, and a group's samples gathered into one buffer.
//
// Pure functions over 16 kHz mono buffers (16 samples per millisecond); file transcription cuts
// with the same functions, so their positions are part of the behaviour, sample for sample.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "transcribe/frontend/vad_post_processor.h"

namespace quorvel::transcribe {

inline constexpr std::uint32_t kTargetSampleRate = 16000;
// Before the first range, and the most of any pause that is counted or kept between ranges.
inline constexpr std::uint64_t kPreRollSamples = 3200;
inline constexpr std::uint64_t kMaxGapSamples = 3200;
inline constexpr std::uint64_t kQuietWindowSamples = 1600;
// A group with at most this much speech is never split.
inline constexpr std::uint64_t kMinSplitSamples = 16000;

// [start, end) in samples; start < end for every range made here.
struct SampleRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t length() const { return end - start; }
    bool operator==(const SampleRange &) const = default;
};

// Ascending, non-overlapping ranges recognised as one unit.
using SpeechGroup = std::vector<SampleRange>;

// Linear interpolation without filtering; empty input or 16 kHz input comes back as a copy.
// `sample_rate` must not be 0.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate);

// Segments (milliseconds) to ranges clipped to the buffer: the first range made gets 200 ms of
// pre-roll, later ones start no earlier than the previous range's end. With a non-zero
// `hard_limit` a span is cut into pieces of at most that many samples, and a remainder shorter
// than `min_tail` after a cut is dropped (the first piece never is).
std::vector<SampleRange> speech_ranges(std::span<const float> samples, std::span<const VadSegment> segments,
                                       std::uint64_t hard_limit, std::uint64_t min_tail);

// Consecutive ranges into groups: a group closes once its speech reaches `target_samples`, or when
// the next range would take its span (speech plus pauses of at most 200 ms each) past
// `hard_limit`.
std::vector<SpeechGroup> group_speech_ranges(std::span<const SampleRange> ranges, std::uint64_t target_samples,
                                             std::uint64_t hard_limit);

// Two halves of a group with more than one second of speech: a single range is cut at its quietest
// 100 ms window between 40 % and 50 % of its length, several ranges are divided between ranges
// where the speech is closest to half. None when the group is too short or cannot be cut.
std::optional<std::pair<SpeechGroup, SpeechGroup>> split_speech_group(std::span<const float> samples,
                                                                      const SpeechGroup & group);

// Contiguous ranges covering `samples` (relative to it), none longer than `max_samples`: each cut
// lies at the start of the quietest 100 ms window found from 4/5 of the piece's maximum length on.
// `max_samples` 0 or a short buffer give the single range.
std::vector<SampleRange> split_audio_at_quiet_points(std::span<const float> samples, std::uint64_t max_samples);

// The group's samples in order; a pause between two ranges keeps at most its first 200 ms.
std::vector<float> collect_speech_samples(std::span<const float> samples, const SpeechGroup & group);

}  // namespace quorvel::transcribe
