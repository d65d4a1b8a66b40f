// Whisper weights: every tensor bound by name, type and extents, in table order; the first failure ends the
// binding with the core's message naming the tensor.
#include <cstdio>

#include "core/weights.h"
#include "models/whisper/whisper.h"

namespace harkwell::whisper {

namespace {

const std::vector<ggml_type> kF32{GGML_TYPE_F32};
const std::vector<ggml_type> kConv{GGML_TYPE_F32, GGML_TYPE_F16};

class Bind {
public:
    explicit Bind(ggml_context * ctx) : ctx_(ctx) {}

    void operator()(ggml_tensor *& slot, const char * name, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne) {
        if (!ok_) return;
        slot = weights::find_tensor(ctx_, name, types, ne, k_default_variant);
        ok_ = slot != nullptr;
    }
    void layer(ggml_tensor *& slot, const char * format, int layer, const std::vector<ggml_type> & types,
               const std::vector<int64_t> & ne) {
        if (!ok_) return;
        char name[128];
        std::snprintf(name, sizeof name, format, layer);
        (*this)(slot, name, types, ne);
    }
    bool ok() const { return ok_; }

private:
    ggml_context * ctx_;
    bool ok_ = true;
};

}  // namespace

transformer::EncoderBlockView WhisperEncBlock::view() const {
    transformer::EncoderBlockView v;
    v.norm_attn_w = norm_attn_w;
    v.norm_attn_b = norm_attn_b;
    v.q_w = q_w;
    v.q_b = q_b;
    v.k_w = k_w;
    v.v_w = v_w;
    v.v_b = v_b;
    v.out_w = out_w;
    v.out_b = out_b;
    v.norm_ffn_w = norm_ffn_w;
    v.norm_ffn_b = norm_ffn_b;
    v.fc1_w = fc1_w;
    v.fc1_b = fc1_b;
    v.fc2_w = fc2_w;
    v.fc2_b = fc2_b;
    return v;
}

harkwell_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const std::vector<ggml_type> & M = core::matrix_types();
    Bind b(ctx);
    const int64_t mels = hp.num_mel_bins;
    b(w.mel_filterbank, "frontend.mel_filterbank", kF32, {hp.n_fft / 2 + 1, mels});
    b(w.window, "frontend.window", kF32, {hp.n_fft});

    int64_t D = hp.encoder_d_model, F = hp.encoder_ffn_dim;
    b(w.conv0_w, "enc.conv.0.weight", kConv, {3, mels, D});
    b(w.conv0_b, "enc.conv.0.bias", kF32, {D});
    b(w.conv1_w, "enc.conv.1.weight", kConv, {3, D, D});
    b(w.conv1_b, "enc.conv.1.bias", kF32, {D});
    b(w.enc_pos_emb, "enc.pos_emb.weight", kF32, {D, hp.max_source_positions});
    b(w.enc_norm_w, "enc.final_norm.weight", kF32, {D});
    b(w.enc_norm_b, "enc.final_norm.bias", kF32, {D});
    // Blocks are appended as they bind: a hostile layer count stops at the first missing block instead of
    // sizing a vector from it.
    w.enc_blocks.clear();
    for (int i = 0; i < hp.encoder_n_layers && b.ok(); ++i) {
        WhisperEncBlock e;
        b.layer(e.norm_attn_w, "enc.blocks.%d.norm_attn.weight", i, kF32, {D});
        b.layer(e.norm_attn_b, "enc.blocks.%d.norm_attn.bias", i, kF32, {D});
        b.layer(e.q_w, "enc.blocks.%d.attn.q.weight", i, M, {D, D});
        b.layer(e.q_b, "enc.blocks.%d.attn.q.bias", i, kF32, {D});
        b.layer(e.k_w, "enc.blocks.%d.attn.k.weight", i, M, {D, D});
        b.layer(e.v_w, "enc.blocks.%d.attn.v.weight", i, M, {D, D});
        b.layer(e.v_b, "enc.blocks.%d.attn.v.bias", i, kF32, {D});
        b.layer(e.out_w, "enc.blocks.%d.attn.out.weight", i, M, {D, D});
        b.layer(e.out_b, "enc.blocks.%d.attn.out.bias", i, kF32, {D});
        b.layer(e.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", i, kF32, {D});
        b.layer(e.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", i, kF32, {D});
        b.layer(e.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, M, {D, F});
        b.layer(e.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, kF32, {F});
        b.layer(e.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, M, {F, D});
        b.layer(e.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, kF32, {D});
        w.enc_blocks.push_back(e);
    }

    D = hp.decoder_d_model;
    F = hp.decoder_ffn_dim;
    b(w.token_embd, "dec.token_embd.weight", M, {D, hp.vocab_size});
    b(w.dec_pos_emb, "dec.pos_emb.weight", kF32, {D, hp.max_target_positions});
    b(w.dec_norm_w, "dec.final_norm.weight", kF32, {D});
    b(w.dec_norm_b, "dec.final_norm.bias", kF32, {D});
    w.dec_blocks.clear();
    for (int i = 0; i < hp.decoder_n_layers && b.ok(); ++i) {
        WhisperDecBlock d;
        b.layer(d.norm_self_w, "dec.blocks.%d.norm_self.weight", i, kF32, {D});
        b.layer(d.norm_self_b, "dec.blocks.%d.norm_self.bias", i, kF32, {D});
        b.layer(d.self_q_w, "dec.blocks.%d.self_attn.q.weight", i, M, {D, D});
        b.layer(d.self_q_b, "dec.blocks.%d.self_attn.q.bias", i, kF32, {D});
        b.layer(d.self_k_w, "dec.blocks.%d.self_attn.k.weight", i, M, {D, D});
        b.layer(d.self_v_w, "dec.blocks.%d.self_attn.v.weight", i, M, {D, D});
        b.layer(d.self_v_b, "dec.blocks.%d.self_attn.v.bias", i, kF32, {D});
        b.layer(d.self_out_w, "dec.blocks.%d.self_attn.out.weight", i, M, {D, D});
        b.layer(d.self_out_b, "dec.blocks.%d.self_attn.out.bias", i, kF32, {D});
        b.layer(d.norm_cross_w, "dec.blocks.%d.norm_cross.weight", i, kF32, {D});
        b.layer(d.norm_cross_b, "dec.blocks.%d.norm_cross.bias", i, kF32, {D});
        b.layer(d.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", i, M, {D, D});
        b.layer(d.cross_q_b, "dec.blocks.%d.cross_attn.q.bias", i, kF32, {D});
        b.layer(d.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", i, M, {D, D});
        b.layer(d.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", i, M, {D, D});
        b.layer(d.cross_v_b, "dec.blocks.%d.cross_attn.v.bias", i, kF32, {D});
        b.layer(d.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", i, M, {D, D});
        b.layer(d.cross_out_b, "dec.blocks.%d.cross_attn.out.bias", i, kF32, {D});
        b.layer(d.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", i, kF32, {D});
        b.layer(d.norm_ffn_b, "dec.blocks.%d.norm_ffn.bias", i, kF32, {D});
        b.layer(d.fc1_w, "dec.blocks.%d.ffn.fc1.weight", i, M, {D, F});
        b.layer(d.fc1_b, "dec.blocks.%d.ffn.fc1.bias", i, kF32, {F});
        b.layer(d.fc2_w, "dec.blocks.%d.ffn.fc2.weight", i, M, {F, D});
        b.layer(d.fc2_b, "dec.blocks.%d.ffn.fc2.bias", i, kF32, {D});
        w.dec_blocks.push_back(d);
    }
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::whisper
