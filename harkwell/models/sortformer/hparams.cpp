// Sortformer hyper-parameters: the GGUF keys, the limits that keep every later size, loop and division sound,
// and the views derived from them.
#include <climits>

#include "core/frontends/frontend_keys.h"
#include "core/frontends/mel_config.h"
#include "core/frontends/mel_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"
#include "models/sortformer/sortformer.h"

namespace harkwell::sortformer {

namespace {

constexpr const char * kFamily = "sortformer";

// Ties a key to the member it fills, so one loop can read a whole table; the table's order decides
// which bad key is reported first.
struct U32Key {
    const char * key;
    int32_t SortformerHParams::*field;
};

struct StrKey {
    const char * key;
    std::string SortformerHParams::*field;
};

// Values outside [lo, hi] would size buffers from the file or divide by zero later.
harkwell_status check_range(const char * key, int64_t value, int64_t lo, int64_t hi) {
    // Both ends are allowed.
    if (value >= lo && value <= hi) return HARKWELL_OK;
    log_msg(HARKWELL_LOG_ERROR, "sortformer: KV %s = %lld out of range [%lld, %lld]", key,
            static_cast<long long>(value), static_cast<long long>(lo), static_cast<long long>(hi));
    return HARKWELL_ERR_GGUF_LOAD;
}

// `out` is written only on success.
harkwell_status read_u32(const gguf_context * gguf, const char * key, int32_t & out) {
    uint32_t v = 0;
    if (harkwell_status s = read_required_u32_kv(gguf, key, kFamily, v); s != HARKWELL_OK) return s;
    // Values above INT32_MAX always fail this check, which logs them; without it the cast below
    // could turn a large count negative.
    if (v > static_cast<uint32_t>(INT32_MAX)) return check_range(key, v, 0, INT32_MAX);
    out = static_cast<int32_t>(v);
    return HARKWELL_OK;
}

// Runs once all fields are read, because some limits depend on other fields: heads may not exceed
// the encoder width, nor the window the FFT size.
harkwell_status check_limits(const SortformerHParams & hp) {
    constexpr int64_t kWidth = 1 << 16, kLayers = 1024, kStream = 1 << 20;
    const struct {
        const char * key;
        int64_t value, lo, hi;
    } rows[] = {
        {"stt.sortformer.max_speakers", hp.max_speakers, 1, 64},
        {"stt.sortformer.frame_hop", hp.frame_hop, 1, kStream},
        // The streaming core reads the last encoder layer's output: at least one layer.
        {"stt.sortformer.encoder.n_layers", hp.enc_n_layers, 1, kLayers},
        {"stt.sortformer.encoder.d_model", hp.enc_d_model, 1, kWidth},
        {"stt.sortformer.encoder.n_heads", hp.enc_n_heads, 1, hp.enc_d_model},
        {"stt.sortformer.encoder.d_ff", hp.enc_d_ff, 1, 4 * kWidth},
        {"stt.sortformer.encoder.conv_kernel", hp.enc_conv_kernel, 1, 1023},
        // The pre-encode halves the time axis three times.
        {"stt.sortformer.encoder.subsampling_factor", hp.enc_subsampling_factor, 8, 8},
        {"stt.sortformer.encoder.subsampling_channels", hp.enc_subsampling_channels, 1, kWidth},
        {"stt.sortformer.transformer.n_layers", hp.tf_n_layers, 0, kLayers},
        {"stt.sortformer.transformer.d_model", hp.tf_d_model, 1, kWidth},
        {"stt.sortformer.transformer.d_ff", hp.tf_d_ff, 1, 4 * kWidth},
        {"stt.frontend.num_mels", hp.num_mels, 1, 1024},
        {"stt.frontend.sample_rate", hp.sample_rate, 1, 1 << 20},
        {"stt.frontend.n_fft", hp.n_fft, 2, kWidth},
        {"stt.frontend.win_length", hp.win_length, 1, hp.n_fft},
        {"stt.frontend.hop_length", hp.hop_length, 1, kWidth},
        {"stt.sortformer.stream.chunk_len", hp.stream_chunk_len, 0, kStream},
        {"stt.sortformer.stream.spkcache_len", hp.stream_spkcache_len, 0, kStream},
        {"stt.sortformer.stream.fifo_len", hp.stream_fifo_len, 0, kStream},
        {"stt.sortformer.stream.spkcache_update_period", hp.stream_spkcache_update_period, 0, kStream},
    };
    // Stops at the first bad value. Passing this loop is what guarantees at least one encoder head
    // for the modulo further down.
    for (const auto & r : rows) {
        if (harkwell_status s = check_range(r.key, r.value, r.lo, r.hi); s != HARKWELL_OK) return s;
    }
    if (harkwell_status s = core::check_sample_rate(kFamily, hp.sample_rate); s != HARKWELL_OK) return s;
    if (harkwell_status s = mel_setup::check_sizes({hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels}, kFamily); s != HARKWELL_OK) return s;
    // Each head takes an equal part of the width: 512 over 8 heads is 64 each, while 512 over 7
    // leaves a remainder and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        log_msg(HARKWELL_LOG_ERROR, "sortformer: encoder d_model %d not divisible by encoder n_heads %d",
                hp.enc_d_model, hp.enc_n_heads);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // An odd kernel has a centre frame with equal context on both sides, 4 and 4 for a kernel of
    // 9; an even one has no such centre.
    if (hp.enc_conv_kernel % 2 == 0) {
        log_msg(HARKWELL_LOG_ERROR, "sortformer: KV stt.sortformer.encoder.conv_kernel = %d is not odd",
                hp.enc_conv_kernel);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    return HARKWELL_OK;
}

}  // namespace

// Reads the keys group by group, then checks them together. The first failure returns at once with
// hp partly filled, so hp may be used only after OK.
harkwell_status read_sortformer_hparams(const gguf_context * gguf, SortformerHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    using H = SortformerHParams;
    const U32Key model_keys[] = {
        {"stt.sortformer.max_speakers", &H::max_speakers},
        {"stt.sortformer.frame_hop", &H::frame_hop},
        {"stt.sortformer.encoder.n_layers", &H::enc_n_layers},
        {"stt.sortformer.encoder.d_model", &H::enc_d_model},
        {"stt.sortformer.encoder.n_heads", &H::enc_n_heads},
        {"stt.sortformer.encoder.d_ff", &H::enc_d_ff},
        {"stt.sortformer.encoder.conv_kernel", &H::enc_conv_kernel},
        {"stt.sortformer.encoder.subsampling_factor", &H::enc_subsampling_factor},
        {"stt.sortformer.encoder.subsampling_channels", &H::enc_subsampling_channels},
        {"stt.sortformer.encoder.feat_in", &H::enc_feat_in},
        {"stt.sortformer.encoder.pos_emb_max_len", &H::enc_pos_emb_max_len},
    };
    // hp.*k.field is the member that the table row points to, so a new integer key needs just a
    // table row, plus a limit if it sizes or divides anything.
    for (const U32Key & k : model_keys)
        if (harkwell_status s = read_u32(gguf, k.key, hp.*k.field); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_required_string_kv(gguf, "stt.sortformer.encoder.conv_norm_type", kFamily,
                                                    hp.enc_conv_norm_type);
        s != HARKWELL_OK)
        return s;
    const U32Key tf_keys[] = {
        {"stt.sortformer.transformer.n_layers", &H::tf_n_layers},
        {"stt.sortformer.transformer.d_model", &H::tf_d_model},
        {"stt.sortformer.transformer.n_heads", &H::tf_n_heads},
        {"stt.sortformer.transformer.d_ff", &H::tf_d_ff},
    };
    for (const U32Key & k : tf_keys)
        if (harkwell_status s = read_u32(gguf, k.key, hp.*k.field); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_required_string_kv(gguf, "stt.sortformer.transformer.activation", kFamily,
                                                    hp.tf_activation);
        s != HARKWELL_OK)
        return s;
    // The one key read as optional here; false is passed as its default, and that is the value the
    // check further down accepts.
    if (harkwell_status s = read_optional_bool_kv(gguf, "stt.sortformer.transformer.pre_ln", kFamily, hp.tf_pre_ln,
                                                  false);
        s != HARKWELL_OK)
        return s;
    const U32Key fe_keys[] = {
        {"stt.frontend.num_mels", &H::num_mels},
        {"stt.frontend.sample_rate", &H::sample_rate},
        {"stt.frontend.n_fft", &H::n_fft},
        {"stt.frontend.win_length", &H::win_length},
        {"stt.frontend.hop_length", &H::hop_length},
    };
    for (const U32Key & k : fe_keys)
        if (harkwell_status s = read_u32(gguf, k.key, hp.*k.field); s != HARKWELL_OK) return s;
    const StrKey fe_strings[] = {{"stt.frontend.window", &H::window}, {"stt.frontend.normalize", &H::normalize}};
    for (const StrKey & k : fe_strings)
        if (harkwell_status s = read_required_string_kv(gguf, k.key, kFamily, hp.*k.field); s != HARKWELL_OK) return s;
    // Required even though mel_config leaves it unused, so a file without this key fails to load.
    if (harkwell_status s = read_required_f32_kv(gguf, "stt.frontend.dither", kFamily, hp.dither); s != HARKWELL_OK)
        return s;
    if (harkwell_status s = read_required_f32_kv(gguf, "stt.frontend.pre_emphasis", kFamily, hp.pre_emphasis);
        s != HARKWELL_OK)
        return s;
    const U32Key stream_keys[] = {
        {"stt.sortformer.stream.chunk_len", &H::stream_chunk_len},
        {"stt.sortformer.stream.spkcache_len", &H::stream_spkcache_len},
        {"stt.sortformer.stream.fifo_len", &H::stream_fifo_len},
        {"stt.sortformer.stream.spkcache_update_period", &H::stream_spkcache_update_period},
    };
    for (const U32Key & k : stream_keys)
        if (harkwell_status s = read_u32(gguf, k.key, hp.*k.field); s != HARKWELL_OK) return s;

    // The zero test comes first and short-circuits, which keeps the modulo from dividing by zero.
    // A width of 0 passes here (0 % 8 is 0) but is caught by the minimum of 1 in check_limits.
    if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
        log_msg(HARKWELL_LOG_ERROR, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
                hp.tf_n_heads);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Refused at load because a pre-norm model would otherwise be run with its layer norms in the
    // wrong place.
    if (hp.tf_pre_ln) {
        log_msg(HARKWELL_LOG_ERROR, "sortformer: pre_ln=true transformer not supported (post-LN only)");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    return check_limits(hp);
}

// Copies without checking, so hp should come from a successful read_sortformer_hparams.
void fill_conformer_view(const SortformerHParams & hp, ConformerView & conf) {
    conf.dims.n_layers = hp.enc_n_layers;
    conf.dims.d_model = hp.enc_d_model;
    conf.dims.n_heads = hp.enc_n_heads;
    conf.dims.d_ff = hp.enc_d_ff;
    conf.dims.conv_kernel = hp.enc_conv_kernel;
    // The bias and xscaling flags are fixed for this family and have no key in the file.
    conf.dims.use_bias = true;
    conf.dims.batch_norm = true;  // whatever conv_norm_type says
    conf.subsampling_factor = hp.enc_subsampling_factor;
    conf.subsampling_channels = hp.enc_subsampling_channels;
    conf.pos_emb_max_len = hp.enc_pos_emb_max_len;
    conf.n_mels = hp.num_mels;
    conf.xscaling = true;
}

// Combines sizes, pre-emphasis and normalisation from the file with settings fixed here.
MelConfig mel_config(const SortformerHParams & hp) {
    MelConfig c = mel_sizes_of(hp);
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = 0.0f;
    // The band limits do not follow the file's sample rate; 8000 Hz is the Nyquist frequency of 16
    // kHz audio.
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";  // whatever stt.frontend.window says
    c.normalize = hp.normalize;
    c.ceil_frame_count = true;
    return c;  // dither is not applied
}

}  // namespace harkwell::sortformer
