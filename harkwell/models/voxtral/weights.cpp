// Voxtral weights: every tensor bound by name, type and shape in table order; the first failure ends the
// binding.
#include <cstdio>

#include "core/log.h"
#include "core/weights.h"
#include "models/voxtral/voxtral.h"

namespace harkwell::voxtral {

namespace {

constexpr const char * kFamily = "voxtral";

const std::vector<ggml_type> kF32{GGML_TYPE_F32};
const std::vector<ggml_type> kConv{GGML_TYPE_F32, GGML_TYPE_F16};

}  // namespace

harkwell_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & M = core::matrix_types();
    const int64_t d = hp.encoder_d_model, f = hp.encoder_ffn_dim, mels = hp.encoder_num_mel_bins;
    const int64_t h = hp.dec.hidden_size, i = hp.dec.intermediate_size, V = hp.dec.vocab_size;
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

    w.enc_blocks.assign(static_cast<size_t>(hp.encoder_n_layers), {});
    w.dec_blocks.assign(static_cast<size_t>(hp.dec.n_layers), {});
    for (int n = 0; n < hp.encoder_n_layers; ++n) {
        VoxtralEncBlock & e = w.enc_blocks[static_cast<size_t>(n)];
        e.norm_attn_w = b("enc.blocks.%d.norm_attn.weight", n, kF32, {d});
        e.norm_attn_b = b("enc.blocks.%d.norm_attn.bias", n, kF32, {d});
        e.q_w = b("enc.blocks.%d.attn.q.weight", n, M, {d, d});
        e.q_b = b("enc.blocks.%d.attn.q.bias", n, kF32, {d});
        e.k_w = b("enc.blocks.%d.attn.k.weight", n, M, {d, d});
        e.v_w = b("enc.blocks.%d.attn.v.weight", n, M, {d, d});
        e.v_b = b("enc.blocks.%d.attn.v.bias", n, kF32, {d});
        e.out_w = b("enc.blocks.%d.attn.out.weight", n, M, {d, d});
        e.out_b = b("enc.blocks.%d.attn.out.bias", n, kF32, {d});
        e.norm_ffn_w = b("enc.blocks.%d.norm_ffn.weight", n, kF32, {d});
        e.norm_ffn_b = b("enc.blocks.%d.norm_ffn.bias", n, kF32, {d});
        e.fc1_w = b("enc.blocks.%d.ffn.fc1.weight", n, M, {d, f});
        e.fc1_b = b("enc.blocks.%d.ffn.fc1.bias", n, kF32, {f});
        e.fc2_w = b("enc.blocks.%d.ffn.fc2.weight", n, M, {f, d});
        e.fc2_b = b("enc.blocks.%d.ffn.fc2.bias", n, kF32, {d});
        if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
    }

    w.proj_linear_1 = b("proj.linear_1.weight", M, {hp.projector_input_dim, h});
    w.proj_linear_2 = b("proj.linear_2.weight", M, {h, h});
    w.token_embd = b("dec.token_embd.weight", M, {h, V});
    w.output = b("dec.output.weight", M, {h, V});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;

    for (int n = 0; n < hp.dec.n_layers; ++n) {
        VoxtralDecBlock & l = w.dec_blocks[static_cast<size_t>(n)];
        l.norm_attn = b("dec.blocks.%d.norm_attn.weight", n, kF32, {h});
        l.norm_ffn = b("dec.blocks.%d.norm_ffn.weight", n, kF32, {h});
        l.q = b("dec.blocks.%d.attn.q.weight", n, M, {h, q});
        l.k = b("dec.blocks.%d.attn.k.weight", n, M, {h, kv});
        l.v = b("dec.blocks.%d.attn.v.weight", n, M, {h, kv});
        l.o = b("dec.blocks.%d.attn.o.weight", n, M, {q, h});
        l.gate = b("dec.blocks.%d.ffn.gate.weight", n, M, {h, i});
        l.up = b("dec.blocks.%d.ffn.up.weight", n, M, {h, i});
        l.down = b("dec.blocks.%d.ffn.down.weight", n, M, {i, h});
        if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
        if (l.gate->type != l.up->type) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", n,
                    static_cast<int>(l.gate->type), static_cast<int>(l.up->type));
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    w.output_norm = b("dec.output_norm.weight", kF32, {h});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::voxtral
