// MedASR weights: the tensors of the table bound by name, type and shape in table order, the raw batch norms
// folded into per-channel scale and shift once their bytes are loaded, and the front end's configuration.
#include <cmath>

#include "core/log.h"
#include "core/frontends/mel_config.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "models/medasr/medasr.h"

namespace harkwell::medasr {

namespace {

// Binds the tensors of a model to their slots in MedAsrWeights, derives the batch norms' final
// form from them and describes the mel front end. build_medasr_weights needs only names, types and
// shapes, and parks the raw batch-norm tensors in raw_bn. fuse_batch_norm then reads their values,
// so it has to run after the data is loaded, and it empties raw_bn when done. mel_config stands
// apart and works on host copies of the window and the filterbank.
constexpr const char * kFamily = "medasr";
const std::vector<ggml_type> & kF32 = core::f32_types();
const std::vector<ggml_type> & kConv = core::conv_types();

}  // namespace

// Tensors are bound in groups with a check after each group, relying on the binder to remember a
// failure. On an error `w` is left partly filled and must not be used.
harkwell_status build_medasr_weights(ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & any = core::matrix_types();
    const int64_t d = hp.hidden, I = hp.intermediate, K = hp.conv_kernel, Ks = hp.sub_kernel, C = hp.sub_channels;
    // A real FFT has n_fft / 2 + 1 distinct bins, for example 257 for n_fft = 512.
    const int64_t n_bins = hp.n_fft / 2 + 1;
    core::Binder bind(ctx, kFamily, true);  // the first failure is the one message
    w.mel_filterbank = bind("frontend.mel_filterbank", kF32, {hp.num_mels, n_bins});
    w.window = bind("frontend.window", kF32, {hp.win_length});
    // Shapes are in ggml order, fastest dimension first: a matrix is {inputs, outputs} and a
    // convolution {kernel, channels in, channels out}.
    w.dense0_w = bind("enc.subsampling.dense_0.weight", any, {hp.num_mel_bins, d});
    w.dense0_b = bind("enc.subsampling.dense_0.bias", kF32, {d});
    w.conv0_w = bind("enc.subsampling.conv_0.weight", kConv, {Ks, d, d});
    w.conv0_b = bind("enc.subsampling.conv_0.bias", kF32, {d});
    // The second convolution ends in C channels, which need not equal d; dense_1 brings them back
    // to the model width.
    w.conv1_w = bind("enc.subsampling.conv_1.weight", kConv, {Ks, d, C});
    w.conv1_b = bind("enc.subsampling.conv_1.bias", kF32, {C});
    w.dense1_w = bind("enc.subsampling.dense_1.weight", any, {C, d});
    w.dense1_b = bind("enc.subsampling.dense_1.bias", kF32, {d});
    // Stops before the layer loop, so no blocks are grown for a file that already failed.
    if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;

    // Grown layer by layer: a count the file does not back fails at its first missing tensor.
    w.blocks.clear();
    // Emptied along with blocks, so that binding again does not append to old entries;
    // fuse_batch_norm insists on exactly one per layer.
    w.raw_bn.clear();
    for (int i = 0; i < hp.n_layers; ++i) {
        // Both references are taken afresh for each layer, because growing the lists may move
        // earlier entries.
        MedAsrBlock & b = w.blocks.emplace_back();
        RawBnTensors & bn = w.raw_bn.emplace_back();
        // Layer 0 gets the prefix "enc.blocks.0.", to which the tensor names below are appended.
        const std::string p = core::Binder::name("enc.blocks.%d.", i);
        auto vec = [&](const char * n) { return bind(p + n, kF32, {d}); };
        b.norm_ff1 = vec("norm_ff1.weight");
        b.ff1_up = bind(p + "ff1_up.weight", any, {d, I});
        b.ff1_down = bind(p + "ff1_down.weight", any, {I, d});
        b.norm_attn = vec("norm_attn.weight");
        b.attn_q = bind(p + "attn_q.weight", any, {d, d});
        b.attn_k = bind(p + "attn_k.weight", any, {d, d});
        b.attn_v = bind(p + "attn_v.weight", any, {d, d});
        b.attn_o = bind(p + "attn_o.weight", any, {d, d});
        b.norm_conv = vec("norm_conv.weight");
        // Puts out twice the width, yet the depthwise and second pointwise kernels take d
        // channels, so the graph has to halve the channels in between.
        b.conv_pointwise1 = bind(p + "conv_pointwise1.weight", kConv, {1, d, 2 * d});
        // One input channel per filter and d filters, that is, each channel is convolved on its
        // own.
        b.conv_depthwise = bind(p + "conv_depthwise.weight", kConv, {K, 1, d});
        b.conv_pointwise2 = bind(p + "conv_pointwise2.weight", kConv, {1, d, d});
        // Kept outside the block, since the graphs use the folded scale and shift instead of these
        // four.
        bn.weight = vec("conv_bn.weight");
        bn.bias = vec("conv_bn.bias");
        bn.running_mean = vec("conv_bn.running_mean");
        bn.running_var = vec("conv_bn.running_var");
        b.norm_ff2 = vec("norm_ff2.weight");
        b.ff2_up = bind(p + "ff2_up.weight", any, {d, I});
        b.ff2_down = bind(p + "ff2_down.weight", any, {I, d});
        b.norm_post = vec("norm_post.weight");
        if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
    }
    w.out_norm = bind("enc.out_norm.weight", kF32, {d});
    // A convolution of kernel width 1, which amounts to a linear projection from d to the
    // vocabulary at each frame.
    w.ctc_w = bind("ctc.proj.weight", kConv, {1, d, hp.vocab_size});
    w.ctc_b = bind("ctc.proj.bias", kF32, {hp.vocab_size});
    return bind.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// Rewrites gamma * (x - mean) / sqrt(var + eps) + beta as x * scale + shift, one pair per channel.
// With gamma 2, var 4, mean 3, beta 1 and eps neglected, scale is 1 and shift is 1 - 3 = -2; an
// input of 5 gives 3 either way.
harkwell_status fuse_batch_norm(const gguf_context *, ggml_context *, const MedAsrHParams & hp, MedAsrWeights & w) {
    const int L = hp.n_layers, d = hp.hidden;
    if (L <= 0 || d <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    // Also catches a second call, as the first one empties raw_bn.
    if (w.raw_bn.size() != static_cast<size_t>(L)) {
        log_msg(HARKWELL_LOG_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", w.raw_bn.size(), L);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    w.bn_scale.assign(static_cast<size_t>(L), std::vector<float>(static_cast<size_t>(d), 0.0f));
    w.bn_shift.assign(static_cast<size_t>(L), std::vector<float>(static_cast<size_t>(d), 0.0f));
    // One set of host buffers serves all layers, each read overwriting the last.
    // build_medasr_weights bound these tensors as F32 of length d, so `bytes` covers each of them
    // exactly.
    std::vector<float> gamma(static_cast<size_t>(d)), beta(gamma), mean(gamma), var(gamma);
    const size_t bytes = gamma.size() * sizeof(float);
    for (int i = 0; i < L; ++i) {
        const RawBnTensors & bn = w.raw_bn[static_cast<size_t>(i)];
        if (bn.weight == nullptr || bn.bias == nullptr || bn.running_mean == nullptr || bn.running_var == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %d", i);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_get(bn.weight, gamma.data(), 0, bytes);
        ggml_backend_tensor_get(bn.bias, beta.data(), 0, bytes);
        ggml_backend_tensor_get(bn.running_mean, mean.data(), 0, bytes);
        ggml_backend_tensor_get(bn.running_var, var.data(), 0, bytes);
        std::vector<float> & scale = w.bn_scale[static_cast<size_t>(i)];
        std::vector<float> & shift = w.bn_shift[static_cast<size_t>(i)];
        for (size_t c = 0; c < gamma.size(); ++c) {
            scale[c] = gamma[c] / std::sqrt(var[c] + k_bn_eps);
            // Needs the scale just computed, so the order of these two lines matters.
            shift[c] = beta[c] - mean[c] * scale[c];
        }
    }
    // Only the list of tensor pointers goes; the folded values in bn_scale and bn_shift are what
    // upload_inputs sends to the graphs.
    w.raw_bn.clear();
    return HARKWELL_OK;
}

// Sizes come from the hyper-parameters; the stored window travels with the named window type and
// frequency limits in the same config.
MelConfig mel_config(const MedAsrHParams & hp, const std::vector<float> & window, const std::vector<float> & bank_file) {
    MelConfig c = mel_sizes_of(hp);
    c.pre_emphasis = 0.0f;
    c.f_min = hp.mel_lower_hz;
    c.f_max = hp.mel_upper_hz;
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.log_floor = hp.log_clamp_min;
    c.stored_window = window;
    // The file holds (bin k, band m) at k * M + m; the front end wants band-major rows.
    const size_t M = static_cast<size_t>(hp.num_mels), n_bins = static_cast<size_t>(hp.n_fft / 2 + 1);
    // The bank is taken over only if its size is exactly M * n_bins, which also keeps the loop in
    // range; otherwise stored_filterbank stays as mel_sizes_of left it. With M = 2 and 3 bins, the
    // weight of bin 1 in band 0 moves from index 2 to index 1.
    if (bank_file.size() == M * n_bins) {
        c.stored_filterbank.resize(bank_file.size());
        for (size_t k = 0; k < n_bins; ++k)
            for (size_t m = 0; m < M; ++m) c.stored_filterbank[m * n_bins + k] = bank_file[k * M + m];
    }
    return c;
}

}  // namespace harkwell::medasr
