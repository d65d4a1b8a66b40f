// Moonshine graphs: encoder, cross K/V fill, decoder over the cache, the reusable step graph and their
// batched forms. Shapes are ggml order; a sequence is [d, T] and a batch of one-token steps [d, 1, B].
#include <cmath>
#include <cstdio>

#include "core/blocks/block_attention.h"
#include "core/blocks/conformer.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/rope/rope_decoder.h"
#include "core/blocks/transformer.h"
#include "models/moonshine/moonshine.h"

namespace harkwell::moonshine {

using conformer::named;
using graph::contiguous;
using graph::linear;

namespace {

using rope_decoder::Heads;
using rope_decoder::rotate;
using rope_decoder::to_heads;
using rope_stack::layer_norm;

// Records ggml graphs in the caller's context without computing anything; the caller allocates,
// fills the input tensors and runs them. The encoder graph goes from raw samples through three
// strided convolutions to a stack of rotary attention blocks. The decoder side describes the model
// once, in decoder_view, and passes that to the shared rope_stack builders. The cross K/V, token
// and step builders all work on the same cache, so the cross entries have to be computed before a
// graph that attends to them runs. Encoder and decoder both take their head width and rotary
// settings from heads_of.
Heads heads_of(const MoonshineHParams & hp, int32_t d, int32_t n_heads, bool flash) {
    Heads h;
    h.n = n_heads;
    h.dim = d / n_heads;
    h.n_rot = rotary_dims(static_cast<int32_t>(h.dim), hp.partial_rotary_factor);
    h.theta = hp.rope_theta;
    h.opts.use_flash = flash;
    h.opts.head_pad = hp.pad_head_dim_to_multiple_of;
    return h;
}

void mark(ggml_tensor * t) { debug::mark_tensor_for_dump(t); }

// Full attention, whose scores grow with the square of the frames: ggml's fused kernel pays a call and an
// exponential per score (on narrow heads, tens of seconds for a ten-second clip), so on the CPU the block kernel
// scores a block of one head's queries per sgemm, reading the heads in place. q, k [hd, H, T]; v [d, T] ->
// [d, T, 1].
ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                             const ggml_tensor * weight, const Heads & h) {
    // The model width is rebuilt from the heads, so d = hd * H holds by construction.
    const int64_t d = h.dim * h.n, T = q->ne[2];
    block_attention::Inputs in;
    // Joins the heads of a frame into one column of d values without copying, as [hd, H, T] and
    // [d, T, 1] have the same memory order. v gets a contiguous copy where needed, since ggml can
    // only reshape contiguous tensors.
    in.q = ggml_reshape_3d(ctx, q, d, T, 1);
    in.k = ggml_reshape_3d(ctx, k, d, T, 1);
    in.v = ggml_reshape_3d(ctx, contiguous(ctx, v), d, T, 1);
    in.n_heads = static_cast<int>(h.n);
    // The usual 1 / sqrt(head width): for heads of 36 it is 1/6.
    in.scale = 1.0f / std::sqrt(static_cast<float>(h.dim));
    // `weight` takes no part in the arithmetic; it only tells whether this layer lives on the
    // host. Both tests must hold, otherwise the generic path below is used.
    if (graph::on_host(weight) && block_attention::fits(in)) return block_attention::attend(ctx, in);
    // The null argument is the mask: every frame may attend to every other.
    return transformer::attend(ctx, to_heads(ctx, q, T, 1), to_heads(ctx, k, T, 1),
                               transformer::split_heads(ctx, v, h.dim, h.n), nullptr, h.opts);
}

}  // namespace

