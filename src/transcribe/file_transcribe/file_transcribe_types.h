#pragma once
// What a file transcription answers and reports while it runs.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_names.h"

namespace quorvel::transcribe {

// A time-stamped piece of the transcript, times in milliseconds from the start of the file.
struct TranscribeSegment {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string text;
    nlohmann::ordered_json to_json() const;  // {startMs, endMs, text}
    bool operator==(const TranscribeSegment &) const = default;
};

struct TranscribeFileResult {
    std::vector<TranscribeSegment> segments;  // in time order
    std::string full_text;
    nlohmann::ordered_json to_json() const;  // {segments, fullText}
};

// "transcribe_progress", sent to every window by every file transcription.
struct TranscribeProgress {
    static constexpr const char * kName = events::names::kTranscribeProgress;
    std::uint32_t current_segment = 0;  // segments recognised so far
    std::uint32_t total_segments = 0;   // 0 until the speech has been found
    std::uint32_t percent = 0;          // 0 to 100, never falling within one transcription
    std::string current_text;           // always empty: the text arrives with the result
    std::string stage;                  // what is happening, for people
    nlohmann::ordered_json to_json() const;  // {currentSegment, totalSegments, percent, currentText, stage}
};

}  // namespace quorvel::transcribe
