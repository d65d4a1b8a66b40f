/*
 * Plans a file's segments in two passes: the first joins neighbouring speech ranges, the second
 * cuts what is longer than one recogniser call takes.
 */
#include "transcribe/file_transcribe/file_segments.h"

#include <algorithm>

namespace quorvel::transcribe {

std::vector<SampleRange> plan_file_segments(std::span<const float> audio, std::span<const SampleRange> ranges,
                                            std::uint64_t max_piece, const FileSegmentLimits & limits) {
    const std::uint64_t piece_limit = max_piece == 0 ? limits.hard_limit : std::min(max_piece, limits.hard_limit);
    std::vector<SampleRange> spans;
    for (const auto & r : ranges) {
        const std::uint64_t end = std::min<std::uint64_t>(r.end, audio.size());
        // Clipped to the previous span's end, so no sample is planned twice even if ranges
        // overlap.
        const std::uint64_t start = spans.empty() ? r.start : std::max(r.start, spans.back().end);
        if (start >= end) continue;
        if (!spans.empty()) {
            auto & current = spans.back();
            // With the defaults, 0-48000 and 56000-120000 join: the pause is 8000, the current
            // length 48000 and the whole 120000.
            if (start - current.end <= limits.max_pause && current.length() < limits.target &&
                end - current.start <= limits.hard_limit) {
                current.end = end;
                continue;
            }
        }
        spans.push_back({start, end});
    }

    std::vector<SampleRange> out;
    for (const auto & s : spans) {
        if (s.length() <= piece_limit) {
            out.push_back(s);
            continue;
        }
        // Cut points are relative to the subspan, so s.start is added back.
        for (const auto & p : split_audio_at_quiet_points(audio.subspan(s.start, s.length()), piece_limit))
            out.push_back({s.start + p.start, s.start + p.end});
    }
    return out;
}

}  // namespace quorvel::transcribe