// Errors are logged and return the build without a graph, so callers have to check for one before
// using it.
EncoderBuild build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                 int n_samples, bool flash) {
    EncoderBuild out;
    if (ctx == nullptr || n_samples <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx),
                n_samples);
        return out;
    }
    // Computed ahead of the convolutions because the position input needs its length now. It must
    // equal the length the three convolutions really produce, or the [d, T] reshape in the block
    // loop fails.
    const int32_t T = encoder_frames(hp, n_samples);
    if (T <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
        return out;
    }
    const auto & s = hp.conv_stem.strides;
    // The middle channel count is read from the bias tensor, as it is the one conv width not tied
    // to d_model.
    const int64_t d = hp.encoder.d_model, c1 = w.conv1_b->ne[0];
    out.audio_in = named(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
    ggml_set_input(out.audio_in);
    mark(out.audio_in);
    out.dump_audio_in = out.audio_in;
    // One position per encoder frame, to be filled by the caller before computing; all blocks
    // share it.
    out.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.pos_ids");
    ggml_set_input(out.pos_ids);

    ggml_tensor * x = ggml_reshape_2d(ctx, out.audio_in, n_samples, 1);
    // The first convolution has no bias and uses tanh, unlike the two after it, which add a bias
    // and use GELU.
    x = ggml_tanh(ctx, conformer::conv_1d_f32(ctx, w.conv0_w, x, s[0], 0, 1));  // [L1, c0]
    const int64_t L1 = x->ne[0];
    // Convolutions want time first, while the norm's per-channel weights want channels first,
    // hence the transposes around each step. ggml_cont makes the transposed view contiguous for
    // the reshapes that follow.
    x = named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv1.out");  // [c0, L1]
    mark(x);
    out.dump_conv1 = x;
    // With the third dimension at 1 and a single group, the mean and variance span all channels
    // and frames together. This is why read_moonshine_hparams accepts only one group. The result
    // therefore depends on the whole clip, so padding the audio would change every frame.
    ggml_tensor * g = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, d, L1, 1, 1), hp.conv_stem.groupnorm_num_groups,
                                      hp.conv_stem.groupnorm_eps);
    // Back to two dimensions, where weight and bias of length d broadcast over the frames.
    g = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, g, d, L1), w.conv_norm_w), w.conv_norm_b);
    g = named(g, "enc.groupnorm.out");
    mark(g);
    out.dump_groupnorm = g;
    x = ggml_cont(ctx, ggml_transpose(ctx, g));  // [L1, c0]
    x = conformer::conv_1d_f32(ctx, w.conv1_w, x, s[1], 0, 1);  // [L2, c1]
    // Shaped [1, c1], so that one bias value per channel spreads over the time axis, which comes
    // first here.
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, c1)));
    x = named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv2.out");  // [c1, L2]
    mark(x);
    out.dump_conv2 = x;
    x = ggml_cont(ctx, ggml_transpose(ctx, x));
    x = conformer::conv_1d_f32(ctx, w.conv2_w, x, s[2], 0, 1);  // [T, d]
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv2_b, 1, d)));
    x = named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv3.out");  // [d, T]
    mark(x);
    out.dump_conv3 = x;

    const Heads h = heads_of(hp, hp.encoder.d_model, hp.encoder.n_heads, flash);
    char name[128];
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const MoonshineEncBlock & b = w.enc_blocks[i];
        // The norm goes in front of the attention, and the unnormalized x is what the layer tail
        // receives next to the attention output.
        ggml_tensor * hn = layer_norm(ctx, x, b.norm_attn_w);
        // Only queries and keys are rotated; values carry no position.
        ggml_tensor * q = rotate(ctx, linear(ctx, b.q_w, hn), out.pos_ids, h);  // [hd, H, T]
        ggml_tensor * k = rotate(ctx, linear(ctx, b.k_w, hn), out.pos_ids, h);
        ggml_tensor * v = linear(ctx, b.v_w, hn);                                // [d, T]
        x = rope_stack::encoder_layer_tail(ctx, x, ggml_reshape_2d(ctx, self_attention(ctx, q, k, v, b.q_w, h), d, T),
                                           b);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        x = named(x, name);
        mark(x);
        // The tensors are kept in layer order, so dump_blocks[i] belongs to block i.
        out.dump_blocks.push_back(x);
    }
    out.graph = rope_stack::finish_encoder(ctx, x, w.enc_final_norm_w,
                                           "moonshine encoder: ggml_new_graph_custom failed", out.output);
    out.dump_final = out.output;
    out.t_enc = T;
    return out;
}

