#pragma once
// What happens to one row of Whisper logits on the host, and how generated ids become text and timed
// segments. Pure functions of their arguments; the only state is the random engine handed in.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/tokenizer.h"

namespace harkwell::whisper {

// Ids up to this one are text (unless they are timestamps); a constant of the vocabulary layout, not eot - 1.
inline constexpr int32_t k_last_text_token = 50256;

inline bool is_timestamp(int32_t id, int32_t timestamp_begin, int64_t vocab_size) {
    return id >= timestamp_begin && id < vocab_size;
}
inline bool is_text_token(int32_t id, int32_t timestamp_begin, int64_t vocab_size) {
    return id >= 0 && id <= k_last_text_token && !is_timestamp(id, timestamp_begin, vocab_size);
}

struct WhisperSegmentResult {
    std::vector<SegmentEntry> segments;                 // text, t0_ms and t1_ms set; the rest 0
    std::vector<std::vector<int32_t>> segment_tokens;   // every accepted slice, also those with empty text
    int32_t seek_advance = 0;                           // mel frames the window consumed
};

// Edits the row in place: the timestamp pairing, monotonicity, first-token and probability rules. Nothing
// happens when timestamps are not wanted. `generated` holds this attempt's tokens, the prompt excluded.
void apply_whisper_timestamp_rules(float * logits, const std::vector<int32_t> & generated, bool want_ts,
                                   int32_t no_timestamps_token_id, int32_t timestamp_begin, int64_t vocab_size,
                                   int32_t eot, int32_t max_initial_index);

// The first maximum (ties keep the lower id) and its log-probability under the row's softmax.
int32_t sample_argmax_and_logprob(const float * logits, int64_t n, float * logprob);
// A draw from softmax(logits / T) with two 32-bit outputs of the engine; T <= 0 is the first maximum.
int32_t sample_from_logits(const float * logits, int64_t n, float temperature, std::mt19937 & rng,
                           std::vector<double> * scratch);
// log softmax(a x)[token] with a = T (1 when T <= 0), as the fallback average counts it.
float logprob_of_token_hf(const float * logits, int64_t n, int32_t token, float temperature);
// Bytes of the ids (each in floor(log2 V / 8) + 1 little-endian bytes) over their zlib-compressed size.
float compute_compression_ratio_hf(const std::vector<int32_t> & tokens, int64_t vocab_size);

// The timed segments of one window's tokens and how far the window moves.
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t> & tokens, const Tokenizer & tok,
                                              int64_t offset_ms, int32_t window_frames, bool want_ts,
                                              int32_t timestamp_begin, int64_t vocab_size);
// Text with "<|x.xx|>" markers in place of timestamp ids.
std::string whisper_decode_raw(const Tokenizer & tok, const std::vector<int32_t> & tokens, int32_t timestamp_begin);

// How one position's row is prepared and sampled (both runs use exactly this).
struct TokenRules {
    const std::vector<int32_t> * suppress = nullptr;
    const std::vector<int32_t> * begin_suppress = nullptr;
    bool want_ts = false;
    int32_t no_timestamps = -1;
    int32_t timestamp_begin = 0;
    int64_t vocab_size = 0;
    int32_t eot = 0;
    int32_t max_initial_index = -1;
};

struct Sampled {
    int32_t token = 0;
    float logprob = 0.0f;
};

// Host time of the four stages (suppression, timestamp rules, sampling, log-probability), microseconds.
struct SampleTimes {
    int64_t us[4] = {0, 0, 0, 0};
};

// Suppression lists (the begin list only for an attempt's first token), timestamp rules, then greedy or
// temperature sampling. The row is edited in place.
Sampled prepare_and_sample(float * row, const TokenRules & rules, const std::vector<int32_t> & generated,
                           bool first_token, float temperature, std::mt19937 & rng, std::vector<double> & scratch,
                           SampleTimes * times);

}  // namespace harkwell::whisper
