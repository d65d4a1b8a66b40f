#pragma once
// Owned copies of one run's result: no pointer into the library survives.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harkwell_cpp::result {

struct Segment {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t word_begin = 0;
    int32_t n_words = 0;
    int32_t token_begin = 0;
    int32_t n_tokens = 0;
    std::string text;
    int32_t speaker = 0;  // from 1; 0 = no attribution
};

struct Word {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment_index = 0;
    int32_t token_begin = 0;
    int32_t n_tokens = 0;
    std::string text;
};

struct Token {
    int32_t id = 0;
    float confidence = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment_index = 0;
    int32_t word_index = -1;
    std::string text;
};

struct SpeakerSegment {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;
    float score = 0.0f;  // NaN when the model gives none
};

struct Transcript {
    std::string full_text;
    std::string raw_text;
    std::vector<Segment> segments;
    std::vector<SpeakerSegment> speaker_segments;
    std::vector<Word> words;
    std::vector<Token> tokens;
    std::optional<std::string> detected_language;  // absent when the library reports none
    int32_t timestamps = 0;                         // 0..4
    float load_ms = 0.0f;
    float frontend_ms = 0.0f;
    float encode_ms = 0.0f;
    float decode_ms = 0.0f;
};

}  // namespace harkwell_cpp::result
