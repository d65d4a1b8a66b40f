// Cohere keys and their checks, and the two size formulas.
#include "core/mel_setup.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "models/cohere/cohere.h"

namespace harkwell::cohere {

namespace {

constexpr const char * kFamily = "cohere";
using core::refuse;

}  // namespace

harkwell_status read_cohere_hparams(const gguf_context * gguf, CohereHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::KeyReader r;
    r.gguf = gguf;
    r.family = kFamily;
    r.u32("stt.cohere.encoder.n_layers", hp.encoder_n_layers);
    r.u32("stt.cohere.encoder.d_model", hp.encoder_d_model);
    r.u32("stt.cohere.encoder.n_heads", hp.encoder_n_heads);
    r.u32("stt.cohere.encoder.d_ff", hp.encoder_d_ff);
    r.u32("stt.cohere.encoder.conv_kernel", hp.conv_kernel);
    r.u32("stt.cohere.encoder.subsampling_factor", hp.subsampling_factor);
    r.u32("stt.cohere.encoder.subsampling_channels", hp.subsampling_channels);
    r.u32("stt.cohere.encoder.pos_emb_max_len", hp.pos_emb_max_len);
    r.flag("stt.cohere.encoder.use_bias", hp.use_bias, true);
    r.u32("stt.cohere.decoder.n_layers", hp.decoder_n_layers);
    r.u32("stt.cohere.decoder.hidden_size", hp.hidden_size);
    r.u32("stt.cohere.decoder.n_heads", hp.decoder_n_heads);
    r.u32("stt.cohere.decoder.inner_size", hp.inner_size);
    r.u32("stt.cohere.decoder.max_seq_len", hp.max_seq_len);
    r.str("stt.cohere.decoder.activation", hp.activation);
    r.u32("stt.cohere.decoder_start_token_id", hp.decoder_start_token_id);
    r.flag("stt.cohere.head.log_softmax", hp.log_softmax, true);
    r.flag("stt.cohere.head.tied_weights", hp.tied_weights, true);
    r.str("stt.frontend.type", hp.frontend_type);
    r.u32("stt.frontend.num_mels", hp.num_mels);
    r.u32("stt.frontend.sample_rate", hp.sample_rate);
    r.u32("stt.frontend.n_fft", hp.n_fft);
    r.u32("stt.frontend.win_length", hp.win_length);
    r.u32("stt.frontend.hop_length", hp.hop_length);
    r.str("stt.frontend.window", hp.window);
    r.str("stt.frontend.normalize", hp.normalize);
    r.f32("stt.frontend.dither", hp.dither);
    r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
    r.f32("stt.frontend.f_min", hp.f_min);
    r.f32("stt.frontend.f_max", hp.f_max);
    if (r.status == HARKWELL_OK)
        r.status = read_optional_string_kv(gguf, "stt.frontend.pad_mode", kFamily, hp.pad_mode, "reflect");
    if (r.status != HARKWELL_OK) return r.status;

    if (hp.encoder_n_layers <= 0 || hp.encoder_d_model <= 0 || hp.encoder_n_heads <= 0 || hp.encoder_d_ff <= 0 ||
        hp.conv_kernel <= 0 || hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0)
        return refuse("cohere: encoder hparams must be positive");
    if (hp.encoder_d_model % hp.encoder_n_heads != 0)
        return refuse("cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.encoder_d_model,
                      hp.encoder_n_heads);
    if (hp.decoder_n_layers <= 0 || hp.hidden_size <= 0 || hp.decoder_n_heads <= 0 || hp.inner_size <= 0 ||
        hp.max_seq_len <= 0)
        return refuse("cohere: decoder hparams must be positive");
    if (hp.hidden_size % hp.decoder_n_heads != 0)
        return refuse("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.hidden_size, hp.decoder_n_heads);
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
        return refuse("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                      hp.activation.c_str());
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
        return refuse("cohere: frontend dimensions must be positive");
    if (hp.win_length > hp.n_fft)
        return refuse("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    if (harkwell_status s = mel_setup::check_sizes({hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels}, kFamily); s != HARKWELL_OK) return s;
    if (hp.f_min < 0.0f || hp.f_min >= hp.f_max)
        return refuse("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                      static_cast<double>(hp.f_max));
    if (hp.frontend_type != "mel")
        return refuse("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann")
        return refuse("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
    if (hp.normalize != "per_feature")
        return refuse("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                      hp.normalize.c_str());
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) return refuse("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return refuse("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                      hp.pad_mode.c_str());
    return HARKWELL_OK;
}

int64_t cohere_max_audio_ms(const CohereHParams & hp) {
    if (hp.pos_emb_max_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    return int64_t{hp.pos_emb_max_len} * hp.subsampling_factor * hp.hop_length * 1000 / hp.sample_rate;
}

int cohere_predict_t_enc(int n, int s) {
    if (n <= 0 || s <= 0) return 0;
    if (s == 1) return n;
    if ((s & (s - 1)) == 0) {
        int k = 0;
        while ((1 << k) < s) ++k;
        return ((n - 1) >> k) + 1;
    }
    return n / s;
}

}  // namespace harkwell::cohere
