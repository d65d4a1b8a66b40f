/*
 * Cuts a recording into bounded groups of sample ranges and gathers their audio. resample_to_16k
 * yields the rate at which the 16 samples per millisecond in speech_ranges hold; speech_ranges
 * turns timed segments into ordered ranges without overlap, group_speech_ranges packs these into
 * groups, and collect_speech_samples copies a group out with its pauses shortened.
 * split_speech_group divides a group in two, going through split_audio_at_quiet_points when it is
 * a single range. Ranges are half-open indexes into the sample buffer, so the steps must all be
 * given the same one. Nothing is kept between calls.
 */
#include "transcribe/frontend/speech_segmentation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "logging/log.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger log{"quorvel_lib::transcribe::speech_segmentation"};

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The test comes before the sum, so nothing wraps: a limit near the maximum then simply behaves as
// a very large one in the comparisons below.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kU64Max / b ? kU64Max : a * b; }

// A double to an unsigned index: negative or NaN give 0, too large gives the maximum.
std::uint64_t to_u64_saturating(double v) {
    // Written as a negation so that NaN, for which each comparison is false, ends up here too.
    if (!(v > 0.0)) return 0;
    // The literal is 2^64, the first double that no longer fits; converting it or anything larger
    // would be undefined.
    if (v >= 18446744073709551616.0) return kU64Max;
    return static_cast<std::uint64_t>(v);
}

// Orders floats as IEEE-754 totalOrder does (NaN after +inf), so a NaN window never wins.
std::int32_t total_order_key(float f) {
    auto bits = std::bit_cast<std::int32_t>(f);
    return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// Sum of squares in sample order, in single precision: the cut positions depend on this rounding.
float window_energy(std::span<const float> samples, std::uint64_t from, std::uint64_t to) {
    float sum = 0.0f;
    for (std::uint64_t i = from; i < to; ++i) sum += samples[i] * samples[i];
    return sum;
}

// Counts the ranges alone, without the pauses between them.
std::uint64_t speech_of(const SpeechGroup & group) {
    std::uint64_t total = 0;
    for (const auto & r : group) total = sat_add(total, r.length());
    return total;
}

}  // namespace

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate) {
    if (samples.empty() || sample_rate == kTargetSampleRate) return {samples.begin(), samples.end()};
    const double ratio = static_cast<double>(kTargetSampleRate) / static_cast<double>(sample_rate);
    // Rounded up, so a fractional last sample is kept: 100 samples at 44.1 kHz make 36.3, hence
    // 37.
    const std::uint64_t length = to_u64_saturating(std::ceil(static_cast<double>(samples.size()) * ratio));
    const std::uint64_t n = samples.size();
    std::vector<float> out;
    out.reserve(length);
    for (std::uint64_t i = 0; i < length; ++i) {
        // Worked out afresh from i, so rounding does not add up over a long recording. At 8 kHz
        // the ratio is 2 and output 3 lies at 1.5, halfway between samples 1 and 2.
        const double position = static_cast<double>(i) / ratio;
        const std::uint64_t k = to_u64_saturating(std::floor(position));
        const float a = k < n ? samples[k] : 0.0f;
        // After the last sample its value is held rather than blended towards zero.
        const float b = k + 1 < n ? samples[k + 1] : a;
        const auto fraction = static_cast<float>(position - static_cast<double>(k));
        out.push_back((b - a) * fraction + a);
    }
    return out;
}

