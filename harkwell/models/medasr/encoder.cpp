// MedASR encoder graph: a dense projection and two valid stride-2 convolutions, conformer blocks with rotary
// attention and weighted residuals, a final norm and the CTC projection.
#include <algorithm>
#include <cstdio>

#include "core/blocks/conformer.h"
#include "core/env.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "models/medasr/medasr.h"

namespace harkwell::medasr {

namespace {

using graph::input;
using graph::marked;

// Builds the ggml graph that turns a batch of mel frames into CTC logits; nothing is computed
// here. graph_nodes and compute_ctx_bytes give the sizes for the graph and its context, and
// build_encoder_graph then chains the subsampling, the conformer blocks and the output head. The
// returned EncoderBuild holds the input tensors, which the caller fills after allocation, and the
// outputs to read after the compute. A null graph in it means the build failed.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    // Scale without bias: w holds one value per feature and broadcasts over frames and batch.
    return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// A weight of exactly 1 adds no node.
ggml_tensor * weighted(ggml_context * ctx, ggml_tensor * x, float w) { return w == 1.0f ? x : ggml_scale(ctx, x, w); }

// Computes x * w0 + branch * w1. With weights 1 and 0.5 only the branch gets a scale node, which
// is the usual half-step feed-forward.
ggml_tensor * residual(ggml_context * ctx, ggml_tensor * x, float w0, ggml_tensor * branch, float w1) {
    return ggml_add(ctx, weighted(ctx, x, w0), weighted(ctx, branch, w1));
}

ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * up, ggml_tensor * down,
                           const MedAsrHParams & hp) {
    // Only the branch sees the normalized input; the residual below takes x as it came.
    ggml_tensor * h = norm(ctx, x, norm_w, hp.layer_norm_eps);
    ggml_tensor * f = graph::linear(ctx, down, ggml_silu(ctx, graph::linear(ctx, up, h)));
    return residual(ctx, x, hp.ff_residual_w0, f, hp.ff_residual_w1);
}

// conv [Ks, C_in, C_out] with stride 2 and no padding, bias, ReLU.
ggml_tensor * subsample_conv(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int stride) {
    // Without padding, n frames become (n - Ks) / stride + 1, rounded down. With Ks = 5 and stride
    // 2, 100 frames become 48, and the second convolution leaves 22.
    x = conformer::conv_1d_f32(ctx, w, x, stride, 0, 1);
    // The bias becomes [1, C] so that each channel's value broadcasts over time, the first
    // dimension here.
    return ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
}

}  // namespace

// The context size and the graph capacity both come from this count, so a block that grows past
// 120 nodes needs the number raised here alone.
int graph_nodes(const MedAsrHParams & hp) {
    // A block adds about sixty nodes.
    return graph::stack_graph_nodes(hp.n_layers, 120);
}

size_t compute_ctx_bytes(const MedAsrHParams & hp) {
    return graph::graph_ctx_bytes(graph_nodes(hp), k_compute_ctx_bytes);
}

