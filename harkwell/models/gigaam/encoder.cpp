// GigaAM encoder graph: two stride-2 convolutions, then conformer blocks whose attention rotates its input
// before the query and key projections.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/blocks/block_attention.h"
#include "core/blocks/conformer.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "models/gigaam/gigaam.h"

namespace harkwell::gigaam {

namespace {

using graph::input;
using graph::marked;
using transformer::split_heads;

// The angles depend on this base, so it has to match the one the weights were trained with.
constexpr float kRopeBase = 5000.0f;

// conv [Ks, C_in, d] with stride 2 and symmetric padding, bias, ReLU, then the stage's valid-frame mask.
ggml_tensor * subsample_stage(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int pad,
                              ggml_tensor * mask) {
    // With an odd kernel K and a pad of (K - 1) / 2, n frames become (n - 1) / 2 + 1. For K = 5
    // and 100 frames that is 50.
    x = conformer::conv_1d_f32(ctx, w, x, 2, pad, 1);  // [T', d, B]
    // The bias is reshaped to [1, d, 1] so that it broadcasts over time and batch instead of along
    // the first dimension.
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1)));
    // Zeroing the padded frames keeps their values out of the next stage's kernel. A null mask
    // leaves the frames as they are.
    return mask != nullptr ? ggml_mul(ctx, x, mask) : x;
}

}  // namespace

int graph_nodes(const GigaamHParams & hp) {
    // A block adds about a hundred nodes.
    return graph::stack_graph_nodes(hp.n_layers, 160);
}

// Grows with the node count, so deeper models get a larger context.
size_t compute_ctx_bytes(const GigaamHParams & hp) {
    return graph::graph_ctx_bytes(graph_nodes(hp), k_compute_ctx_bytes);
}

