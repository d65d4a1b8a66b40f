// Whisper weights: every tensor bound by name, type and extents, in table order; the first failure ends the
// binding with the core's message naming the tensor.
#include <cstdio>
#include <string>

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
    // A block's pre-norm attention: "<block>.<norm>.weight" / ".bias", then q (with bias), k (without), v and out
    // (with) under "<block>.<attn>.", all D wide.
    struct Attention {
        ggml_tensor *& norm_w, *& norm_b, *& q_w, *& q_b, *& k_w, *& v_w, *& v_b, *& out_w, *& out_b;
    };
    void attention(const char * block, int i, const char * norm, const char * attn, int64_t D,
                   const std::vector<ggml_type> & M, Attention a) {
        const std::string n = std::string(block) + "." + norm + ".", p = std::string(block) + "." + attn + ".";
        layer(a.norm_w, (n + "weight").c_str(), i, kF32, {D});
        layer(a.norm_b, (n + "bias").c_str(), i, kF32, {D});
        layer(a.q_w, (p + "q.weight").c_str(), i, M, {D, D});
        layer(a.q_b, (p + "q.bias").c_str(), i, kF32, {D});
        layer(a.k_w, (p + "k.weight").c_str(), i, M, {D, D});
        layer(a.v_w, (p + "v.weight").c_str(), i, M, {D, D});
        layer(a.v_b, (p + "v.bias").c_str(), i, kF32, {D});
        layer(a.out_w, (p + "out.weight").c_str(), i, M, {D, D});
        layer(a.out_b, (p + "out.bias").c_str(), i, kF32, {D});
    }
    // A block's "norm_ffn" and its fc1 [D, F] / fc2 [F, D] with biases.
    struct Ffn {
        ggml_tensor *& norm_w, *& norm_b, *& fc1_w, *& fc1_b, *& fc2_w, *& fc2_b;
    };
    void ffn(const char * block, int i, int64_t D, int64_t F, const std::vector<ggml_type> & M, Ffn f) {
        const std::string p = std::string(block) + ".";
        layer(f.norm_w, (p + "norm_ffn.weight").c_str(), i, kF32, {D});
        layer(f.norm_b, (p + "norm_ffn.bias").c_str(), i, kF32, {D});
        layer(f.fc1_w, (p + "ffn.fc1.weight").c_str(), i, M, {D, F});
        layer(f.fc1_b, (p + "ffn.fc1.bias").c_str(), i, kF32, {F});
        layer(f.fc2_w, (p + "ffn.fc2.weight").c_str(), i, M, {F, D});
        layer(f.fc2_b, (p + "ffn.fc2.bias").c_str(), i, kF32, {D});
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
        b.attention("enc.blocks.%d", i, "norm_attn", "attn", D, M,
                    {e.norm_attn_w, e.norm_attn_b, e.q_w, e.q_b, e.k_w, e.v_w, e.v_b, e.out_w, e.out_b});
        b.ffn("enc.blocks.%d", i, D, F, M, {e.norm_ffn_w, e.norm_ffn_b, e.fc1_w, e.fc1_b, e.fc2_w, e.fc2_b});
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
        b.attention("dec.blocks.%d", i, "norm_self", "self_attn", D, M,
                    {d.norm_self_w, d.norm_self_b, d.self_q_w, d.self_q_b, d.self_k_w, d.self_v_w, d.self_v_b,
                     d.self_out_w, d.self_out_b});
        b.attention("dec.blocks.%d", i, "norm_cross", "cross_attn", D, M,
                    {d.norm_cross_w, d.norm_cross_b, d.cross_q_w, d.cross_q_b, d.cross_k_w, d.cross_v_w, d.cross_v_b,
                     d.cross_out_w, d.cross_out_b});
        b.ffn("dec.blocks.%d", i, D, F, M, {d.norm_ffn_w, d.norm_ffn_b, d.fc1_w, d.fc1_b, d.fc2_w, d.fc2_b});
        w.dec_blocks.push_back(d);
    }
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::whisper