EncoderBuild build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHParams & hp, int n,
                                 const char * backend_name, int n_batch, bool use_masks) {
    EncoderBuild g;
    // An utterance too short for both unpadded convolutions would leave no encoder frame, so it is
    // refused before any node is made.
    if (ctx == nullptr || n <= 0 || expected_encoder_frames(hp, n) < 1) {
        log_msg(HARKWELL_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx), n);
        return g;
    }
    const int64_t B = std::max(n_batch, 1), d = hp.hidden, M = hp.num_mels;
    ggml_tensor * mel = input(ctx, GGML_TYPE_F32, M, n, 1, B, "mel.in");

    // Subsampling.
    ggml_tensor * x = ggml_relu(ctx, graph::linear(ctx, w.dense0_w, ggml_reshape_3d(ctx, mel, M, n, B), w.dense0_b));
    x = marked(x, "enc.subsampling.dense_0.out");                                   // [d, T, B]
    // The convolutions run along the first dimension, so time has to move there; the transpose
    // after them puts features first again for the linear layers.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                                     // [T, d, B]
    x = subsample_conv(ctx, x, w.conv0_w, w.conv0_b, hp.sub_stride);                // [T1, d, B]
    x = subsample_conv(ctx, x, w.conv1_w, w.conv1_b, hp.sub_stride);                // [T2, C, B]
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                                     // [C, T2, B]
    ggml_tensor * dense1 = w.dense1_w;
    if (dense1->type != GGML_TYPE_F32 && dense1->type != GGML_TYPE_F16) dense1 = ggml_cast(ctx, dense1, GGML_TYPE_F32);
    x = marked(graph::linear(ctx, dense1, x, w.dense1_b), "enc.subsampling.out");  // [d, T2, B]
    g.subsampling_out = x;
    // Taken from the built tensor, so positions and masks match the subsampled length rather than
    // the n mel frames.
    const int64_t T = x->ne[1];

    // Without blocks the subsampling result is the output. Positions, masks and logits stay null
    // on this path, so a caller has to read g.output.
    if (hp.n_layers < 1) {
        ggml_set_output(x);
        g.output = x;
        g.graph = graph::new_graph(ctx, graph_nodes(hp), "medasr encoder: ggml_new_graph_custom failed");
        if (g.graph == nullptr) return g;
        ggml_build_forward_expand(g.graph, x);
        g.mel_in = mel;
        return g;
    }

    g.positions = input(ctx, GGML_TYPE_I32, T, 0, "enc.positions");
    // Both masks cover the same frames in two layouts: [T, 1, 1, B] lines up with attention
    // scores, [T, 1, B, 1] with the convolution's [T, d, B]. For a single utterance they stay
    // null.
    if (B > 1 && use_masks) {
        g.attn_pad_mask = input(ctx, GGML_TYPE_F32, T, 1, 1, B, "enc.attn_pad_mask");
        g.conv_pad_mask = input(ctx, GGML_TYPE_F32, T, 1, B, 1, "enc.conv_pad_mask");
    }
    bool flash = true, unused = true;
    flash::apply_env_overrides(flash, unused);
    const bool direct_pw = conformer::detect_direct_pw(backend_name);

    // The division is exact because read_medasr_hparams refuses a hidden size that n_heads does
    // not divide: 512 with 8 heads gives 64.
    const int64_t H = hp.n_heads, hd = d / H;
    transformer::AttnOpts attn;
    attn.use_flash = flash;
    attn.score_bias = g.attn_pad_mask;  // broadcast over the query rows, no [T, T] copy
    const int K = hp.conv_kernel;
    for (int i = 0; i < hp.n_layers; ++i) {
        const MedAsrBlock & b = w.blocks[static_cast<size_t>(i)];
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", i);
        // The folded batch norm lives in host vectors, not in weight tensors, so each block takes
        // its scale and shift as graph inputs that must be filled before every compute.
        g.bn_scale.push_back(input(ctx, GGML_TYPE_F32, d, 0, name));
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", i);
        g.bn_shift.push_back(input(ctx, GGML_TYPE_F32, d, 0, name));

        ggml_tensor * x1 = feed_forward(ctx, x, b.norm_ff1, b.ff1_up, b.ff1_down, hp);

        ggml_tensor * a = norm(ctx, x1, b.norm_attn, hp.layer_norm_eps);
        auto rotated = [&](ggml_tensor * w_proj) {  // [hd, T, H, B]
            ggml_tensor * t = ggml_reshape_4d(ctx, graph::linear(ctx, w_proj, a), hd, H, T, B);
            // ggml's rope reads positions along the third dimension, hence [hd, H, T, B] here and
            // the swap of heads and time only afterwards.
            t = ggml_rope_ext(ctx, t, g.positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                              hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
            return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
        };
        ggml_tensor * q = rotated(b.attn_q);
        ggml_tensor * k = rotated(b.attn_k);
        // Values are not rotated: position enters through the query-key scores alone.
        ggml_tensor * v = transformer::split_heads(ctx, graph::linear(ctx, b.attn_v, a), hd, H);
        ggml_tensor * o = transformer::attend(ctx, q, k, v, nullptr, attn);  // [d, T, B]
        // A plain sum, unlike the feed-forward and convolution branches, which have stored
        // residual weights.
        ggml_tensor * x2 = ggml_add(ctx, x1, graph::linear(ctx, b.attn_o, o));

        conformer::BlockView view;
        view.pointwise1_w = b.conv_pointwise1;
        view.depthwise_w = b.conv_depthwise;
        view.pointwise2_w = b.conv_pointwise2;
        view.bn_scale = g.bn_scale.back();
        view.bn_shift = g.bn_shift.back();
        conformer::BlockParams params;
        params.d_model = hp.hidden;
        params.n_heads = hp.n_heads;
        params.conv_kernel = K;
        // Left and right padding add up to K - 1, so the depthwise convolution keeps T frames. K =
        // 31 gives 15 and 15; an even K = 32 gives 15 and 16.
        params.conv_left = (K - 1) / 2;
        params.conv_right = (K - 1) - (K - 1) / 2;
        params.conv_pad_mask = g.conv_pad_mask;
        params.conv_norm = 0;
        params.direct_pw = direct_pw;
        params.direct_dw = true;
        ggml_tensor * c = conformer::conv_module(ctx, norm(ctx, x2, b.norm_conv, hp.layer_norm_eps), view, params);
        ggml_tensor * x3 = residual(ctx, x2, hp.conv_residual_w0, c, hp.conv_residual_w1);

        ggml_tensor * x4 = feed_forward(ctx, x3, b.norm_ff2, b.ff2_up, b.ff2_down, hp);
        if (i == 0) {
            g.post_ff1 = marked(x1, "enc.block.0.post_ff1");
            g.post_attn = marked(x2, "enc.block.0.post_attn");
            g.post_conv = marked(x3, "enc.block.0.post_conv");
            g.post_ff2 = marked(x4, "enc.block.0.post_ff2");
        }
        x = norm(ctx, x4, b.norm_post, hp.layer_norm_eps);
        ggml_format_name(x, "enc.block.%d.out", i);
        debug::mark_tensor_for_dump(x);
        g.block_outs.push_back(x);
    }

    g.out_norm = marked(norm(ctx, x, w.out_norm, hp.layer_norm_eps), "enc.out_norm.out");
    // The head is stored as a convolution kernel of width one, [1, d, V]; as [d, V] it works as a
    // plain linear layer.
    ggml_tensor * proj = ggml_reshape_2d(ctx, w.ctc_w, d, hp.vocab_size);
    g.logits_raw = marked(graph::linear(ctx, proj, g.out_norm, w.ctc_b), "enc.ctc_logits.raw");  // [V, T, B]
    g.logits = marked(ggml_cont(ctx, ggml_transpose(ctx, g.logits_raw)), "enc.ctc_logits");        // [T, V, B]
    // Marking both as outputs keeps the allocator from reusing their memory before they are read.
    ggml_set_output(g.logits_raw);
    ggml_set_output(g.logits);
    // The raw layout keeps the V classes of one frame next to each other, the row order
    // decode_ctc_greedy walks.
    g.output = g.logits_raw;
    g.graph = graph::new_graph(ctx, graph_nodes(hp), "medasr encoder: ggml_new_graph_custom failed");
    if (g.graph == nullptr) return g;
    ggml_build_forward_expand(g.graph, g.logits_raw);
    // The transposed copy is a consumer of logits_raw, not one of its inputs, so it would not be
    // computed without its own expand.
    ggml_build_forward_expand(g.graph, g.logits);
    g.mel_in = mel;
    return g;
}

}  // namespace harkwell::medasr
