#pragma once
// The log-mel front end as the audio-LLM families set it up from their "stt.frontend." keys: a check of the
// sizes the front end allocates from, and the two tables a file may store instead of the computed ones.
#include <cstdint>

#include "core/frontends/frontend_keys.h"
#include "core/frontends/mel_config.h"
#include "core/frontends/mel_frontend.h"
#include "harkwell.h"

struct gguf_context;

namespace harkwell::mel_setup {

// Bounds on what a file may ask of a front end: it holds n_fft-long tables per worker and an n_mels x
// (n_fft / 2 + 1) filter bank, all sized from these before any audio arrives.
inline constexpr int kMaxFft = 1 << 16;
inline constexpr int kMaxHop = 1 << 16;
inline constexpr int kMaxMels = 1024;
inline constexpr int kMaxSampleRate = 384000;
// Frames a second of audio at most (a hop of 2.5 ms; speech models use 10 to 20 ms): every encoder's rows,
// attention and work grow with the frame rate, and a hop of one sample makes a second of audio 16,000 frames.
inline constexpr int kMaxFramesPerSecond = 400;

// A front end's sizes as the file gives them, read wide so that u32 values above INT32_MAX stay large.
struct FrontendSizes {
    int64_t sample_rate = 0;
    int64_t n_fft = 0;
    int64_t win_length = 0;
    int64_t hop_length = 0;
    int64_t n_mels = 0;
};

// The one check every front end passes before anything is allocated: 0, or 4 after one line "<family>:
// frontend geometry invalid (...)" unless 1 <= sample_rate <= kMaxSampleRate, 1 <= win_length <= n_fft <=
// kMaxFft, sample_rate / kMaxFramesPerSecond <= hop_length <= kMaxHop and 1 <= n_mels <= min(kMaxMels,
// n_fft / 2 + 1).
harkwell_status check_sizes(const FrontendSizes & sizes, const char * family);

// The MelConfig of a family's front-end record (as read_frontend_keys fills it); tables not read yet.
inline MelConfig config_of(const core::FrontendHParams & hp) {
    MelConfig c = mel_config_of(hp);
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.window = hp.window;
    c.normalize = hp.normalize;
    return c;
}

// check_sizes on a MelConfig.
harkwell_status check_geometry(const MelConfig & cfg, const char * family);

// "frontend.mel_filterbank" (n_mels x (n_fft / 2 + 1) values) and "frontend.window" (win_length values) into
// cfg when the file has them: 0; 4 when one is present but not F32, of another size or unreadable (the
// reader has logged why). Call after check_geometry.
harkwell_status read_stored_tables(const gguf_context * gguf, const char * path, MelConfig & cfg,
                                   const char * family);

}  // namespace harkwell::mel_setup
