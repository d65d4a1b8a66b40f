// Whisper weights: every tensor bound by name, type and extents, in table order; the first failure ends the
// binding with the core's message naming the tensor.
#include <vector>

#include "core/weights.h"
#include "models/whisper/whisper.h"

namespace harkwell::whisper {

namespace {

const std::vector<ggml_type> & kF32 = core::f32_types();

constexpr encdec::PrenormNames kDecoderLayer{
    "dec.blocks.%d.",
    "norm_self", "self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out",
    "norm_cross", "cross_attn.q", "cross_attn.k", "cross_attn.v", "cross_attn.out",
    "norm_ffn", "ffn.fc1", "ffn.fc2", /*key_bias=*/false};

}  // namespace

harkwell_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const std::vector<ggml_type> & M = core::matrix_types();
    core::Binder b(ctx, k_default_variant, true);  // the first failure is the one message
    const int64_t mels = hp.num_mel_bins;
    w.mel_filterbank = b("frontend.mel_filterbank", kF32, {hp.n_fft / 2 + 1, mels});
    w.window = b("frontend.window", kF32, {hp.n_fft});

    const int64_t D = hp.encoder_d_model, F = hp.encoder_ffn_dim;
    transformer::bind_conv_stem(b, mels, D, w.stem);
    w.enc_pos_emb = b("enc.pos_emb.weight", kF32, {D, hp.max_source_positions});
    w.enc_norm_w = b("enc.final_norm.weight", kF32, {D});
    w.enc_norm_b = b("enc.final_norm.bias", kF32, {D});
    // Blocks are appended as they bind: a hostile layer count stops at the first missing block instead of
    // sizing a vector from it.
    w.enc_blocks.clear();
    for (int i = 0; i < hp.encoder_n_layers && b.ok(); ++i) {
        WhisperEncBlock e;
        transformer::bind_encoder_block(b, core::Binder::name("enc.blocks.%d", i), D, F, M, {.key_bias = false}, e);
        w.enc_blocks.push_back(e);
    }

    const int64_t Dd = hp.decoder_d_model;
    w.token_embd = b("dec.token_embd.weight", M, {Dd, hp.vocab_size});
    w.dec_pos_emb = b("dec.pos_emb.weight", kF32, {Dd, hp.max_target_positions});
    w.dec_norm_w = b("dec.final_norm.weight", kF32, {Dd});
    w.dec_norm_b = b("dec.final_norm.bias", kF32, {Dd});
    encdec::bind_prenorm_layers(b, kDecoderLayer, hp.decoder_n_layers, Dd, hp.decoder_ffn_dim, M, w.dec_blocks);
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::whisper