// Builds the graph without running it. A failure returns a struct without a graph, so callers have
// to test g.graph. After allocation they must fill mel_in, positions if present, and the masks if
// present.
GigaamEncoderGraph build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHParams & hp, int n,
                                       const char * backend_name, int n_batch, bool use_masks) {
    GigaamEncoderGraph g;
    if (ctx == nullptr || n <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx), n);
        return g;
    }
    const int64_t B = std::max(n_batch, 1), d = hp.d_model;
    ggml_tensor * mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n, hp.num_mels, B);
    if (mel == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return g;
    }
    ggml_set_name(mel, "mel.in");
    ggml_set_input(mel);
    // A single utterance has no padding to hide, so it gets no masks even when use_masks is set.
    const bool masked = use_masks && n_batch > 1;
    if (masked) {
        // These lengths must equal the convolution outputs: for n = 100, the stages give 50 and 25
        // frames, as 99 / 2 + 1 and 99 / 4 + 1 do in integer division.
        g.pre_mask_s1 = input(ctx, GGML_TYPE_F32, (n - 1) / 2 + 1, 1, B, 1, "enc.pre_encode.mask_s1");
        g.pre_mask_s2 = input(ctx, GGML_TYPE_F32, (n - 1) / 4 + 1, 1, B, 1, "enc.pre_encode.mask_s2");
    }

    const int pad = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor * x = subsample_stage(ctx, mel, w.conv0_w, w.conv0_b, pad, g.pre_mask_s1);
    x = subsample_stage(ctx, x, w.conv2_w, w.conv2_b, pad, g.pre_mask_s2);           // [T, d, B]
    // permute gives just a view with swapped strides; cont lays it out in memory, with the
    // features of a frame next to each other as the linear layers need them.
    x = marked(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.subsample.out");  // [d, T, B]
    g.subsample_out = x;
    // Taken from the tensor itself, so positions and masks follow the real subsampled length.
    const int64_t T = x->ne[1];

    // Without blocks the subsampled frames are the result, in [d, T, B] order, and no positions or
    // attention masks are created.
    if (w.blocks.empty()) {
        g.output = g.enc_out = x;
        g.graph = graph::new_graph(ctx, graph_nodes(hp));
        if (g.graph == nullptr) return GigaamEncoderGraph{};
        ggml_build_forward_expand(g.graph, x);
        g.mel_in = mel;
        return g;
    }

    if (masked) {
        // Scores are laid out as [keys, queries, heads, batch], so this shape hides padded keys
        // for the queries and heads of its utterance. The convolution mask has the batch one
        // dimension earlier, to match [T, d, B].
        g.attn_pad_mask = input(ctx, GGML_TYPE_F32, T, 1, 1, B, "enc.attn_pad_mask");
        g.conv_pad_mask = input(ctx, GGML_TYPE_F32, T, 1, B, 1, "enc.conv_pad_mask");
    }
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
    ggml_set_name(g.positions, "enc.positions");
    ggml_set_input(g.positions);
    const bool direct_pw = conformer::detect_direct_pw(backend_name);
    // A null backend name counts as no flash attention, the same as a CPU one.
    const bool flash_allowed = backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;
    // With 16 layers these are blocks 7 and 15. With one layer mid_index is -1, so no block
    // matches it.
    g.mid_index = hp.n_layers / 2 - 1;
    g.last_index = hp.n_layers - 1;

    // d must be divisible by H; otherwise the reshapes into heads below do not fit.
    const int64_t H = hp.n_heads, hd = d / H;
    transformer::AttnOpts attn;
    attn.use_flash = flash_allowed;
    attn.score_bias = g.attn_pad_mask;  // broadcast over the query rows, no [T, T] copy
    for (int i = 0; i < hp.n_layers; ++i) {
        const GigaamBlock & b = w.blocks[static_cast<size_t>(i)];
        ggml_tensor * r = conformer::macaron_ff_residual(ctx, x, {b.norm_ff1_w, b.norm_ff1_b, b.ff1_linear1_w,
                                                                  b.ff1_linear1_b, b.ff1_linear2_w, b.ff1_linear2_b});
        ggml_tensor * a = conformer::layer_norm(ctx, r, b.norm_attn_w, b.norm_attn_b);  // [d, T, B]
        // ggml_rope_ext takes positions along the third dimension, hence the [hd, H, T, B] view.
        // The rotation comes before the projections, so one rotated tensor serves both queries and
        // keys, while the values are projected from the unrotated a.
        ggml_tensor * rot = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, a, hd, H, T, B), g.positions, nullptr,
                                          static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, kRopeBase, 1.0f, 0.0f, 1.0f,
                                          32.0f, 1.0f);
        rot = ggml_cont(ctx, ggml_reshape_3d(ctx, rot, d, T, B));
        ggml_tensor * qd = graph::linear(ctx, b.linear_q_w, rot, b.linear_q_b);  // [d, T, B]
        ggml_tensor * kd = graph::linear(ctx, b.linear_k_w, rot, b.linear_k_b);
        ggml_tensor * vd = graph::linear(ctx, b.linear_v_w, a, b.linear_v_b);
        // On the CPU the heads straight from the projections' rows, a block of queries at a time.
        block_attention::Inputs in;
        in.q = qd;
        in.k = kd;
        in.v = vd;
        in.n_heads = static_cast<int>(H);
        // The usual attention scaling: a head size of 64 gives 0.125.
        in.scale = 1.0f / std::sqrt(static_cast<float>(hd));
        in.masks[0] = g.attn_pad_mask;
        // Both routes give [d, T, B] and see the same padding mask, one through in.masks and the
        // other through attn.score_bias. Change the mask for both, or backends will disagree.
        ggml_tensor * o = !flash_allowed && block_attention::fits(in)
                              ? block_attention::attend(ctx, in)
                              : transformer::attend(ctx, split_heads(ctx, qd, hd, H), split_heads(ctx, kd, hd, H),
                                                    split_heads(ctx, vd, hd, H), nullptr, attn);  // [d, T, B]
        // The residual starts from r, the value before the normalisation, not from a.
        ggml_tensor * y = ggml_add(ctx, r, graph::linear(ctx, b.linear_out_w, o, b.linear_out_b));
        if (i == 0) g.block0_after_attn = marked(y, "enc.block.0.after_attn");

        conformer::BlockView view;
        view.pointwise1_w = b.pointwise1_w;
        view.pointwise1_b = b.pointwise1_b;
        view.depthwise_w = b.depthwise_w;
        view.depthwise_b = b.depthwise_b;
        view.pointwise2_w = b.pointwise2_w;
        view.pointwise2_b = b.pointwise2_b;
        view.conv_ln_w = b.conv_ln_w;
        view.conv_ln_b = b.conv_ln_b;
        conformer::BlockParams params;
        params.d_model = hp.d_model;
        params.n_heads = hp.n_heads;
        params.conv_kernel = hp.conv_kernel;
        params.flash_kv_type = GGML_TYPE_F32;
        // Flash attention in these parameters is turned off as soon as a padding mask exists,
        // unlike attn.use_flash above.
        params.use_flash = flash_allowed && g.attn_pad_mask == nullptr;
        params.direct_pw = direct_pw;
        params.direct_dw = true;
        params.conv_pad_mask = g.conv_pad_mask;
        params.conv_norm = 1;
        // The module sees the normalised y, while the sum uses y itself.
        ggml_tensor * z = ggml_add(
            ctx, y, conformer::conv_module(ctx, conformer::layer_norm(ctx, y, b.norm_conv_w, b.norm_conv_b), view, params));
        if (i == 0) g.block0_after_conv = marked(z, "enc.block.0.after_conv");

        x = conformer::macaron_ff_residual(ctx, z, {b.norm_ff2_w, b.norm_ff2_b, b.ff2_linear1_w, b.ff2_linear1_b,
                                                    b.ff2_linear2_w, b.ff2_linear2_b});
        // This closes the block, so the next one receives normalised input.
        x = conformer::layer_norm(ctx, x, b.norm_out_w, b.norm_out_b);
        g.block_outs.push_back(x);
        if (i == 0) g.block0_out = marked(x, "enc.block.0.out");
        if (i == g.mid_index || i == g.last_index) {
            ggml_format_name(x, "enc.block.%d.out", i);
            debug::mark_tensor_for_dump(x);
            if (i == g.mid_index) g.mid_out = x;
            if (i == g.last_index) g.last_out = x;
        }
    }
    g.encoded = marked(x, "rnnt.encoded");  // [d, T, B], read back by the runs
    // Marking it as output keeps the allocator from reusing its memory for later nodes; otherwise
    // it could be overwritten before it is read back.
    ggml_set_output(g.encoded);
    g.output = g.enc_out = marked(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out");  // [T, d, B]
    ggml_set_output(g.output);
    g.graph = graph::new_graph(ctx, graph_nodes(hp), "gigaam encoder: ggml_new_graph_custom failed");
    if (g.graph == nullptr) return GigaamEncoderGraph{};
    // The blocks and g.encoded are ancestors of g.output, so expanding this one tensor brings them
    // into the graph.
    ggml_build_forward_expand(g.graph, g.output);
    g.mel_in = mel;
    return g;
}

}  // namespace harkwell::gigaam
