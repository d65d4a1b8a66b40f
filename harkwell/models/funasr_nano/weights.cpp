// FunASR-Nano weights: every tensor bound by name, type and shape, in table order; the first failure ends
// the binding.
#include "core/log.h"
#include "core/sanm_stack.h"
#include "core/weights.h"
#include "models/funasr_nano/funasr_nano.h"

namespace harkwell::funasr_nano {

namespace {

constexpr const char * kFamily = "funasr_nano";

const std::vector<ggml_type> kF32{GGML_TYPE_F32};

std::string at(const char * format, int i) { return core::Binder::name(format, i); }

}  // namespace

harkwell_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHParams & hp, FunAsrNanoWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & M = core::matrix_types();
    const sanm::EncoderSizes sizes{.d_in = hp.encoder_d_input, .d_model = hp.encoder_d_model, .d_ff = hp.encoder_d_ff,
                                   .kernel_size = hp.encoder_kernel_size, .n_blocks = hp.encoder_n_blocks,
                                   .tp_blocks = hp.encoder_tp_blocks};
    if (sanm::bind_encoder(ctx, sizes, kFamily, w.enc) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;

    core::Binder bind(ctx, kFamily, true);  // the first failure is the one message
    const int64_t E = hp.adaptor_encoder_dim, P = hp.adaptor_pre_ffn_dim, L = hp.adaptor_llm_dim;
    const int64_t F = hp.adaptor_block_ffn_dim;
    w.adaptor_linear1_w = bind("adaptor.linear1.weight", M, {E, P});
    w.adaptor_linear1_b = bind("adaptor.linear1.bias", kF32, {P});
    w.adaptor_linear2_w = bind("adaptor.linear2.weight", M, {P, L});
    w.adaptor_linear2_b = bind("adaptor.linear2.bias", kF32, {L});
    if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
    w.adaptor_blocks.assign(static_cast<size_t>(hp.adaptor_n_blocks), {});
    for (int i = 0; i < hp.adaptor_n_blocks; ++i) {
        AdaptorBlock & a = w.adaptor_blocks[i];
        const std::string p = at("adaptor.blocks.%d", i);
        a.norm_attn_w = bind(p + ".norm_attn.weight", kF32, {L});
        a.norm_attn_b = bind(p + ".norm_attn.bias", kF32, {L});
        a.q_w = bind(p + ".attn.q.weight", M, {L, L});
        a.q_b = bind(p + ".attn.q.bias", kF32, {L});
        a.k_w = bind(p + ".attn.k.weight", M, {L, L});
        a.k_b = bind(p + ".attn.k.bias", kF32, {L});
        a.v_w = bind(p + ".attn.v.weight", M, {L, L});
        a.v_b = bind(p + ".attn.v.bias", kF32, {L});
        a.out_w = bind(p + ".attn.out.weight", M, {L, L});
        a.out_b = bind(p + ".attn.out.bias", kF32, {L});
        a.norm_ffn_w = bind(p + ".norm_ffn.weight", kF32, {L});
        a.norm_ffn_b = bind(p + ".norm_ffn.bias", kF32, {L});
        a.fc1_w = bind(p + ".ffn.fc1.weight", M, {L, F});
        a.fc1_b = bind(p + ".ffn.fc1.bias", kF32, {F});
        a.fc2_w = bind(p + ".ffn.fc2.weight", M, {F, L});
        a.fc2_b = bind(p + ".ffn.fc2.bias", kF32, {L});
        if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
    }

    const int64_t H = hp.dec.hidden_size, V = hp.dec.vocab_size, I = hp.dec.intermediate_size;
    const int64_t hd = hp.dec.head_dim, Q = hp.dec.n_heads * hd, Kv = hp.dec.n_kv_heads * hd;
    w.token_embd = core::bind_token_table(ctx, kFamily, H, V);
    if (w.token_embd == nullptr) return HARKWELL_ERR_GGUF_LOAD;

    w.layers.assign(static_cast<size_t>(hp.dec.n_layers), {});
    for (int i = 0; i < hp.dec.n_layers; ++i) {
        DecBlock & d = w.layers[i];
        d.attn_norm = bind(at("dec.layers.%d.norm_attn.weight", i), kF32, {H});
        d.ffn_norm = bind(at("dec.layers.%d.norm_ffn.weight", i), kF32, {H});
        d.wq = bind(at("dec.layers.%d.attn.q.weight", i), M, {H, Q});
        d.wk = bind(at("dec.layers.%d.attn.k.weight", i), M, {H, Kv});
        d.wv = bind(at("dec.layers.%d.attn.v.weight", i), M, {H, Kv});
        d.wo = bind(at("dec.layers.%d.attn.o.weight", i), M, {Q, H});
        d.q_norm = bind(at("dec.layers.%d.attn.q_norm.weight", i), kF32, {hd});
        d.k_norm = bind(at("dec.layers.%d.attn.k_norm.weight", i), kF32, {hd});
        d.ffn_gate = bind(at("dec.layers.%d.ffn.gate.weight", i), M, {H, I});
        d.ffn_up = bind(at("dec.layers.%d.ffn.up.weight", i), M, {H, I});
        d.ffn_down = bind(at("dec.layers.%d.ffn.down.weight", i), M, {I, H});
        if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
        if (d.ffn_gate->type != d.ffn_up->type) {
            log_msg(HARKWELL_LOG_ERROR, "funasr_nano: ffn gate/up dtype mismatch at layer %d", i);
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    w.output_norm = bind("dec.output_norm.weight", kF32, {H});
    return bind.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::funasr_nano
