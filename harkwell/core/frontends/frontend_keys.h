#pragma once
// The "stt.frontend." values of the families that keep them under their plain names, and one reader that each
// family drives with its own table: which keys it reads, in what order, and what an absent one means.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/key_reader.h"

namespace harkwell::core {

struct FrontendHParams {
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
    std::string mel_norm;
    bool center = true;
    float log_clamp_min = 0.0f;
    float log_clamp_max = 0.0f;
    int32_t chunk_length = 0;  // the three window sizes: 0 when the file leaves them out
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
    std::string fbank_style;   // the Kaldi filter bank with low frame rate stacking
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
};

// A key read after the four floats. pad_mode and mel_norm are required unless given a fallback; the flags
// (center, upscale_samples, snip_edges) are always optional; the log clamps, fbank_style, dither
// and the stacking sizes are required; the window sizes are optional, 0 when absent.
struct FrontendExtra {
    enum Field : uint8_t {
        PadMode, MelNorm, Center, LogClampMin, LogClampMax, ChunkLength, NSamples, NbMaxFrames,
        FbankStyle, Dither, UpscaleSamples, SnipEdges, LfrM, LfrN
    } field;
    const char * fallback = nullptr;
    bool flag = true;  // what an absent flag means
};

struct FrontendKeyTable {
    enum class Floats : uint8_t { None, Required, Optional };
    bool rate_first = false;  // "sample_rate" before "num_mels"
    Floats floats = Floats::Required;  // dither, pre_emphasis, f_min, f_max
    std::array<float, 4> fallbacks{};  // what those take when Optional and absent
    FloatRange dither_range = FloatRange::Finite;
    std::span<const FrontendExtra> extras;
};

// The rate of the audio every run takes, which every front end cuts its frames for.
inline constexpr int32_t kSampleRate = 16000;
// 0 when `rate`, the file's "stt.frontend.sample_rate", is kSampleRate; else 4 after a line naming the key. A
// front end for another rate would still be fed 16 kHz audio, and the times of a result (from the file's rate)
// would be off by the ratio.
harkwell_status check_sample_rate(const char * family, int64_t rate);
// The reader's u32 of "stt.frontend.sample_rate", then check_sample_rate.
void read_sample_rate(KeyReader & r, int32_t & out);

// "type", the two first sizes in the table's order, n_fft, win_length, hop_length, window, normalize, the
// floats and the extras, in that order through r (the first failure stops the rest).
void read_frontend_keys(KeyReader & r, const FrontendKeyTable & keys, FrontendHParams & hp);

// The log-mel table of the audio-LLM families: required floats, then pad_mode ("reflect"), mel_norm
// ("slaney"), center (true) and the three optional window sizes.
extern const FrontendKeyTable kMelFrontendKeys;
// The Kaldi filter bank table of FunASR-Nano and SenseVoice: no floats, then fbank_style, dither,
// upscale_samples (true), snip_edges (true), lfr_m and lfr_n.
extern const FrontendKeyTable kFbankFrontendKeys;

}  // namespace harkwell::core
