// GigaAM weights: the tensors of the table bound by name, type and shape in table order (only the file's
// head), and the host copies the decoders read.
#include "core/log.h"
#include "core/weights.h"
#include "models/gigaam/gigaam.h"

namespace harkwell::gigaam {

namespace {

// Binds the tensors of a ggml context to the weight struct, checking each one against dimensions
// derived from the hyper-parameters, then copies the decoder head into plain float vectors.
// build_gigaam_weights comes first; build_host_decoder_weights follows the pointers it stored, so
// the tensor data must be loaded by then. hp.is_ctc selects the same head in both: a single
// projection for CTC, otherwise predictor and joint. A failed bind ends in an error, whereas a
// failed copy only leaves an empty vector.
constexpr const char * kFamily = "gigaam";
const std::vector<ggml_type> & kF32 = core::f32_types();
const std::vector<ggml_type> & kConv = core::conv_types();

}  // namespace

// Shapes are in ggml order, fastest dimension first: a matrix is {inputs, outputs} and a
// convolution {kernel, input channels, output channels}. On failure w stays partly filled, so its
// pointers count only after HARKWELL_OK.
harkwell_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & M = core::matrix_types();
    // Widened to 64 bits here, so products such as 2 * d and 4 * H below are computed in 64 bits
    // too.
    const int64_t d = hp.d_model, F = hp.d_ff, K = hp.conv_kernel, Ks = hp.subs_kernel_size;
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins: 320 points give 161, the row
    // length of the filter bank.
    const int64_t n_bins = hp.n_fft / 2 + 1;
    core::Binder bind(ctx, kFamily, true);  // the first failure is the one message
    w.mel_filterbank = bind("frontend.mel_filterbank", kF32, {n_bins, hp.num_mels});
    w.window = bind("frontend.window", kF32, {hp.win_length});
    w.conv0_w = bind("enc.pre_encode.conv.0.weight", kConv, {Ks, hp.feat_in, d});
    w.conv0_b = bind("enc.pre_encode.conv.0.bias", kF32, {d});
    w.conv2_w = bind("enc.pre_encode.conv.2.weight", kConv, {Ks, d, d});
    w.conv2_b = bind("enc.pre_encode.conv.2.bias", kF32, {d});
    // Stops before the block loop, since the binder keeps a failure and every later bind would be
    // pointless.
    if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;

    // Grown block by block: a count the file does not back fails at its first missing tensor.
    w.blocks.clear();
    for (int i = 0; i < hp.n_layers; ++i) {
        // The reference is used only within this iteration; the next emplace_back may move the
        // whole vector.
        GigaamBlock & b = w.blocks.emplace_back();
        const std::string p = core::Binder::name("enc.blocks.%d.", i);
        auto vec = [&](const char * n) { return bind(p + n, kF32, {d}); };
        b.norm_ff1_w = vec("norm_ff1.weight");
        b.norm_ff1_b = vec("norm_ff1.bias");
        b.ff1_linear1_w = bind(p + "ff1.linear1.weight", M, {d, F});
        b.ff1_linear1_b = bind(p + "ff1.linear1.bias", kF32, {F});
        b.ff1_linear2_w = bind(p + "ff1.linear2.weight", M, {F, d});
        b.ff1_linear2_b = vec("ff1.linear2.bias");
        b.norm_conv_w = vec("norm_conv.weight");
        b.norm_conv_b = vec("norm_conv.bias");
        // The first pointwise step doubles the channels to 2 * d, yet the depthwise kernel below
        // is d wide, so the step between them has to halve them again.
        b.pointwise1_w = bind(p + "conv.pointwise1.weight", kConv, {1, d, 2 * d});
        b.pointwise1_b = bind(p + "conv.pointwise1.bias", kF32, {2 * d});
        // The middle dimension is 1 because each of the d channels is filtered by its own kernel
        // of K taps.
        b.depthwise_w = bind(p + "conv.depthwise.weight", kConv, {K, 1, d});
        b.depthwise_b = vec("conv.depthwise.bias");
        b.conv_ln_w = vec("conv.ln.weight");
        b.conv_ln_b = vec("conv.ln.bias");
        b.pointwise2_w = bind(p + "conv.pointwise2.weight", kConv, {1, d, d});
        b.pointwise2_b = vec("conv.pointwise2.bias");
        b.norm_attn_w = vec("norm_attn.weight");
        b.norm_attn_b = vec("norm_attn.bias");
        b.linear_q_w = bind(p + "attn.linear_q.weight", M, {d, d});
        b.linear_q_b = vec("attn.linear_q.bias");
        b.linear_k_w = bind(p + "attn.linear_k.weight", M, {d, d});
        b.linear_k_b = vec("attn.linear_k.bias");
        b.linear_v_w = bind(p + "attn.linear_v.weight", M, {d, d});
        b.linear_v_b = vec("attn.linear_v.bias");
        b.linear_out_w = bind(p + "attn.linear_out.weight", M, {d, d});
        b.linear_out_b = vec("attn.linear_out.bias");
        b.norm_ff2_w = vec("norm_ff2.weight");
        b.norm_ff2_b = vec("norm_ff2.bias");
        b.ff2_linear1_w = bind(p + "ff2.linear1.weight", M, {d, F});
        b.ff2_linear1_b = bind(p + "ff2.linear1.bias", kF32, {F});
        b.ff2_linear2_w = bind(p + "ff2.linear2.weight", M, {F, d});
        b.ff2_linear2_b = vec("ff2.linear2.bias");
        b.norm_out_w = vec("norm_out.weight");
        b.norm_out_b = vec("norm_out.bias");
        // Tested once per block, so a damaged layer count adds at most one incomplete block before
        // the load fails.
        if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
    }

