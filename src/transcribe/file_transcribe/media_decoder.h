#pragma once
// Decodes the first audio stream of a media file to 16 kHz mono 32-bit floats with FFmpeg's
// libraries, streaming: packets are read, decoded and resampled one at a time into a buffer that
// never copies itself, so memory beyond the output samples does not grow with the file.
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
#include "transcribe/file_transcribe/sample_buffer.h"

namespace quorvel::transcribe {

// A file transcription may hold at its peak half the memory available when it starts, and its
// samples at most ten hours (2.3 GB). The peak is the samples plus what the later stages take
// beside them, which is bounded: speech is found chunk by chunk and recognised a segment at a
// time.
inline constexpr std::uint64_t kMaxDecodedSamples = 10ull * 3600 * 16000;
// A file that states its length gets room for twice that plus a minute; one that holds more fails
// as one past the budget does.
inline constexpr std::uint64_t kLengthSlackSamples = 60ull * 16000;
// Beside the samples: the decoder (~30 MB), the detector with one chunk's features and its run
// (~100 MB, most of it the inference runtime's arena), the speech ranges and segments (a few MB
// for ten hours), one segment's copy for the recogniser. bench/file_transcribe measures it.
inline constexpr std::uint64_t kJobWorkingBytes = 192ull << 20;

// Half of MemAvailable now (0 when it cannot be read).
std::uint64_t default_memory_budget();
// The most samples a job may decode within `budget_bytes` of peak memory (ten hours at most; a
// budget of 0 is taken as unknown and gives the ten hours).
std::uint64_t sample_budget(std::uint64_t budget_bytes);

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
    // The most samples kept; 0: sample_budget(default_memory_budget()).
    std::uint64_t max_samples = 0;
    // Polled between packets.
    std::function<bool()> cancelled = {};
    // Share of the file read so far, 0 to 1, at most once per percent.
    std::function<void(double)> progress = {};
};

std::expected<SampleBuffer, DecodeFailure> decode_media_to_16k_mono(const MediaFile & file, const DecodeOptions & options = {});

}  // namespace quorvel::transcribe
