// FunASR-Nano weights: every tensor bound by name, type and shape, in table order; the first failure ends
// the binding.
#include "core/blocks/gated_layers.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "core/blocks/sanm_stack.h"
#include "core/weights.h"
#include "models/funasr_nano/funasr_nano.h"

namespace harkwell::funasr_nano {

namespace {

constexpr const char * kFamily = "funasr_nano";

const std::vector<ggml_type> & kF32 = core::f32_types();

std::string at(const char * format, int i) { return core::Binder::name(format, i); }

}  // namespace

// Binds the encoder, the adaptor and then the decoder into w. On failure w may be partly filled,
// so callers must not use it unless the status is HARKWELL_OK.
harkwell_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHParams & hp, FunAsrNanoWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & M = core::matrix_types();
    if (sanm::bind_encoder(ctx, hp.enc.sizes(), kFamily, w.enc) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;

    core::Binder bind(ctx, kFamily, true);  // the first failure is the one message
    const int64_t E = hp.adaptor_encoder_dim, P = hp.adaptor_pre_ffn_dim, L = hp.adaptor_llm_dim;
    const int64_t F = hp.adaptor_block_ffn_dim;
    // Shapes follow ggml order, input width first: {E, P} maps E values to P, and the bias
    // therefore has P entries.
    w.adaptor_linear1_w = bind("adaptor.linear1.weight", M, {E, P});
    w.adaptor_linear1_b = bind("adaptor.linear1.bias", kF32, {P});
    w.adaptor_linear2_w = bind("adaptor.linear2.weight", M, {P, L});
    w.adaptor_linear2_b = bind("adaptor.linear2.bias", kF32, {L});
    // bind collects failures instead of returning them, so ok() is asked after each group.
    if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
    // Sized before the loop, which fills the blocks by index.
    w.adaptor_blocks.assign(static_cast<size_t>(hp.adaptor_n_blocks), {});
    for (int i = 0; i < hp.adaptor_n_blocks; ++i) {
        transformer::bind_encoder_block(bind, at("adaptor.blocks.%d", i), L, F, M, {}, w.adaptor_blocks[static_cast<size_t>(i)]);
        if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
    }

    const int64_t H = hp.dec.hidden_size, V = hp.dec.vocab_size, I = hp.dec.intermediate_size;
    // Query and key/value widths come from the head size, not from H, so they may differ from it.
    // With 16 heads, 4 key/value heads and a head size of 128, Q is 2048 and Kv is 512.
    const int64_t hd = hp.dec.head_dim, Q = hp.dec.n_heads * hd, Kv = hp.dec.n_kv_heads * hd;
    // This goes past bind, so ok() would not report its failure and the pointer is tested by
    // itself.
    w.token_embd = core::bind_token_table(ctx, kFamily, H, V);
    if (w.token_embd == nullptr) return HARKWELL_ERR_GGUF_LOAD;

    const causal_lm::GatedLayerTable layers{.prefix = "dec.layers.%d.",
                                            .mismatch = "funasr_nano: ffn gate/up dtype mismatch at layer %d"};
    if (harkwell_status s = causal_lm::bind_gated_layers(bind, layers, {H, Q, Kv, hd, I}, hp.dec.n_layers, w.layers);
        s != HARKWELL_OK)
        return s;
    w.output_norm = bind("dec.output_norm.weight", kF32, {H});
    return bind.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::funasr_nano
