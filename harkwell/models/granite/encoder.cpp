// Granite Speech conformer encoder: stacked mel frames, block-local Shaw attention, a convolution module with
// batch norm folded at load, and the CTC self-conditioning after the middle block.
#include <algorithm>
#include <cstring>

#include "core/audio_llm.h"
#include "core/backend.h"
#include "core/conformer.h"
#include "core/fastconformer.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/shaw_attn.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

constexpr float kEps = 1e-5f;
// Hidden keys of the last block: finite, so a softmax never meets -inf - -inf.
constexpr float kHidden = -1e30f;

ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, const char * name) {
    ggml_tensor * t = ne2 > 1 ? ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2)
                    : ne1 > 1 ? ggml_new_tensor_2d(ctx, type, ne0, ne1)
                              : ggml_new_tensor_1d(ctx, type, ne0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// LN -> pointwise1 -> GLU -> depthwise over time -> folded BN -> SiLU -> pointwise2.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const GraniteEncBlock & b, const GraniteHParams & hp) {
    const int64_t H = hp.enc_hidden, E = H * hp.enc_conv_expansion, T = x->ne[1];
    ggml_tensor * h = conformer::layer_norm(ctx, x, b.t[kNormConvW], b.t[kNormConvB]);
    h = graph::linear(ctx, ggml_reshape_2d(ctx, b.t[kConvPw1W], H, 2 * E), h, b.t[kConvPw1B]);  // [2E, T]
    ggml_tensor * a = ggml_view_2d(ctx, h, E, T, h->nb[1], 0);
    ggml_tensor * g = ggml_view_2d(ctx, h, E, T, h->nb[1], static_cast<size_t>(E) * ggml_element_size(h));
    h = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));  // [E, T]
    h = ggml_cont(ctx, ggml_transpose(ctx, h));                                  // [T, E]
    h = conformer::conv_1d_dw_f32(ctx, b.t[kConvDwW], ggml_reshape_3d(ctx, h, T, E, 1), 1, (hp.enc_conv_kernel - 1) / 2,
                                  1);  // [T, E, 1]
    h = conformer::fused_batch_norm(ctx, h, b.t[kBnScale], b.t[kBnShift]);
    h = ggml_silu(ctx, h);
    h = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, h, T, E)));  // [E, T]
    h = graph::linear(ctx, ggml_reshape_2d(ctx, b.t[kConvPw2W], E, H), h, b.t[kConvPw2B]);
    return ggml_add(ctx, x, h);
}

bool captured(const GraniteHParams & hp, int block) {
    for (int32_t e : hp.cat_hidden_layers)
        if (static_cast<uint32_t>(e) == static_cast<uint32_t>(block + 1)) return true;
    return false;
}

}  // namespace

