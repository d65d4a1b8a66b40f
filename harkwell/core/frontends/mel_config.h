#pragma once
// The MelConfig of a family's "stt.frontend." sizes, for the families whose hyper-parameters carry them under
// the usual names (sample_rate, num_mels, n_fft, win_length, hop_length, pad_mode).
#include "core/frontends/mel_frontend.h"

namespace harkwell {

// The five sizes from hp; everything else is the caller's.
template <class HParams>
MelConfig mel_sizes_of(const HParams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    return c;
}

// Sizes and pad mode from hp; band, pre-emphasis, window and normalisation are the caller's.
template <class HParams>
MelConfig mel_config_of(const HParams & hp) {
    MelConfig c = mel_sizes_of(hp);
    c.pad_mode = hp.pad_mode;
    return c;
}

}  // namespace harkwell
