// Qwen3-ASR audio encoder: windows of mel frames through the convolution stem and the per-window sinusoid
// table, transformer blocks over every audio row, then the two-layer projection; one utterance or a batch.
#include <algorithm>
#include <cmath>

#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "models/qwen3_asr/qwen3_asr.h"

namespace harkwell::qwen3_asr {

namespace {

constexpr float kNormEps = 1e-5f;

int32_t halved3(int32_t m) {
    for (int i = 0; i < 3; ++i) m = (m + 1) / 2;
    return m;
}

ggml_tensor * input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// A 2-D convolution whose columns keep the kernel's type: ggml_conv_2d always drops them to F16, which would
// cost an F32 model its precision. kernel [KW, KH, IC, OC], x [W, H, IC, N] -> [OW, OH, OC, N].
ggml_tensor * conv_2d(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride, int pad) {
    ggml_tensor * cols = ggml_im2col(ctx, kernel, x, stride, stride, pad, pad, 1, 1, true, kernel->type);  // [KW*KH*IC, OW, OH, N]
    const int64_t OW = cols->ne[1], OH = cols->ne[2], N = cols->ne[3], OC = kernel->ne[3];
    ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], OW * OH * N),
                                   ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], OC));
    y = ggml_reshape_4d(ctx, y, OW, OH, N, OC);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));  // [OW, OH, OC, N]
}

// Three stride-2 3x3 convolutions with GELU, then each row's C x M' features through conv_out and the
// per-window position table. mel [c, M, 1, K] -> [d, tpc, K], or null when the windows do not shrink to tpc
// rows (logged with `label`).
ggml_tensor * stem(ggml_context * ctx, const QwenAsrWeights & w, ggml_tensor * mel, ggml_tensor * pos, int64_t tpc,
                   const char * mismatch_format, ggml_tensor ** subsample) {
    ggml_tensor * x = mel;
    for (int i = 0; i < 3; ++i) {
        const int64_t C = w.conv_w[i]->ne[3];
        if (graph::conv_2d_fits(w.conv_w[i], x, w.conv_b[i])) {
            x = graph::conv_2d(ctx, w.conv_w[i], x, 2, 1, w.conv_b[i], graph::Act::gelu_erf);  // [W, M', C, K]
            continue;
        }
        x = conv_2d(ctx, w.conv_w[i], x, 2, 1);  // [W, M', C, K]
        x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv_b[i], 1, 1, C, 1)));
    }
    const int64_t W = x->ne[0], Mp = x->ne[1], C = x->ne[2], K = x->ne[3];
    if (W != tpc) {
        log_msg(HARKWELL_LOG_ERROR, mismatch_format, static_cast<long long>(W), static_cast<long long>(tpc));
        return nullptr;
    }
    // Channel by channel, each channel's M' frequency values: feature ch * M' + f.
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3)), C * Mp, W, K);
    x = graph::linear(ctx, w.conv_out, x);  // [d, tpc, K]
    if (subsample != nullptr) *subsample = x;
    return ggml_add(ctx, x, pos);  // the table restarts in every window
}

ggml_tensor * head(ggml_context * ctx, const QwenAsrWeights & w, ggml_tensor * x, ggml_tensor ** ln_post) {
    x = transformer::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b, kNormEps);
    if (ln_post != nullptr) *ln_post = x;
    x = ggml_gelu_erf(ctx, graph::linear(ctx, w.proj1_w, x, w.proj1_b));
    return graph::linear(ctx, w.proj2_w, x, w.proj2_b);
}

}  // namespace

void pack_mel_chunks(const float * mel, int n_mels, int n_frames, const EncoderTiming & t, std::vector<float> & out) {
    const int64_t c = t.chunk_frames;
    out.assign(static_cast<size_t>(std::max(t.n_chunks, 0)) * static_cast<size_t>(std::max(n_mels, 0)) *
                   static_cast<size_t>(std::max<int64_t>(c, 0)),
               0.0f);
    for (int k = 0; k < t.n_chunks; ++k) {
        const int64_t len = k == t.n_chunks - 1 ? t.last_chunk_frames : c;
        for (int m = 0; m < n_mels; ++m) {
            const float * src = mel + static_cast<int64_t>(m) * n_frames + k * c;
            std::copy_n(src, len, out.begin() + (static_cast<int64_t>(k) * n_mels + m) * c);
        }
    }
}

std::vector<float> build_sinusoid_pe(int channels, int length, double max_timescale) {
    std::vector<float> v(static_cast<size_t>(std::max(channels, 0)) * static_cast<size_t>(std::max(length, 0)), 0.0f);
    if (channels <= 0 || channels % 2 != 0 || length <= 0) return v;
    const int h = channels / 2;
    // One pair of channels has no spread of frequencies to take: its single frequency is 1.
    const double inc = h > 1 ? std::log(max_timescale) / (h - 1) : 0.0;
    for (int t = 0; t < length; ++t)
        for (int j = 0; j < h; ++j) {
            const double a = t * std::exp(-j * inc);
            v[static_cast<size_t>(t) * channels + j] = static_cast<float>(std::sin(a));
            v[static_cast<size_t>(t) * channels + h + j] = static_cast<float>(std::cos(a));
        }
    return v;
}

