#pragma once
// One window of the single-utterance run: the decoder cache, the cross-attention cache, and the attempts of
// the temperature schedule with their fallback decisions.
#include <cstdint>
#include <random>
#include <vector>

#include "models/whisper/run_common.h"

namespace harkwell::whisper {

// The earlier context a run carries from window to window.
struct RunPrompt {
    int32_t prev_sot = -1;
    int32_t cap = 0;  // ids of history a window may carry
    int64_t vocab_size = 0;
    int32_t condition = HARKWELL_WHISPER_PROMPT_FIRST_SEGMENT;
    std::vector<int32_t> user_prompt;
    std::vector<std::vector<int32_t>> history;  // one entry per accepted slice of earlier windows
    bool conditioning = false;
};

// The attempt a window keeps.
struct WindowResult {
    std::vector<int32_t> all_tokens;
    std::vector<int32_t> text_tokens;
    float temperature = 0.0f;
    float compression_ratio = 0.0f;
    float avg_logprob = 0.0f;
    float no_speech_prob = 0.0f;
    bool skipped = false;  // judged silent
    int32_t index = 0;     // in the temperature schedule
};

class WindowRun {
public:
    WindowRun(WhisperSession & s, const WhisperModel & m, const RunShape & shape, const harkwell_whisper_run_ext & ext,
              std::mt19937 & rng)
        : s_(s), m_(m), shape_(shape), ext_(ext), rng_(rng) {}

    bool want_ts = false;
    TokenRules rules;
    std::vector<float> temperatures;

    // Decodes the window whose encoder output is in the session's enc_out. prompt: prefix, start, language,
    // task and no-timestamps tokens; prefix_len: where the start token sits. 0, or the failing status (13
    // after an abort, with the session's flag set).
    harkwell_status decode_window(const std::vector<int32_t> & prompt, int prefix_len, int T_enc, bool first_window,
                                  WindowResult & kept);

private:
    struct Attempt {
        std::vector<int32_t> all_tokens;
        std::vector<int32_t> text_tokens;
        double sum_logprob = 0.0;
        int32_t n_sampled = 0;
        int32_t last = -1;  // the last sampled token, kept or not
    };

    harkwell_status prepare_caches(int T_enc);
    harkwell_status run_prompt(const std::vector<int32_t> & prompt, int prefix_len, int T_enc, int index,
                               bool dump, float & no_speech);
    harkwell_status run_steps(int L, int T_enc, int index, bool first_window, float temperature, int32_t first,
                              Attempt & a);
    int32_t sample(bool first, float temperature, const std::vector<int32_t> & generated, float & logprob);
    int pad() const;

    WhisperSession & s_;
    const WhisperModel & m_;
    const RunShape & shape_;
    const harkwell_whisper_run_ext & ext_;
    std::mt19937 & rng_;
};

}  // namespace harkwell::whisper
