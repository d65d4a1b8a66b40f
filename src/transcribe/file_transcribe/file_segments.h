#pragma once
// How a decoded file is cut into the segments that are recognised one by one and time-stamped:
// neighbouring speech ranges join while the pause between them is short and the segment is still
// short; speech longer than a recogniser call may take is cut at its quietest points.
//
// Pure functions over the 16 kHz buffer (16 samples per millisecond).
#include <cstdint>
#include <span>
#include <vector>

#include "transcribe/frontend/speech_segmentation.h"

namespace quorvel::transcribe {

struct FileSegmentLimits {
    std::uint64_t max_pause = 16000;    // 1 s: a longer pause starts a new segment
    std::uint64_t target = 160000;      // 10 s: a segment this long takes no further range
    std::uint64_t hard_limit = 320000;  // 20 s: no segment spans more
};

// `ranges` ascending and non-overlapping (as speech_ranges makes them); `max_piece` the most
// samples one recogniser call takes (0: no maximum besides the hard limit). The spans come back in
// time order, contiguous within a cut range, none longer than the smaller limit.
std::vector<SampleRange> plan_file_segments(std::span<const float> audio, std::span<const SampleRange> ranges,
                                            std::uint64_t max_piece, const FileSegmentLimits & limits = {});

// Samples to whole milliseconds.
inline std::uint64_t samples_to_ms(std::uint64_t samples) { return samples / 16; }

}  // namespace quorvel::transcribe
