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
// The session's n_ctx when within 1..max_position_embeddings, else max_position_embeddings.
int32_t context_cap(const FunAsrNanoSession & s, const FunAsrNanoHParams & hp);
// The smallest power of two that is at least 1024 and at least need.
int32_t cache_positions(int32_t need);
// Both texts, no timestamps, one segment over the whole audio.
void install_result(FunAsrNanoSession & s, const FunAsrNanoModel & m, std::string text, int32_t n_samples);
// ids, the first N audio rows, positions 0..T-1 and the causal mask.
void upload_prefill_inputs(const audio_llm::PrefillGraph & pg, const std::vector<int> & ids,
                           const std::vector<float> & audio_rows, int llm_dim);
// The greedy steps after the prefill's first token, over the single cache.
harkwell_status decode_steps(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t first, int T_prompt, int32_t P,
                             bool dumping, audio_llm::GreedyResult & gen);

}  // namespace harkwell::funasr_nano