    // A CTC model returns from this branch, leaving the predictor and joint fields as they were.
    if (hp.is_ctc) {
        w.ctc_w = bind("head.ctc.weight", kConv, {1, d, hp.head_num_classes});
        w.ctc_b = bind("head.ctc.bias", kF32, {hp.head_num_classes});
        return bind.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
    }
    const int64_t H = hp.pred_hidden, J = hp.joint_hidden, C = hp.joint_n_classes;
    w.pred.embed = bind("pred.embed.weight", M, {H, hp.pred_vocab});
    w.pred.lstm.clear();
    // bind.ok() in the condition ends the loop at the first bad layer; the error itself is
    // reported by the final return, after binds that can no longer succeed as a whole.
    for (int i = 0; i < hp.pred_n_layers && bind.ok(); ++i) {
        GigaamPredictor::LstmLayer & l = w.pred.lstm.emplace_back();
        // Each matrix stacks four hidden-sized parts, hence 4 * H outputs: H = 320 gives {320,
        // 1280}, with a bias of 1280.
        l.wx = bind(core::Binder::name("pred.lstm.%d.Wx", i), M, {H, 4 * H});
        l.wh = bind(core::Binder::name("pred.lstm.%d.Wh", i), M, {H, 4 * H});
        l.bias = bind(core::Binder::name("pred.lstm.%d.bias", i), kF32, {4 * H});
    }
    w.joint_enc_w = bind("joint.enc.weight", M, {d, J});
    w.joint_enc_b = bind("joint.enc.bias", kF32, {J});
    // The encoder side (d wide) and the predictor side (H wide) are both projected to J, the input
    // width of joint.out.
    w.joint_pred_w = bind("joint.pred.weight", M, {H, J});
    w.joint_pred_b = bind("joint.pred.bias", kF32, {J});
    w.joint_out_w = bind("joint.out.weight", M, {J, C});
    w.joint_out_b = bind("joint.out.bias", kF32, {C});
    return bind.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// Returns HARKWELL_OK even when a copy failed, so the status says nothing about completeness; an
// empty vector is the only sign.
harkwell_status build_host_decoder_weights(const GigaamWeights & w, const GigaamHParams & hp, HostDecoderWeights & host) {
    // A tensor without a float conversion leaves its vector empty (logged); the decoders check the sizes.
    auto read = [](const ggml_tensor * t, std::vector<float> & out) {
        // The null test comes first, so an unbound tensor is never read, and clear() also drops
        // values left from an earlier fill.
        if (t == nullptr || !host_decode::read_tensor_f32(t, kFamily, out)) out.clear();
    };
    if (hp.is_ctc) {
        read(w.ctc_w, host.ctc_w);
        read(w.ctc_b, host.ctc_b);
        return HARKWELL_OK;
    }
    read(w.pred.embed, host.embed);
    // Sized from the layers actually bound, not from hp, and reset to fresh entries so that a
    // second call keeps nothing old.
    host.lstm.assign(w.pred.lstm.size(), {});
    for (size_t i = 0; i < w.pred.lstm.size(); ++i) {
        host_decode::LstmLayer & l = host.lstm[i];
        // Input and hidden widths are equal because the embedding rows and the LSTM state are both
        // H wide, as the {H, 4 * H} shapes of Wx and Wh require.
        l.n_in = hp.pred_hidden;
        l.hidden = hp.pred_hidden;
        read(w.pred.lstm[i].wx, l.wx);
        read(w.pred.lstm[i].wh, l.wh);
        read(w.pred.lstm[i].bias, l.bias);
    }
    host_decode::Joint & j = host.joint;
    j.d_enc = hp.d_model;
    j.d_pred = hp.pred_hidden;
    j.hidden = hp.joint_hidden;
    j.n_out = hp.joint_n_classes;
    j.activation = host_decode::JointActivation::Relu;  // whatever joint.activation says
    read(w.joint_enc_w, j.enc_w);
    read(w.joint_enc_b, j.enc_b);
    read(w.joint_pred_w, j.pred_w);
    read(w.joint_pred_b, j.pred_b);
    read(w.joint_out_w, j.out_w);
    read(w.joint_out_b, j.out_b);
    return HARKWELL_OK;
}

}  // namespace harkwell::gigaam
