// SenseVoice hyper-parameters: the stt. keys in table order, then their checks.
#include "core/frontends/mel_setup.h"
#include "core/frontends/frontend_keys.h"
#include "models/sensevoice/sensevoice.h"

namespace harkwell::sensevoice {

using core::refuse;

namespace {

// Reads the model's hyper-parameters from GGUF metadata and refuses those the code cannot run. All
// keys are read first through one KeyReader, whose state is tested once, and only then are the
// values checked. The checks go from the encoder through frontend sizes and kinds to the query
// rows, and the first that fails decides the returned status. hp is filled along the way, so it
// must not be used after a failure.
constexpr const char * kFamily = "sensevoice";

// The query rows index a 16-row table through ggml_get_rows, which does not check its indices.
harkwell_status check_query_rows(const SenseVoiceHParams & h) {
    const struct {
        const char * key;
        int32_t row;
    } rows[] = {{"stt.sensevoice.special.lang_auto", h.lang_auto}, {"stt.sensevoice.special.lang_zh", h.lang_zh},
                {"stt.sensevoice.special.lang_en", h.lang_en},     {"stt.sensevoice.special.lang_yue", h.lang_yue},
                {"stt.sensevoice.special.lang_ja", h.lang_ja},     {"stt.sensevoice.special.lang_ko", h.lang_ko},
                {"stt.sensevoice.special.lang_nospeech", h.lang_nospeech},
                {"stt.sensevoice.special.withitn", h.withitn},     {"stt.sensevoice.special.woitn", h.woitn}};
    // Valid rows run from 0 to k_query_table_rows - 1, so in a 16-row table 15 passes and 16 is
    // refused. The key is kept beside each value so that the message can name the faulty one.
    for (const auto & r : rows)
        if (r.row < 0 || r.row >= k_query_table_rows)
            return refuse("sensevoice: %s=%d is not a row of the %d-row query table enc.embed.weight", r.key, r.row,
                          k_query_table_rows);
    return HARKWELL_OK;
}

}  // namespace

harkwell_status read_sensevoice_hparams(const gguf_context * gguf, SenseVoiceHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::KeyReader r{gguf, kFamily};
    sanm::read_encoder_keys(r, "stt.sensevoice.encoder.", hp);
    r.u32("stt.sensevoice.special.lang_auto", hp.lang_auto);
    r.u32("stt.sensevoice.special.lang_zh", hp.lang_zh);
    r.u32("stt.sensevoice.special.lang_en", hp.lang_en);
    r.u32("stt.sensevoice.special.lang_yue", hp.lang_yue);
    r.u32("stt.sensevoice.special.lang_ja", hp.lang_ja);
    r.u32("stt.sensevoice.special.lang_ko", hp.lang_ko);
    r.u32("stt.sensevoice.special.lang_nospeech", hp.lang_nospeech);
    r.u32("stt.sensevoice.special.withitn", hp.withitn);
    r.u32("stt.sensevoice.special.woitn", hp.woitn);
    core::read_frontend_keys(r, core::kFbankFrontendKeys, hp);
    // Must come before the checks below, which would otherwise judge fields that a failed read
    // never set.
    if (!r.ok()) return r.status;

    const SenseVoiceHParams & h = hp;
    if (harkwell_status s = sanm::check_encoder(h, kFamily); s != HARKWELL_OK) return s;
    // Zero is refused as well as negative values, since hops, strides and rates serve as divisors
    // and sizes as buffer lengths.
    if (h.num_mels <= 0 || h.sample_rate <= 0 || h.n_fft <= 0 || h.win_length <= 0 || h.hop_length <= 0 ||
        h.lfr_m <= 0 || h.lfr_n <= 0)
        return refuse("sensevoice: frontend dimensions must be positive");
    // The front end sizes its window and mel table from win_length; n_fft bounds it as in the other families.
    if (h.win_length > h.n_fft)
        return refuse("sensevoice: frontend win_length (%d) exceeds n_fft (%d)", h.win_length, h.n_fft);
    // Comes after the checks above, so it is handed only positive sizes and a window that fits the
    // FFT.
    if (harkwell_status s = mel_setup::check_sizes({h.sample_rate, h.n_fft, h.win_length, h.hop_length, h.num_mels}, kFamily); s != HARKWELL_OK) return s;
    // Low frame rate stacking joins lfr_m mel frames into one input row, so 80 bins and 7 frames
    // need d_input = 560. The product is taken in 64 bits so that large values from the file
    // cannot wrap into a match.
    const int64_t stacked = static_cast<int64_t>(h.num_mels) * h.lfr_m;
    if (h.d_input != stacked)
        return refuse("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", h.d_input,
                      h.num_mels, h.lfr_m, static_cast<long long>(stacked));
    // This and the four string checks that follow compare exactly, case included. Another value
    // would name processing that is not implemented, and going on would give the encoder features
    // it was not trained on.
    if (h.attention_type != "sanm")
        return refuse("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                      h.attention_type.c_str());
    if (h.frontend_type != "kaldi_fbank_lfr")
        return refuse("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                      h.frontend_type.c_str());
    if (h.window != "hamming")
        return refuse("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                      h.window.c_str());
    // The mean and scale vectors applied by the front end hold one entry per feature, which is
    // what this mode calls for.
    if (h.normalize != "per_feature")
        return refuse("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                      h.normalize.c_str());
    if (h.fbank_style != "kaldi_htk")
        return refuse("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                      h.fbank_style.c_str());
    // Runs last and gives the final status. It covers the language and normalisation rows from the
    // file, any of which may later be picked for a request.
    return check_query_rows(h);
}

}  // namespace harkwell::sensevoice
