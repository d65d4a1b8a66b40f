#pragma once
// The log-mel front end as the audio-LLM families set it up from their "stt.frontend." keys: a check of the
// sizes the front end allocates from, and the two tables a file may store instead of the computed ones.
#include "core/mel_frontend.h"
#include "harkwell.h"

struct gguf_context;

namespace harkwell::mel_setup {

// Longest FFT a file may ask for: the front end holds n_fft-long tables per worker.
inline constexpr int kMaxFft = 1 << 16;

// 0, or 4 after one line "<family>: frontend geometry invalid (...)" when the sample rate, mel count, FFT
// length, window or hop is below 1, the window is wider than the FFT, the FFT is longer than kMaxFft or there
// are more mel bands than FFT bins.
harkwell_status check_geometry(const MelConfig & cfg, const char * family);

// "frontend.mel_filterbank" (n_mels x (n_fft / 2 + 1) values) and "frontend.window" (win_length values) into
// cfg when the file has them: 0; 4 when one is present but not F32, of another size or unreadable (the
// reader has logged why). Call after check_geometry.
harkwell_status read_stored_tables(const gguf_context * gguf, const char * path, MelConfig & cfg,
                                   const char * family);

}  // namespace harkwell::mel_setup
