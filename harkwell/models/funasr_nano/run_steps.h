#pragma once
// Steps shared by run and run_batch of FunASR-Nano.
#include <string>
#include <vector>

#include "models/funasr_nano/funasr_nano.h"

namespace harkwell::funasr_nano {

// The session's scheduler over the model's backends, made when missing: 0 or 4.
// Encoder then adaptor over s.features (T rows) into s.enc_out and s.adaptor_out; compute time added to
// enc_us. quiet: no messages of run's own (the batched path).
harkwell_status encode_utterance(FunAsrNanoSession & s, const FunAsrNanoModel & m, int T, bool quiet, int64_t & enc_us);
// The text and the raw text (special tokens kept), no timestamps, one segment over the whole audio.
void install_result(FunAsrNanoSession & s, const FunAsrNanoModel & m, std::string text, std::string raw,
                    int32_t n_samples);

}  // namespace harkwell::funasr_nano
