// FunASR-Nano encoder (SANM blocks) and adaptor graphs, one utterance each.
#include <cmath>

#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/sanm_stack.h"
#include "core/blocks/transformer.h"
#include "models/funasr_nano/funasr_nano.h"

namespace harkwell::funasr_nano {

using graph::marked;

// Lays out two separate ggml graphs: one takes features and positional encodings through the SANM
// encoder, the other takes encoder frames through two linear layers and transformer blocks to the
// decoder's width. Nothing is computed here; the caller must fill the tensors marked as inputs and
// then run the graph. The graph member is set last in both, so a null graph means the build
// failed, even when other members are already set.
EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int T) {
    EncoderGraph g;
    if (ctx == nullptr || T <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void *>(ctx),
                T);
        return g;
    }
    const int64_t d_in = hp.enc.d_input;
    // ggml puts the fastest-running dimension first, so each frame's d_in values lie side by side:
    // value i of frame t is at t * d_in + i.
    ggml_tensor * feats = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_in, T);
    ggml_set_name(feats, "frontend.in");
    ggml_set_input(feats);
    // This replaces the name "frontend.in" set above, so reach the input through g.features and
    // not by its first name.
    marked(feats, "frontend.fbank.lfr.cmvn.out");
    ggml_tensor * pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_in, T);
    ggml_set_name(pe, "pe.in");
    ggml_set_input(pe);

    // The scale uses the model width and not the input width: a d_model of 512 gives about 22.6.
    // Only the features are scaled; pe is added as it is.
    const float scale = std::sqrt(static_cast<float>(hp.enc.d_model));
    ggml_tensor * x = marked(ggml_add(ctx, ggml_scale(ctx, feats, scale), pe), "enc.embed.out");  // [d_in, T]
    g.taps.embed = x;

    sanm::SanmBlockParams p;
    p.n_heads = hp.enc.n_heads;
    p.d_model = hp.enc.d_model;
    p.kernel_size = static_cast<uint32_t>(hp.enc.kernel_size);
    p.use_flash = true;
    // The encoder gets a third dimension of 1 as its batch, and the reshape below drops it again.
    x = sanm::encoder(ctx, ggml_reshape_3d(ctx, x, d_in, T, 1), w.enc, p, g.taps);
    x = g.taps.tp_norm = marked(ggml_reshape_2d(ctx, x, hp.enc.d_model, T), "enc.tp_norm.out");  // [d_model, T]
    // Marking it as an output keeps the allocator from reusing its memory before the caller has
    // read it.
    ggml_set_output(x);

    ggml_cgraph * gf = graph::new_graph(ctx, 8192, "funasr_nano encoder: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    ggml_build_forward_expand(gf, x);
    g.features = feats;
    g.pe = pe;
    g.out = x;
    g.graph = gf;
    return g;
}

AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp, int T) {
    AdaptorGraph g;
    if (ctx == nullptr || T <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
        return g;
    }
    using graph::linear;
    const int64_t h = hp.adaptor_d_head, n = hp.adaptor_n_heads;
    ggml_tensor * in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.adaptor_encoder_dim, T);
    ggml_set_name(in, "adaptor.enc_in");
    ggml_set_input(in);

    // l1 is tapped before the ReLU, so adaptor.linear1.out can hold negative values.
    ggml_tensor * l1 = marked(linear(ctx, w.adaptor_linear1_w, in, w.adaptor_linear1_b), "adaptor.linear1.out");
    ggml_tensor * x =
        marked(linear(ctx, w.adaptor_linear2_w, ggml_relu(ctx, l1), w.adaptor_linear2_b), "adaptor.linear2.out");  // [L, T]
    g.linear1 = l1;
    g.linear2 = x;
    // Pre-norm transformer blocks with fused attention and no mask: every frame sees every frame.
    transformer::EncoderBlockParams bp;
    bp.n_heads = static_cast<int32_t>(n);
    bp.head_dim = static_cast<int32_t>(h);
    bp.norm_eps = hp.adaptor_layer_norm_eps;
    bp.activation = transformer::Activation::Relu;
    bp.attn.use_flash = true;
    for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
        x = transformer::build_encoder_block(ctx, x, w.adaptor_blocks[i], bp);
        // A failed block returns an empty struct, which also drops the taps gathered so far.
        if (x == nullptr) return {};
        if (i == 0) g.block0 = marked(x, "adaptor.blocks.0.out");
    }
    // True only when there are no adaptor blocks and the loop above left x untouched.
    if (x == g.linear2) x = ggml_cont(ctx, x);  // its own node for the output name; linear2 keeps its name
    x = marked(x, "adaptor.out");
    ggml_set_output(x);
    ggml_cgraph * gf = graph::new_graph(ctx, 2048, "funasr_nano adaptor: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    ggml_build_forward_expand(gf, x);
    g.enc_in = in;
    g.out = x;
    g.graph = gf;
    return g;
}

}  // namespace harkwell::funasr_nano
