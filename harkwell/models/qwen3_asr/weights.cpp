// Qwen3-ASR weights: every tensor bound by name, type and shape, in table order; the first failure ends the
// binding.
#include "core/blocks/gated_layers.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "core/weights.h"
#include "models/qwen3_asr/qwen3_asr.h"

namespace harkwell::qwen3_asr {

namespace {

// Binds the tensors of a loaded ggml context to the fields of QwenAsrWeights, deriving each
// expected shape from the hyper-parameters. It goes from the convolution front through the encoder
// blocks and output projections to the decoder. One binder is shared by nearly all of these steps
// and is asked for its state after each group, so a bad file stops the work early.
constexpr const char * kFamily = "qwen3_asr";

// Bias and norm vectors are accepted only as F32, while the larger matrices may use any type in
// core::matrix_types().
const std::vector<ggml_type> & kVec = core::f32_types();
const std::vector<ggml_type> & kConv = core::conv_types();

std::string at(const char * format, int i) { return core::Binder::name(format, i); }

}  // namespace

// On failure w may be partly filled, so the caller must not use it unless the status is
// HARKWELL_OK.
harkwell_status build_qwen3_asr_weights(ggml_context * ctx, const QwenAsrHParams & hp, QwenAsrWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & M = core::matrix_types();
    const int64_t d = hp.enc_d_model, C = hp.enc_downsample_hidden, F = hp.enc_ffn_dim, O = hp.enc_output_dim;
    int64_t m = hp.enc_num_mel_bins;
    // Each of the three convolutions halves the mel axis, rounding up: 128 gives 64, 32, 16, and
    // an odd 81 gives 41, 21, 11.
    for (int i = 0; i < 3; ++i) m = (m + 1) / 2;  // M'
    core::Binder bind(ctx, kFamily, true);  // the first failure is the one message
    w.conv_w[0] = bind("enc.conv.0.weight", kConv, {3, 3, 1, C});
    w.conv_b[0] = bind("enc.conv.0.bias", kVec, {C});
    w.conv_w[1] = bind("enc.conv.1.weight", kConv, {3, 3, C, C});
    w.conv_b[1] = bind("enc.conv.1.bias", kVec, {C});
    w.conv_w[2] = bind("enc.conv.2.weight", kConv, {3, 3, C, C});
    w.conv_b[2] = bind("enc.conv.2.bias", kVec, {C});
    // The input width is channels times the remaining mel bins, because both axes are flattened
    // into one row per time step.
    w.conv_out = bind("enc.conv_out.weight", M, {C * m, d});
    if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;

    // Sized before the loop, which binds straight into the elements.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        transformer::bind_encoder_block(bind, at("enc.blocks.%d", i), d, F, M, {}, w.enc_blocks[static_cast<size_t>(i)]);
        if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
    }
    w.ln_post_w = bind("enc.ln_post.weight", kVec, {d});
    w.ln_post_b = bind("enc.ln_post.bias", kVec, {d});
    w.proj1_w = bind("enc.proj1.weight", M, {d, d});
    w.proj1_b = bind("enc.proj1.bias", kVec, {d});
    w.proj2_w = bind("enc.proj2.weight", M, {d, O});
    w.proj2_b = bind("enc.proj2.bias", kVec, {O});
    if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;

    const int64_t H = hp.dec.hidden_size, V = hp.dec.vocab_size, I = hp.dec.intermediate_size;
    // Attention widths come from the head counts and head_dim, not from H, so they may differ from
    // it: 16 heads of 128 give Q = 2048, and 8 key/value heads give Kv = 1024.
    const int64_t hd = hp.dec.head_dim, Q = hp.dec.n_heads * hd, Kv = hp.dec.n_kv_heads * hd;
    w.token_embd = core::bind_token_table(ctx, kFamily, H, V);
    // The token table is bound outside the binder, so bind.ok() would not report its failure and
    // the pointer is tested itself.
    if (w.token_embd == nullptr) return HARKWELL_ERR_GGUF_LOAD;

    const causal_lm::GatedLayerTable layers{.mismatch = "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)"};
    if (harkwell_status s = causal_lm::bind_gated_layers(bind, layers, {H, Q, Kv, hd, I}, hp.dec.n_layers, w.dec_blocks);
        s != HARKWELL_OK)
        return s;
    w.output_norm = bind("dec.output_norm.weight", kVec, {H});
    return bind.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::qwen3_asr