harkwell_status compute_mel_encoder_input(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                                          std::vector<float> & out, int & n_frames) {
    if (samples == nullptr || n_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    std::vector<float> bins;
    int n_mels = 0, F = 0;
    if (int st = mel.compute(samples, n_samples, bins, n_mels, F, n_threads); st != 0)
        return static_cast<harkwell_status>(st);
    if (n_mels <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (F % 2 != 0) --F;
    if (F < 2) return HARKWELL_ERR_INVALID_ARGUMENT;
    const int stride = static_cast<int>(bins.size() / static_cast<size_t>(n_mels));
    if (stride < F) {
        log_msg(HARKWELL_LOG_ERROR, "granite: mel buffer stride (%d) < expected frames (%d)", stride, F);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int T = F / 2;
    out.assign(static_cast<size_t>(T) * 2 * n_mels, 0.0f);
    for (int t = 0; t < T; ++t)
        for (int half = 0; half < 2; ++half)
            for (int m = 0; m < n_mels; ++m)
                out[(static_cast<size_t>(t) * 2 + half) * n_mels + m] =
                    bins[static_cast<size_t>(m) * stride + 2 * t + half];
    n_frames = T;
    return HARKWELL_OK;
}

std::vector<int32_t> precompute_attention_dists(int S, int P) {
    std::vector<int32_t> d(S > 0 ? static_cast<size_t>(S) * S : 0);
    for (int i = 0; i < S; ++i)
        for (int j = 0; j < S; ++j) d[static_cast<size_t>(i) * S + j] = std::clamp(i - j, -S, S) + P;
    return d;
}

std::vector<float> precompute_last_block_mask(int S, int v) {
    std::vector<float> m(S > 0 ? static_cast<size_t>(S) * S : 0, 0.0f);
    if (v > 0 && v < S)
        for (int i = 0; i < S; ++i)
            for (int j = v; j < S; ++j) m[static_cast<size_t>(i) * S + j] = kHidden;
    return m;
}

harkwell_status fuse_batch_norm(GraniteModel & m) {
    std::vector<GraniteEncBlock> & blocks = m.w.enc_blocks;
    if (blocks.empty()) return HARKWELL_OK;
    const int64_t E = static_cast<int64_t>(m.hp.enc_hidden) * m.hp.enc_conv_expansion;
    m.bn_ctx = ggml_init({ggml_tensor_overhead() * blocks.size() * 2 + 256, nullptr, true});
    if (m.bn_ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "granite: BatchNorm-fusion context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    for (GraniteEncBlock & b : blocks) {
        b.t[kBnScale] = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, E);
        b.t[kBnShift] = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, E);
    }
    m.bn_buf = ggml_backend_alloc_ctx_tensors(m.bn_ctx, m.weights.plan.backends.back());
    if (m.bn_buf == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "granite: BatchNorm-fusion buffer allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> scale, shift;
    for (size_t i = 0; i < blocks.size(); ++i) {
        GraniteEncBlock & b = blocks[i];
        if (!fastconformer::read_folded_batch_norm({b.t[kBnW], b.t[kBnB], b.t[kBnMean], b.t[kBnVar]},
                                                   static_cast<int>(i), kEps, "granite", scale, shift))
            return HARKWELL_ERR_GGUF_LOAD;
        ggml_backend_tensor_set(b.t[kBnScale], scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.t[kBnShift], shift.data(), 0, shift.size() * sizeof(float));
    }
    return HARKWELL_OK;
}

GraniteEncoderIO build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int T,
                                     bool /*flash: the same graph either way*/) {
    GraniteEncoderIO io;
    if (ctx == nullptr || T < 1) {
        log_msg(HARKWELL_LOG_ERROR, "granite encoder: invalid arg (T=%d)", T);
        return io;
    }
    const int S = hp.enc_context_size, H = hp.enc_hidden;
    io.n_blocks = (T + S - 1) / S;
    io.last_block_len = T - S * (io.n_blocks - 1);
    io.mel_in = input(ctx, GGML_TYPE_F32, hp.enc_input_dim, T, 1, "enc.mel_in");
    io.attention_dists = input(ctx, GGML_TYPE_I32, static_cast<int64_t>(S) * S, 1, 1, "enc.attention_dists");
    io.last_block_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, S, S, io.n_blocks);
    ggml_set_name(io.last_block_mask, "enc.last_block_mask");
    ggml_set_input(io.last_block_mask);
    const int64_t n_pad = static_cast<int64_t>(io.n_blocks) * S - T;
    if (n_pad > 0) {
        io.zero_pad = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, H, n_pad, 1);
        ggml_set_name(io.zero_pad, "enc.zero_pad");
        ggml_set_input(io.zero_pad);
    }

    ggml_tensor * x = graph::linear(ctx, w.enc_in_w, io.mel_in, w.enc_in_b);  // [H, T]
    io.dbg_input = conformer::named(x, "enc.input_linear.out");
    std::vector<ggml_tensor *> captures;
    const int n = hp.enc_n_layers;
    for (int b = 0; b < n; ++b) {
        const GraniteEncBlock & k = w.enc_blocks[static_cast<size_t>(b)];
        x = conformer::macaron_ff_residual(ctx, x, k.t[kNormFf1W], k.t[kNormFf1B], k.t[kFf1UpW], k.t[kFf1UpB],
                                           k.t[kFf1DownW], k.t[kFf1DownB]);
        const granite_conformer::ShawAttnWeights aw{k.t[kNormAttnW], k.t[kNormAttnB], k.t[kAttnQW], k.t[kAttnKvW],
                                                    k.t[kAttnRelPos], k.t[kAttnOutW], k.t[kAttnOutB]};
        ggml_tensor * a = granite_conformer::shaw_block_attn(ctx, ggml_reshape_3d(ctx, x, H, T, 1), io.zero_pad,
                                                             io.attention_dists, io.last_block_mask, aw, hp.enc_n_heads,
                                                             hp.enc_head_dim, S, io.n_blocks, T, kEps);
        if (a == nullptr) return GraniteEncoderIO{};
        x = ggml_add(ctx, x, ggml_reshape_2d(ctx, a, H, T));
        x = conv_module(ctx, x, k, hp);
        x = conformer::macaron_ff_residual(ctx, x, k.t[kNormFf2W], k.t[kNormFf2B], k.t[kFf2UpW], k.t[kFf2UpB],
                                           k.t[kFf2DownW], k.t[kFf2DownB]);
        x = conformer::layer_norm(ctx, x, k.t[kNormPostW], k.t[kNormPostB]);  // [H, T]
        if (b == 0) io.dbg_block0 = ggml_format_name(x, "enc.block.%d.out", b);
        if (b == n / 2 && b != 0) io.dbg_mid = ggml_format_name(x, "enc.block.%d.out", b);
        if (b == n - 1 && b != 0 && b != n / 2) io.dbg_last = ggml_format_name(x, "enc.block.%d.out", b);
        if (captured(hp, b)) captures.push_back(x);
        if (b + 1 == n / 2) {
            ggml_tensor * logits = graph::linear(ctx, w.ctc_proj_w, x, w.ctc_proj_b);  // [C, T]
            x = ggml_add(ctx, x, graph::linear(ctx, w.ctc_bypass_w, ggml_soft_max(ctx, logits), w.ctc_bypass_b));
        }
    }
    ggml_tensor * out = nullptr;
    for (ggml_tensor * c : captures) out = out == nullptr ? c : ggml_concat(ctx, out, c, 0);
    out = out == nullptr ? ggml_cont(ctx, x) : ggml_concat(ctx, out, x, 0);  // [(1 + captures) H, T]
    io.out = conformer::named(out, "enc.out");
    io.dbg_out = io.out;
    ggml_set_output(io.out);
    io.graph = audio_llm::new_graph(ctx, 16384);
    if (io.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return io;
    }
    ggml_build_forward_expand(io.graph, io.out);
    for (ggml_tensor * t : {io.dbg_input, io.dbg_block0, io.dbg_mid, io.dbg_last}) {
        if (t == nullptr) continue;
        debug::mark_tensor_for_dump(t);
        ggml_build_forward_expand(io.graph, t);
    }
    return io;
}

void fill_encoder_inputs(const GraniteEncoderIO & io, const GraniteHParams & hp, const std::vector<float> & frames) {
    const int S = hp.enc_context_size;
    ggml_backend_tensor_set(io.mel_in, frames.data(), 0, ggml_nbytes(io.mel_in));
    const std::vector<int32_t> dists = precompute_attention_dists(S, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(io.attention_dists, dists.data(), 0, dists.size() * sizeof(int32_t));
    std::vector<float> mask(static_cast<size_t>(S) * S * io.n_blocks, 0.0f);
    if (io.last_block_len > 0 && io.last_block_len < S) {
        const std::vector<float> last = precompute_last_block_mask(S, io.last_block_len);
        std::copy(last.begin(), last.end(), mask.end() - static_cast<int64_t>(last.size()));
    }
    ggml_backend_tensor_set(io.last_block_mask, mask.data(), 0, mask.size() * sizeof(float));
    if (io.zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(io.zero_pad)), 0.0f);
        ggml_backend_tensor_set(io.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
}

}  // namespace harkwell::granite
