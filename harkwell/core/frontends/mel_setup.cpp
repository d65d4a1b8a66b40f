// Front-end set-up shared by the families with a log-mel front end.
#include "core/frontends/mel_setup.h"

#include "core/log.h"
#include "core/weights.h"

namespace harkwell::mel_setup {

// Works on the 64-bit values, so an oversized number from a file is rejected here before it is
// narrowed to the front end's 32-bit fields.
harkwell_status check_sizes(const FrontendSizes & c, const char * family) {
    // The order matters: hop_length is bounded before it is multiplied, so the product cannot
    // overflow. At 16000 Hz a hop of 40 passes (40 * 400 = 16000) and 39 fails with 15600.
    const bool fits = c.sample_rate >= 1 && c.sample_rate <= kMaxSampleRate && c.n_fft >= 1 && c.n_fft <= kMaxFft &&
                      c.win_length >= 1 && c.win_length <= c.n_fft && c.hop_length >= 1 && c.hop_length <= kMaxHop &&
                      c.hop_length * kMaxFramesPerSecond >= c.sample_rate &&
                      c.n_mels >= 1 && c.n_mels <= kMaxMels && c.n_mels <= c.n_fft / 2 + 1;
    if (fits) return HARKWELL_OK;
    log_msg(HARKWELL_LOG_ERROR,
            "%s: frontend geometry invalid (sample_rate=%lld num_mels=%lld n_fft=%lld win_length=%lld hop_length=%lld "
            "— all must be positive, sample_rate <= %d, win_length <= n_fft <= %d, sample_rate / %d <= hop_length <= %d "
            "and num_mels <= min(%d, n_fft/2+1))",
            family, static_cast<long long>(c.sample_rate), static_cast<long long>(c.n_mels),
            static_cast<long long>(c.n_fft), static_cast<long long>(c.win_length), static_cast<long long>(c.hop_length),
            kMaxSampleRate, kMaxFft, kMaxFramesPerSecond, kMaxHop, kMaxMels);
    return HARKWELL_ERR_GGUF_LOAD;
}

// The initialiser is positional and must follow the field order of FrontendSizes; all five are
// integers, so a swap would compile unnoticed.
harkwell_status check_geometry(const MelConfig & c, const char * family) {
    return check_sizes({c.sample_rate, c.n_fft, c.win_length, c.hop_length, c.n_mels}, family);
}

harkwell_status read_stored_tables(const gguf_context * gguf, const char * path, MelConfig & cfg,
                                   const char * family) {
    // Needs sizes already checked: a negative one would turn into a huge count in the cast.
    const size_t bank = static_cast<size_t>(cfg.n_mels) * static_cast<size_t>(cfg.n_fft / 2 + 1);
    const int rb = load_common::read_f32_tensor_checked(gguf, path, "frontend.mel_filterbank", bank, family,
                                                        cfg.stored_filterbank);
    // Both 0 and 1 let loading go on; an empty stored_filterbank makes MelFrontend compute the
    // bank.
    if (rb != 0 && rb != 1) return HARKWELL_ERR_GGUF_LOAD;
    // The expected length is win_length, not n_fft, because the MelFrontend constructor places the
    // window inside the transform itself. If this read fails, cfg may already hold the bank.
    const int rw = load_common::read_f32_tensor_checked(gguf, path, "frontend.window",
                                                        static_cast<size_t>(cfg.win_length), family, cfg.stored_window);
    if (rw != 0 && rw != 1) return HARKWELL_ERR_GGUF_LOAD;
    return HARKWELL_OK;
}

}  // namespace harkwell::mel_setup
