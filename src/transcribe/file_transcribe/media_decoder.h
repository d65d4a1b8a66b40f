#pragma once
// Decodes the first audio stream of a media file to 16 kHz mono 32-bit floats with FFmpeg's
// libraries, streaming: packets are read, decoded and resampled one at a time, so memory beyond
// the output samples does not grow with the file.
//
// The file is read only through its checked descriptor: the demuxers are limited to the formats we
// accept and no demuxer may open another file or URL (playlists, concatenation lists, references).
// Blocking; run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "transcribe/file_transcribe/media_file.h"

namespace quorvel::transcribe {

// Ten hours of 16 kHz samples (2.3 GB) at most, and never more than half the memory available when
// decoding starts.
inline constexpr std::uint64_t kMaxDecodedSamples = 10ull * 3600 * 16000;

struct DecodeFailure {
    enum class Kind {
        Unreadable,     // not a media file we can demux, or its audio cannot be decoded
        NoAudioStream,  // a media file without any audio stream (a silent video)
        ResourceLimit,  // the samples would exceed the memory budget
        Cancelled,
    };
    Kind kind = Kind::Unreadable;
    std::string details;
};

struct DecodeOptions {
    // The most samples kept; 0: the default budget (kMaxDecodedSamples limited by free memory).
    std::uint64_t max_samples = 0;
    // Polled between packets.
    std::function<bool()> cancelled = {};
    // Share of the file read so far, 0 to 1, at most once per percent.
    std::function<void(double)> progress = {};
};

std::expected<std::vector<float>, DecodeFailure> decode_media_to_16k_mono(const MediaFile & file,
                                                                        const DecodeOptions & options = {});

// The default sample budget on this machine now.
std::uint64_t default_sample_budget();

}  // namespace quorvel::transcribe
