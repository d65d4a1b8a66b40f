// Voxtral weights: every tensor bound by name, type and shape in table order; the first failure ends the
// binding.
#include <cstdio>

#include "core/blocks/gated_layers.h"
#include "core/blocks/transformer.h"
#include "core/weights.h"
#include "models/voxtral/voxtral.h"

namespace harkwell::voxtral {

namespace {

constexpr const char * kFamily = "voxtral";

const std::vector<ggml_type> & kF32 = core::f32_types();
const std::vector<ggml_type> & kConv = core::conv_types();

}  // namespace

// Binds in four groups (stem, encoder blocks, projector with embeddings, decoder) and tests the
// binder after each, so a missing or misshapen tensor stops the work before the next group starts.
// On failure w stays partly filled and must not be used.
harkwell_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & M = core::matrix_types();
    const int64_t d = hp.encoder_d_model, f = hp.encoder_ffn_dim, mels = hp.encoder_num_mel_bins;
    const int64_t h = hp.dec.hidden_size, i = hp.dec.intermediate_size, V = hp.dec.vocab_size;
    // Projection widths come from head count times head_dim, not from h, so q may differ from the
    // hidden size. 32 heads of 128 give q = 4096, and 8 key/value heads give kv = 1024. The cast
    // makes the product 64-bit.
    const int64_t q = static_cast<int64_t>(hp.dec.n_heads) * hp.dec.head_dim;
    const int64_t kv = static_cast<int64_t>(hp.dec.n_kv_heads) * hp.dec.head_dim;
    core::Binder b(ctx, kFamily, true);  // the first failure is the one message

    w.conv0_w = b("enc.conv.0.weight", kConv, {3, mels, d});
    w.conv0_b = b("enc.conv.0.bias", kF32, {d});
    w.conv1_w = b("enc.conv.1.weight", kConv, {3, d, d});
    w.conv1_b = b("enc.conv.1.bias", kF32, {d});
    w.pos_emb = b("enc.pos_emb.weight", kF32, {d, hp.encoder_max_source_positions});
    w.ln_post_w = b("enc.ln_post.weight", kF32, {d});
    w.ln_post_b = b("enc.ln_post.bias", kF32, {d});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;

    // Sized before the loop because each block is bound in place through a reference to its
    // element.
    w.enc_blocks.assign(static_cast<size_t>(hp.encoder_n_layers), {});
    for (int n = 0; n < hp.encoder_n_layers; ++n) {
        transformer::bind_encoder_block(b, core::Binder::name("enc.blocks.%d", n), d, f, M, {.key_bias = false},
                                        w.enc_blocks[static_cast<size_t>(n)]);
        if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
    }

    // Both matrices end in h, the decoder's hidden size, which lets a projected audio row take the
    // place of a token embedding.
    w.proj_linear_1 = b("proj.linear_1.weight", M, {hp.projector_input_dim, h});
    w.proj_linear_2 = b("proj.linear_2.weight", M, {h, h});
    w.token_embd = b("dec.token_embd.weight", M, {h, V});
    w.output = b("dec.output.weight", M, {h, V});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;

    const causal_lm::GatedLayerTable layers{.qk_norm = false,
                                            .mismatch = "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)"};
    // This call reports its own status, which is passed on unchanged instead of being folded into
    // the GGUF load error.
    if (harkwell_status s =
            causal_lm::bind_gated_layers(b, layers, {h, q, kv, hp.dec.head_dim, i}, hp.dec.n_layers, w.dec_blocks);
        s != HARKWELL_OK)
        return s;
    w.output_norm = b("dec.output_norm.weight", kF32, {h});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::voxtral
