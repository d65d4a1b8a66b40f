#pragma once
// Pieces the single-utterance run and the batched run share: compute scratch, the encoder step, and the
// per-run values (task and language tokens, the user prompt, the temperature schedule, the cache type).
#include <cstdint>
#include <string>
#include <vector>

#include "models/whisper/graphs.h"
#include "models/whisper/token_rules.h"
#include "models/whisper/whisper.h"

namespace harkwell::whisper {

inline constexpr size_t k_mib = size_t{1} << 20;
inline constexpr int k_max_step_tokens = 256;  // tokens one attempt may keep

// Makes the session's compute context (metadata only) hold at least `bytes`: reset when it does, else
// replaced. False when ggml cannot make it.
bool ensure_compute_ctx(WhisperSession & s, size_t bytes);
// The session's scheduler over the model's backends, created on first use: 0 or 4.
harkwell_status ensure_sched(WhisperSession & s, const WhisperModel & m);

// Encodes one window [n_frames frames of n_mels values, frame after frame] into s.enc_out: 0 or 4.
harkwell_status run_whisper_encoder_on_window(WhisperSession & s, const WhisperModel & m, const float * window,
                                              int n_mels, int n_frames, bool dump, int & T_enc);

// Values every run derives from the model.
struct RunShape {
    int32_t n_samples_max = 0;   // samples of one window
    int32_t window_frames = 0;   // mel frames of one window
    int32_t timestamp_begin = 0;
    int32_t eot = 0;
    bool multilingual = false;
};
RunShape run_shape(const WhisperModel & m);

// The task token (-1 on an English-only model) and the language token of a given code (-1 when none is
// given). 0, 1 or 4 as the single run answers; `quiet` keeps the refusals out of the log.
harkwell_status resolve_task_and_language(const WhisperModel & m, const harkwell_run_params * params, bool quiet,
                                          int32_t & task_token, int32_t & lang_token);
// "<|startofprev|>" of the model, or -1.
int32_t prev_sot_of(const WhisperModel & m);
// The user prompt from the extension's ids or text, cut to `cap` ids: 0, 1 or 4.
harkwell_status build_user_prompt(const WhisperModel & m, const harkwell_whisper_run_ext & ext, int32_t prev_sot,
                                  int32_t eot, bool quiet, std::vector<int32_t> & out);
int32_t prompt_cap(const WhisperModel & m, const harkwell_whisper_run_ext & ext);
std::vector<float> temperature_schedule(const harkwell_whisper_run_ext & ext);
int32_t max_initial_index(const harkwell_whisper_run_ext & ext);
ggml_type kv_element_type(const WhisperSession & s, const WhisperModel & m);
TokenRules token_rules(const WhisperModel & m, const RunShape & shape, bool want_ts, int32_t max_initial_index);

// softmax(row)[no_timestamps - 1], 0 when nothing is finite.
float no_speech_probability(const float * row, int64_t vocab_size, int32_t no_timestamps_token_id);
// The most likely language of s.enc_out_host [D, T_enc] after decoder_start_token_id: its index in the
// model's language lists, or -1 when none qualifies. 0, or 4 when a graph fails.
harkwell_status detect_language(WhisperSession & s, const WhisperModel & m, int T_enc, int & lang_index);

std::string trim_ws(const std::string & s);

}  // namespace harkwell::whisper
