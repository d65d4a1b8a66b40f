// Moonshine hyper-parameters: the stt.moonshine. keys, their checks, and the sizes derived from them.
#include <cmath>

#include "core/family_kv.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "models/moonshine/moonshine.h"

namespace harkwell::moonshine {

namespace {

// Fills MoonshineHParams from the file's metadata and refuses settings the graphs cannot run.
// read_moonshine_hparams first reads all keys and then checks them, in an order where later tests
// divide by or index into values that earlier ones have vetted. encoder_frames predicts the
// encoder length from a sample count, and the graph builder sizes its inputs with it. The
// remaining functions are small conversions shared with the graphs and the cache.
constexpr const char * kFamily = "moonshine";

using core::refuse;

}  // namespace

// Returns the first problem found. `hp` is written along the way, so after an error it holds a
// mixture and must be dropped.
harkwell_status read_moonshine_hparams(const gguf_context * gguf, MoonshineHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    // The reader carries its status along, so the reads below need only one check at the end.
    family_kv::TableReader r{gguf, kFamily};
    EncoderHParams & e = hp.encoder;
    DecoderHParams & d = hp.decoder;
    rope_stack::read_stack_keys(r, "stt.moonshine.encoder.", false, e);
    rope_stack::read_decoder_keys(r, "stt.moonshine.decoder.", false, true, d);
    rope_stack::read_token_keys(r, "stt.moonshine.", 0.9f, hp);
    r.arr("stt.moonshine.conv_stem.channels", hp.conv_stem.channels);
    r.arr("stt.moonshine.conv_stem.kernel_sizes", hp.conv_stem.kernel_sizes);
    r.arr("stt.moonshine.conv_stem.strides", hp.conv_stem.strides);
    r.opt_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 1, hp.conv_stem.groupnorm_num_groups);
    r.opt_f32("stt.moonshine.conv_stem.groupnorm_eps", 1e-5f, hp.conv_stem.groupnorm_eps, FloatRange::Positive);
    rope_stack::read_frontend_keys(r, hp);
    if (r.status != HARKWELL_OK) return r.status;

    // Comes before the divisibility tests, since a head count of 0 would make the remainder
    // undefined.
    if (e.n_layers <= 0 || e.d_model <= 0 || e.n_heads <= 0 || e.ffn_dim <= 0)
        return refuse("moonshine: encoder hparams must be positive");
    // heads_of divides these as integers: a width of 288 with 8 heads gives 36, while any
    // remainder would lose channels when the heads are split.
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
    // decoder_view uses the token embedding as the output head, so there is no place for a
    // separate one.
    if (!d.tie_word_embeddings)
        return refuse("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                      "lm_head tensor)");
    if (hp.attention_bias)
        return refuse("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    if (harkwell_status s = rope_stack::check_rotary_factor(hp, kFamily); s != HARKWELL_OK) return s;
    // The graphs rotate at least one pair: without one the position inputs drop out of the graph.
    for (const int32_t head : {e.d_model / e.n_heads, d.d_model / d.n_heads})
        if (rotary_dims(head, hp.partial_rotary_factor) < 2)
            return refuse("moonshine: partial_rotary_factor=%g rotates no pair of a %d-wide head",
                          static_cast<double>(hp.partial_rotary_factor), head);
    if (harkwell_status s = rope_stack::check_raw_frontend(hp, kFamily); s != HARKWELL_OK) return s;
    const ConvStemHParams & c = hp.conv_stem;
    // The sizes must be known before the fixed indexing below, here and in the graph builder.
    if (c.channels.size() != 3 || c.kernel_sizes.size() != 3 || c.strides.size() != 3)
        return refuse("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                      c.channels.size(), c.kernel_sizes.size(), c.strides.size());
    // The graph reshapes the first convolution's output to d_model channels and feeds the third
    // one's to the blocks. The middle width is free.
    if (c.channels[0] != e.d_model || c.channels[2] != e.d_model)
        return refuse("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c.channels[0],
                      c.channels[1], c.channels[2], e.d_model);
    // The frame count divides by the strides and the kernels size the convolutions.
    for (size_t i = 0; i < 3; ++i) {
        // With both at least 1, encoder_frames returns 0 only for audio that is too short or
        // yields more frames than fit in 32 bits.
        if (c.kernel_sizes[i] < 1 || c.strides[i] < 1)
            return refuse("moonshine: conv stem kernel_sizes [%d, %d, %d] and strides [%d, %d, %d] must be >= 1",
                          c.kernel_sizes[0], c.kernel_sizes[1], c.kernel_sizes[2], c.strides[0], c.strides[1],
                          c.strides[2]);
    }
    // The graph normalizes over all channels at once, which matches a single group only.
    if (c.groupnorm_num_groups != 1)
        return refuse("moonshine: only num_groups=1 GroupNorm is supported (got %d)", c.groupnorm_num_groups);
    return rope_stack::check_tokens(hp, d.vocab_size, kFamily, "stt.moonshine.");
}

// Applies (len - k) / s + 1 three times, as unpadded convolutions do. With kernels 127, 7, 3 and
// strides 64, 3, 2, for example, 16000 samples become 249, then 81, then 40 frames.
int32_t encoder_frames(const MoonshineHParams & hp, int64_t n) {
    const auto & k = hp.conv_stem.kernel_sizes;
    const auto & s = hp.conv_stem.strides;
    // Makes its own checks, so it gives 0 even for hyper-parameters that were never validated.
    if (k.size() < 3 || s.size() < 3 || n <= 0) return 0;
    int64_t len = n;
    for (size_t i = 0; i < 3; ++i) {
        // A length below the kernel has no full window. Without this test the truncating division
        // could turn a negative difference into a false frame.
        if (k[i] < 1 || s[i] < 1 || len < k[i]) return 0;
        len = (len - k[i]) / s[i] + 1;
    }
    // A count that does not fit is reported as 0, which build_encoder_graph treats as an error,
    // rather than being cut to a wrong value.
    return len > INT32_MAX ? 0 : static_cast<int32_t>(len);
}

int32_t rotary_dims(int32_t head_dim, float factor) { return rope_decoder::rotary_dims(head_dim, factor); }

// Any selector other than the F16 one falls back to F32, the larger and exact format.
ggml_type kv_type_of(int32_t selector) { return selector == HARKWELL_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

}  // namespace harkwell::moonshine