std::vector<float> build_cu_seqlens_mask(const EncoderTiming & t, const QwenAsrHParams &) {
    const size_t n = static_cast<size_t>(std::max(t.total_tokens, 0));
    return std::vector<float>(n * n, 0.0f);
}

ggml_tensor * build_enc_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const QwenAsrEncBlock & b,
                              int d_model, int n_heads, bool use_flash) {
    transformer::EncoderBlockParams p;
    p.n_heads = n_heads;
    p.head_dim = n_heads > 0 ? d_model / n_heads : 0;
    p.norm_eps = kNormEps;
    p.activation = transformer::Activation::GeluErf;
    p.attn.use_flash = use_flash;
    p.mask = mask;
    return transformer::build_encoder_block(ctx, x, b, p);
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                 const EncoderTiming & t, bool use_flash) {
    EncoderGraph g;
    const int K = t.n_chunks;
    if (ctx == nullptr || K <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx), K);
        return g;
    }
    const int64_t d = hp.enc_d_model, tpc = t.tokens_per_chunk, total = t.total_tokens;
    ggml_tensor * mel = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t.chunk_frames, hp.enc_num_mel_bins, 1, K),
                              "enc.mel_in");
    ggml_tensor * pos = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, tpc), "enc.pos_emb.in");
    ggml_tensor * mask = input(ggml_new_tensor_2d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, total, total),
                               "enc.attn_mask.in");

    ggml_tensor * subsample = nullptr;
    ggml_tensor * x = stem(ctx, w, mel, pos, tpc, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                           &subsample);
    if (x == nullptr) return g;
    g.subsample = graph::marked(subsample, "enc.subsample.out");
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), d, t.padded_tokens);
    if (total < t.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, total, x->nb[1], 0));  // drop the padding rows
    g.pos_add = graph::marked(x, "enc.pos_add.out");  // [d, total]

    const int n_layers = static_cast<int>(w.enc_blocks.size());
    for (int i = 0; i < n_layers; ++i) {
        x = build_enc_block(ctx, x, mask, w.enc_blocks[static_cast<size_t>(i)], hp.enc_d_model, hp.enc_n_heads, use_flash);
        if (x == nullptr) return g;
        if (i == 0) g.block0 = graph::marked(x, "enc.block.0.out");
        if (i == n_layers - 1 && i > 0) {
            ggml_format_name(x, "enc.block.%d.out", i);
            debug::mark_tensor_for_dump(x);
            g.block_last = x;
        }
    }
    ggml_tensor * ln_post = nullptr;
    x = head(ctx, w, x, &ln_post);
    g.ln_post = graph::marked(ln_post, "enc.ln_post.out");
    x = graph::marked(x, "enc.proj.out");  // [O, total]
    ggml_set_output(x);

    ggml_cgraph * gf = graph::new_graph(ctx, 8192, "qwen3_asr encoder: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    ggml_build_forward_expand(gf, x);
    for (ggml_tensor * n : {g.subsample, g.pos_add, g.block0, g.block_last, g.ln_post})
        if (n != nullptr) ggml_build_forward_expand(gf, n);
    g.mel_in = mel;
    g.pos_emb = pos;
    g.mask = mask;
    g.out = x;
    g.graph = gf;
    g.timing = t;
    return g;
}

EncoderBatchedGraph build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                                int chunks_max, int B, bool use_flash) {
    EncoderBatchedGraph g;
    if (B <= 0 || chunks_max <= 0 || ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", chunks_max, B);
        return g;
    }
    const int32_t c = 2 * hp.enc_n_window;
    const int32_t tpc = halved3(c);
    const int64_t d = hp.enc_d_model, T_max = static_cast<int64_t>(chunks_max) * tpc;
    ggml_tensor * mel = input(
        ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c, hp.enc_num_mel_bins, 1, static_cast<int64_t>(chunks_max) * B),
        "enc.mel_in");
    ggml_tensor * pos = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, tpc), "enc.pos_emb.in");
    ggml_tensor * mask = input(
        ggml_new_tensor_4d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, T_max, T_max, 1, B), "enc.attn_mask.in");

    ggml_tensor * x = stem(ctx, w, mel, pos, tpc, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
                           nullptr);
    if (x == nullptr) return g;
    // Padding rows stay; the mask keeps them out of every utterance's keys.
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), d, T_max, B);
    for (const QwenAsrEncBlock & b : w.enc_blocks) {
        x = build_enc_block(ctx, x, mask, b, hp.enc_d_model, hp.enc_n_heads, use_flash);
        if (x == nullptr) return g;
    }
    x = ggml_set_name(head(ctx, w, x, nullptr), "enc.proj.out");  // [O, T_max, B]
    ggml_set_output(x);
    ggml_cgraph * gf = graph::new_graph(ctx, 8192, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    ggml_build_forward_expand(gf, x);
    g = EncoderBatchedGraph{mel, pos, mask, x, gf, B, chunks_max, tpc, static_cast<int32_t>(T_max)};
    return g;
}

}  // namespace harkwell::qwen3_asr
