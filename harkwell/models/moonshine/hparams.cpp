// Moonshine hyper-parameters: the stt.moonshine. keys, their checks, and the sizes derived from them.
#include <cmath>

#include "core/family_kv.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "models/moonshine/moonshine.h"

namespace harkwell::moonshine {

namespace {

constexpr const char * kFamily = "moonshine";

using core::refuse;

}  // namespace

harkwell_status read_moonshine_hparams(const gguf_context * gguf, MoonshineHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    family_kv::TableReader r{gguf, kFamily};
    EncoderHParams & e = hp.encoder;
    DecoderHParams & d = hp.decoder;
    r.u32("stt.moonshine.encoder.n_layers", e.n_layers);
    r.u32("stt.moonshine.encoder.d_model", e.d_model);
    r.u32("stt.moonshine.encoder.n_heads", e.n_heads);
    r.opt_u32("stt.moonshine.encoder.n_kv_heads", e.n_heads, e.n_kv_heads);
    r.u32("stt.moonshine.encoder.ffn_dim", e.ffn_dim);
    r.str("stt.moonshine.encoder.activation", e.activation);
    r.u32("stt.moonshine.decoder.n_layers", d.n_layers);
    r.u32("stt.moonshine.decoder.d_model", d.d_model);
    r.u32("stt.moonshine.decoder.n_heads", d.n_heads);
    r.opt_u32("stt.moonshine.decoder.n_kv_heads", d.n_heads, d.n_kv_heads);
    r.u32("stt.moonshine.decoder.ffn_dim", d.ffn_dim);
    r.str("stt.moonshine.decoder.activation", d.activation);
    r.u32("stt.moonshine.decoder.vocab_size", d.vocab_size);
    r.u32("stt.moonshine.decoder.max_position_embeddings", d.max_position_embeddings);
    r.flag("stt.moonshine.decoder.tie_word_embeddings", d.tie_word_embeddings, true);
    r.u32("stt.moonshine.bos_token_id", hp.bos_token_id);
    r.u32("stt.moonshine.eos_token_id", hp.eos_token_id);
    r.u32("stt.moonshine.pad_token_id", hp.pad_token_id);
    r.u32("stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id);
    r.opt_f32("stt.moonshine.partial_rotary_factor", 0.9f, hp.partial_rotary_factor, FloatRange::Family);
    r.opt_f32("stt.moonshine.rope_theta", 10000.0f, hp.rope_theta, FloatRange::Positive);
    r.flag("stt.moonshine.attention_bias", hp.attention_bias, false);
    r.opt_u32("stt.moonshine.pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of);
    r.arr("stt.moonshine.conv_stem.channels", hp.conv_stem.channels);
    r.arr("stt.moonshine.conv_stem.kernel_sizes", hp.conv_stem.kernel_sizes);
    r.arr("stt.moonshine.conv_stem.strides", hp.conv_stem.strides);
    r.opt_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 1, hp.conv_stem.groupnorm_num_groups);
    r.opt_f32("stt.moonshine.conv_stem.groupnorm_eps", 1e-5f, hp.conv_stem.groupnorm_eps, FloatRange::Positive);
    r.str("stt.frontend.type", hp.frontend_type);
    r.u32("stt.frontend.sample_rate", hp.frontend_sample_rate);
    r.flag("stt.capability.lang_detect", hp.capability_lang_detect, false);
    r.flag("stt.capability.translate", hp.capability_translate, false);
    r.flag("stt.capability.timestamps", hp.capability_timestamps, false);
    if (r.status != HARKWELL_OK) return r.status;

    if (e.n_layers <= 0 || e.d_model <= 0 || e.n_heads <= 0 || e.ffn_dim <= 0)
        return refuse("moonshine: encoder hparams must be positive");
    if (e.d_model % e.n_heads != 0)
        return refuse("moonshine: enc d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
    if (d.n_layers <= 0 || d.d_model <= 0 || d.n_heads <= 0 || d.ffn_dim <= 0 || d.max_position_embeddings <= 0 ||
        d.vocab_size <= 0)
        return refuse("moonshine: decoder hparams must be positive");
    if (d.d_model % d.n_heads != 0)
        return refuse("moonshine: dec d_model (%d) not divisible by n_heads (%d)", d.d_model, d.n_heads);
    if (e.d_model != d.d_model)
        return refuse("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", e.d_model,
                      d.d_model);
    if (e.activation != "gelu")
        return refuse("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", e.activation.c_str());
    if (d.activation != "silu")
        return refuse("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", d.activation.c_str());
    if (!d.tie_word_embeddings)
        return refuse("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                      "lm_head tensor)");
    if (hp.attention_bias)
        return refuse("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return refuse("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                      static_cast<double>(hp.partial_rotary_factor));
    // The graphs rotate at least one pair: without one the position inputs drop out of the graph.
    for (const int32_t head : {e.d_model / e.n_heads, d.d_model / d.n_heads})
        if (rotary_dims(head, hp.partial_rotary_factor) < 2)
            return refuse("moonshine: partial_rotary_factor=%g rotates no pair of a %d-wide head",
                          static_cast<double>(hp.partial_rotary_factor), head);
    if (hp.frontend_type != "raw")
        return refuse("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    if (hp.frontend_sample_rate != 16000)
        return refuse("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.frontend_sample_rate);
    const ConvStemHParams & c = hp.conv_stem;
    if (c.channels.size() != 3 || c.kernel_sizes.size() != 3 || c.strides.size() != 3)
        return refuse("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                      c.channels.size(), c.kernel_sizes.size(), c.strides.size());
    if (c.channels[0] != e.d_model || c.channels[2] != e.d_model)
        return refuse("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c.channels[0],
                      c.channels[1], c.channels[2], e.d_model);
    // The frame count divides by the strides and the kernels size the convolutions.
    for (size_t i = 0; i < 3; ++i) {
        if (c.kernel_sizes[i] < 1 || c.strides[i] < 1)
            return refuse("moonshine: conv stem kernel_sizes [%d, %d, %d] and strides [%d, %d, %d] must be >= 1",
                          c.kernel_sizes[0], c.kernel_sizes[1], c.kernel_sizes[2], c.strides[0], c.strides[1],
                          c.strides[2]);
    }
    if (c.groupnorm_num_groups != 1)
        return refuse("moonshine: only num_groups=1 GroupNorm is supported (got %d)", c.groupnorm_num_groups);
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return refuse("moonshine: special token IDs must be set");
    // The start token indexes the embedding table and the end token is compared with its rows' argmax.
    if (hp.decoder_start_token_id >= d.vocab_size || hp.eos_token_id >= d.vocab_size)
        return refuse("moonshine: decoder_start_token_id (%d) and eos_token_id (%d) must be below vocab_size (%d)",
                      hp.decoder_start_token_id, hp.eos_token_id, d.vocab_size);
    // A head widened far past its size would only size huge graph buffers.
    if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > 1024)
        return refuse("moonshine: stt.moonshine.pad_head_dim_to_multiple_of=%d out of range (0..1024)",
                      hp.pad_head_dim_to_multiple_of);
    return HARKWELL_OK;
}

int64_t max_audio_ms(const MoonshineHParams & hp) {
    const int64_t p = hp.decoder.max_position_embeddings;
    return p > 0 ? p * k_ms_per_position : 0;
}

int32_t encoder_frames(const MoonshineHParams & hp, int64_t n) {
    const auto & k = hp.conv_stem.kernel_sizes;
    const auto & s = hp.conv_stem.strides;
    if (k.size() < 3 || s.size() < 3 || n <= 0) return 0;
    int64_t len = n;
    for (size_t i = 0; i < 3; ++i) {
        if (k[i] < 1 || s[i] < 1 || len < k[i]) return 0;
        len = (len - k[i]) / s[i] + 1;
    }
    return len > INT32_MAX ? 0 : static_cast<int32_t>(len);
}

int32_t rotary_dims(int32_t head_dim, float factor) { return rope_decoder::rotary_dims(head_dim, factor); }

ggml_type kv_type_of(int32_t selector) { return selector == HARKWELL_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

}  // namespace harkwell::moonshine
