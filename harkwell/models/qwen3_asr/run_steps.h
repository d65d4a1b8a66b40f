#pragma once
// Steps shared by run and run_batch of Qwen3-ASR.
#include <string>
#include <vector>

#include "models/qwen3_asr/qwen3_asr.h"

namespace harkwell::qwen3_asr {

// The session's scheduler over the model's backends, made when missing: 0 or 4.
// The encoder over s.mel (mel-major, timing.n_mel_frames frames) into s.enc_out ([O, total_tokens]). The compute
// time is added to enc_us; build_us (when given) gets the time spent building, allocating and uploading.
harkwell_status encode_utterance(QwenAsrSession & s, const QwenAsrModel & m, const EncoderTiming & timing,
                                 int64_t & enc_us, int64_t * build_us = nullptr);
// Hidden keys of the batched encoder mask: large finite negatives (F32 and F16), so no row ever sums infinities.
inline constexpr float k_mask_hidden_f32 = -1e30f;
inline constexpr float k_mask_hidden_f16 = -65504.0f;

}  // namespace harkwell::qwen3_asr