// Holds pointers into `w` and copies nothing, so the weights must outlive the view and keep their
// block list in place. Cheap enough to be made anew for each graph.
rope_stack::DecoderView decoder_view(const MoonshineWeights & w, const MoonshineHParams & hp) {
    rope_stack::DecoderView v;
    v.token_embd = w.token_embd;
    v.final_norm_w = w.dec_final_norm_w;
    // The embedding table serves both for looking up tokens and for scoring them, which is why
    // untied models are refused when the hyper-parameters are read.
    v.head_w = w.token_embd;  // tied
    v.layers = &w.dec_blocks;
    v.width = hp.decoder.d_model;
    v.ffn_dim = hp.decoder.ffn_dim;
    v.heads = heads_of(hp, hp.decoder.d_model, hp.decoder.n_heads, true);
    v.label = "moonshine";
    return v;
}

DecoderBuild build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                  MoonshineKvCache & kv, int t_enc) {
    if (ctx == nullptr || t_enc <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx),
                t_enc);
        return {};
    }
    return rope_stack::build_cross_kv(ctx, decoder_view(w, hp), kv,
                                      {.t_enc = t_enc, .message = "moonshine cross_kv: ggml_new_graph_custom failed"});
}

// Sized for the longest encoder output among the batch. Unlike the single form it returns an empty
// build on bad arguments without logging.
DecoderBuild build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          MoonshineKvCache & kv, int t_enc_max, int n_batch) {
    if (ctx == nullptr || t_enc_max <= 0 || n_batch <= 0) return {};
    return rope_stack::build_cross_kv(ctx, decoder_view(w, hp), kv,
                                      {.t_enc = t_enc_max, .n_batch = n_batch, .nodes = 8192});
}

DecoderBuild build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    MoonshineKvCache & kv, const encdec::TokenCall & c) {
    return rope_stack::build_tokens(ctx, decoder_view(w, hp), kv, c);
}

// Builds a one-token step meant to be run many times. Token, position, cache index and mask are
// all inputs and the cache window is fixed at max_n_kv, so from step to step only their contents
// change, not the graph.
StepBuild build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                           MoonshineKvCache & kv, int max_n_kv, int t_enc, bool flash) {
    StepBuild out;
    out.max_n_kv = max_n_kv;
    const rope_stack::DecoderView v = decoder_view(w, hp);
    // The cache must fit the decoder's dimensions before it is looked at further; its context
    // length is tested separately below to give a clearer message.
    if (ctx == nullptr || t_enc <= 0 || max_n_kv <= 0 || !rope_stack::fits_cache(v, kv)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return out;
    }
    // The step looks at max_n_kv cache positions, so a larger window would reach beyond the cache.
    if (max_n_kv > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return out;
    }
    out.token_id = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    out.pos_id = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    out.kv_idx = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // One query row by max_n_kv cache positions. Positions not yet written have to be masked out
    // by the caller, since the window keeps its full width from the first step.
    out.mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    for (ggml_tensor * t : {out.token_id, out.pos_id, out.kv_idx, out.mask}) ggml_set_input(t);
    ggml_cgraph * g = graph::new_graph(ctx, 8192, "moonshine step: ggml_new_graph_custom failed");
    if (g == nullptr) return out;
    rope_decoder::LayerArgs a;
    a.graph = g;
    a.pos = out.pos_id;
    a.kv_idx = ggml_reshape_2d(ctx, out.kv_idx, 1, 1);
    a.n_kv = max_n_kv;
    a.self_mask = out.mask;
    // get_rows yields [d, 1]; the third dimension is the batch of one that the shared layer code
    // expects.
    ggml_tensor * x = ggml_reshape_3d(ctx, ggml_get_rows(ctx, w.token_embd, out.token_id), v.width, 1, 1);
    // The best token is picked inside the graph, so a single id is read back per step instead of a
    // whole row of logits.
    out.argmax = rope_stack::step_argmax(ctx, v, kv, x, a, 1, flash);
    // Adds the argmax with everything it depends on; what was not reachable from it would need its
    // own expand call.
    ggml_build_forward_expand(g, out.argmax);
    out.graph = g;
    return out;
}

StepBatchedBuild build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          MoonshineKvCache & kv, const encdec::LaneStep & s) {
    return rope_stack::build_step_batched(ctx, decoder_view(w, hp), kv, s);
}

}  // namespace harkwell::moonshine