std::vector<SampleRange> speech_ranges(std::span<const float> samples, std::span<const VadSegment> segments,
                                       std::uint64_t hard_limit, std::uint64_t min_tail) {
    const std::uint64_t n = samples.size();
    std::vector<SampleRange> ranges;
    for (const auto & segment : segments) {
        std::uint64_t start = sat_mul(segment.start_ms, 16);
        const std::uint64_t end = std::min(sat_mul(segment.end_ms, 16), n);
        // Drops segments that are empty, reversed or wholly past the end of the buffer.
        if (start >= end) continue;
        // While no range has been kept, the start moves back by kPreRollSamples, stopping at 0.
        // Later segments are only pushed forward to the end of the previous range, so no sample is
        // taken twice.
        if (!ranges.empty())
            start = std::max(start, ranges.back().end);
        else
            start = start > kPreRollSamples ? start - kPreRollSamples : 0;
        // Checked again because a segment lying wholly inside the previous range has just lost all
        // its samples.
        if (start >= end) continue;
        // 0 means no limit; in the loop below it would leave piece where it is for ever.
        if (hard_limit == 0) {
            ranges.push_back({start, end});
            continue;
        }
        for (std::uint64_t piece = start;;) {
            // With a range of 0 to 1050, hard_limit 500 and min_tail 100, the pieces are 0-500 and
            // 500-1000, and the last 50 samples are dropped. The piece > start test spares a
            // segment that is short to begin with.
            if (piece > start && end - piece < min_tail) {
                log.debug("跳过硬切后的超短尾段: {} samples", end - piece);
                break;
            }
            const std::uint64_t next = sat_add(piece, hard_limit);
            ranges.push_back({piece, std::min(end, next)});
            // Leaves before a zero-length piece could follow when the range is an exact multiple
            // of the limit.
            if (next >= end) break;
            piece = next;
        }
    }
    return ranges;
}

std::vector<SpeechGroup> group_speech_ranges(std::span<const SampleRange> ranges, std::uint64_t target_samples,
                                             std::uint64_t hard_limit) {
    std::vector<SpeechGroup> groups;
    SpeechGroup current;
    // speech counts the ranges alone and is held against the target; span adds the shortened
    // pauses, as collect_speech_samples will copy them, and is held against the hard limit.
    std::uint64_t speech = 0, span = 0;
    for (const auto & range : ranges) {
        const std::uint64_t length = range.length();
        std::uint64_t gap = 0;
        if (!current.empty()) {
            const std::uint64_t last_end = current.back().end;
            gap = std::min(range.start > last_end ? range.start - last_end : 0, kMaxGapSamples);
            // With target 100, limit 150 and touching ranges of 60, 60 and 30, the third opens a
            // new group: 120 has reached the target, although 150 would still fit. Since the test
            // needs a non-empty group, a range longer than the limit is still accepted, in a group
            // of its own.
            if (speech >= target_samples || sat_add(sat_add(span, gap), length) > hard_limit) {
                groups.push_back(std::move(current));
                current.clear();
                // gap is cleared as well, because the first range of a group has no pause before
                // it.
                speech = span = gap = 0;
            }
        }
        current.push_back(range);
        speech = sat_add(speech, length);
        span = sat_add(span, sat_add(gap, length));
    }
    if (!current.empty()) groups.push_back(std::move(current));
    return groups;
}

std::vector<SampleRange> split_audio_at_quiet_points(std::span<const float> samples, std::uint64_t max_samples) {
    const std::uint64_t n = samples.size();
    // A limit of 0 means none. The result has at least one piece, even {0, 0} for an empty buffer,
    // so callers may use front().
    if (max_samples == 0 || n <= max_samples) return {{0, n}};
    // The search covers the last fifth of the allowed length: for 1000 samples, offsets 800 to
    // 1000. The 128-bit product keeps the multiplication by 4 from overflowing.
    const auto min_offset = static_cast<std::uint64_t>(static_cast<unsigned __int128>(max_samples) * 4 / 5);
    std::vector<SampleRange> pieces;
    std::uint64_t pos = 0;
    for (;;) {
        const std::uint64_t search_start = pos + min_offset;
        const std::uint64_t search_end = pos + max_samples;  // inside: n - pos > max_samples here
        // Rounded up, so a shorter window at the end of the search area counts too.
        const std::uint64_t windows = (search_end - search_start + kQuietWindowSamples - 1) / kQuietWindowSamples;
        std::uint64_t cut = search_end;
        if (windows == 1) {
            cut = search_start;
        } else if (windows > 1) {
            // The cut falls at the start of the quietest window, not in its middle.
            cut = search_start;
            std::int32_t best = total_order_key(
                window_energy(samples, search_start, std::min(search_start + kQuietWindowSamples, search_end)));
            for (std::uint64_t k = 1; k < windows; ++k) {
                const std::uint64_t from = search_start + kQuietWindowSamples * k;
                const std::int32_t e =
                    total_order_key(window_energy(samples, from, std::min(from + kQuietWindowSamples, search_end)));
                if (e < best) {  // ties keep the earlier window
                    best = e;
                    cut = from;
                }
            }
        }
        // With max_samples 1, min_offset is 0 and the cut would be pos itself; pos + 1 keeps the
        // piece non-empty and the loop moving.
        cut = std::max(cut, pos + 1);
        pieces.push_back({pos, cut});
        pos = cut;
        // Going on only while more than max_samples remain is what keeps search_end inside the
        // buffer in the next round.
        if (n - pos <= max_samples) break;
    }
    if (pos < n) pieces.push_back({pos, n});
    return pieces;
}

std::optional<std::pair<SpeechGroup, SpeechGroup>> split_speech_group(std::span<const float> samples,
                                                                      const SpeechGroup & group) {
    if (group.empty()) return std::nullopt;
    const std::uint64_t total = speech_of(group);
    if (total <= kMinSplitSamples) return std::nullopt;

    if (group.size() == 1) {
        const auto [s, e] = group.front();
        if (e > samples.size()) return std::nullopt;  // not a range of this buffer
        // Half the length as the limit puts the first cut 40 to 50 percent into the range: for
        // 1000 samples, between 400 and 500. Later cuts are ignored, and the offset counts from s,
        // which is added back below.
        const auto pieces = split_audio_at_quiet_points(samples.subspan(s, e - s), (e - s) / 2);
        const std::uint64_t cut = s + pieces.front().end;
        // Both halves must hold samples. A one-sample range has half 0, which means no limit, so
        // its first piece would be the whole range.
        if (!(s < cut && cut < e)) return std::nullopt;
        return std::pair{SpeechGroup{{s, cut}}, SpeechGroup{{cut, e}}};
    }

    // Several ranges are divided between two of them, never inside one, at the boundary nearest to
    // half the speech. Lengths 30, 50 and 40 have half 60; the prefixes 30 and 80 are 30 and 20
    // away, so the split comes after the second.
    const std::uint64_t half = total / 2;
    std::size_t best_index = 1;
    std::uint64_t best_distance = kU64Max;
    std::uint64_t prefix = 0;
    for (std::size_t i = 1; i < group.size(); ++i) {
        prefix += group[i - 1].length();
        const std::uint64_t distance = prefix > half ? prefix - half : half - prefix;
        // Strictly less, so of two equally near boundaries the earlier one wins.
        if (distance < best_distance) {
            best_distance = distance;
            best_index = i;
        }
    }
    const auto middle = group.begin() + static_cast<std::ptrdiff_t>(best_index);
    return std::pair{SpeechGroup(group.begin(), middle), SpeechGroup(middle, group.end())};
}

std::vector<float> collect_speech_samples(std::span<const float> samples, const SpeechGroup & group) {
    std::vector<float> out;
    if (group.empty()) return out;
    const std::uint64_t n = samples.size();
    // Both ends are clamped to the buffer, so a range reaching past it is shortened and one wholly
    // outside adds nothing.
    auto append = [&](std::uint64_t from, std::uint64_t to) {
        from = std::min(from, n);
        to = std::min(to, n);
        if (from < to) out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(from),
                                  samples.begin() + static_cast<std::ptrdiff_t>(to));
    };
    std::uint64_t total = 0;
    for (const auto & r : group) total += r.length() + kMaxGapSamples;
    // Ordered ranges never copy a sample twice, so n bounds the size; this merely spares
    // reallocations.
    out.reserve(std::min(total, n));
    append(group.front().start, group.front().end);
    for (std::size_t i = 1; i < group.size(); ++i) {
        const std::uint64_t previous_end = group[i - 1].end;
        const std::uint64_t gap = group[i].start > previous_end ? group[i].start - previous_end : 0;
        // The pause is real audio, the first samples after the previous range, up to
        // kMaxGapSamples; the rest of the gap is left out. Touching or overlapping ranges add no
        // pause.
        append(previous_end, previous_end + std::min(gap, kMaxGapSamples));
        append(group[i].start, group[i].end);
    }
    return out;
}

}  // namespace quorvel::transcribe
