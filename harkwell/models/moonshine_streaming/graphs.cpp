// Moonshine streaming graphs: frame encoder with sliding-window attention, adapter, cross K/V fill, projection
// and commit, decoder over the cache and the batched step. Shapes are ggml order.
#include <cstdio>

#include "core/blocks/conformer.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

namespace harkwell::moonshine_streaming {

using conformer::named;
using graph::contiguous;
using graph::linear;
using rope_decoder::Heads;
using rope_stack::layer_norm;

namespace {

// Builds the ggml graphs of the streaming model without computing them; the caller allocates each
// graph, fills the inputs returned with it and runs it. Samples pass through the encoder and the
// adapter, whose rows then become cross keys and values in the cache. That last step is either one
// graph writing straight to the cache, or a projection that returns the rows and a commit that
// copies them in. The decoder graphs read the cache and take their weights through decoder_view.
// Encoder, adapter and cross builders return without a graph when their arguments don't fit.
void mark(ggml_tensor * t) { debug::mark_tensor_for_dump(t); }

// [N, C] time-major -> causal (left pad 4) kernel-5 stride-2 convolution + bias -> [C', T'] channel-major.
ggml_tensor * causal_conv(ggml_context * ctx, ggml_tensor * x_ct, ggml_tensor * w, ggml_tensor * b) {
    // The input is channel-major [C, N] and the result time-major [T', C'], so callers transpose
    // back. The copy is needed because a transposed view isn't contiguous and can't be reshaped.
    ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, x_ct));               // [N, C]
    t = ggml_reshape_3d(ctx, t, t->ne[0], t->ne[1], 1);
    // Pads the start of the time axis and nothing at the end, so with kernel 5 and stride 2 output
    // t reads inputs 2t - 4 to 2t and no later one. The length becomes (N - 1) / 2 + 1: 10 frames
    // give 5, and 1 gives 1.
    t = ggml_pad_ext(ctx, t, 4, 0, 0, 0, 0, 0, 0, 0);                          // [N + 4, C, 1]
    t = conformer::conv_1d_f32(ctx, w, t, 2, 0, 1);                            // [T', C']
    // Shaped [1, C'] so that each channel's bias spreads over all time steps.
    t = ggml_add(ctx, t, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
    return t;
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int n_samples, bool flash) {
    EncoderBuild out;
    const int F = hp.encoder.frame_len;
    if (ctx == nullptr || n_samples <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void *>(ctx), n_samples);
        return out;
    }
    // The test on F comes first because the remainder and the division below would fail on zero.
    if (F < 1 || n_samples < F) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n_samples);
        return out;
    }
    // A partial frame is refused, not dropped, because the reshape needs exactly F * N samples.
    // With F = 80, 1000 samples leave 40 over and are rejected, while 1040 make 13 frames.
    if (n_samples % F != 0) {
        log_msg(HARKWELL_LOG_ERROR,
                "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                "before calling)",
                n_samples, F);
        return out;
    }
    const int64_t N = n_samples / F;
    out.audio_in = named(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
    ggml_set_input(out.audio_in);
    mark(out.audio_in);
    out.dump_audio_in = out.audio_in;

    // Normalises each frame over its own samples, so a frame's values don't depend on which others
    // share the graph. The epsilon keeps a constant frame from dividing by zero.
    ggml_tensor * x = named(ggml_norm(ctx, ggml_reshape_2d(ctx, out.audio_in, F, N), hp.cmvn_eps),
                            "enc.embedder.cmvn.out");
    mark(x);
    out.dump_cmvn = x;
    // The gain is stored as a logarithm; the exponential makes it positive, so it can't flip the
    // sign of a sample.
    x = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    // asinh(x) = log(x + sqrt(x^2 + 1))
    ggml_tensor * y = ggml_log(ctx, ggml_add(ctx, x, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, x), 1.0f, 1.0f))));
    y = named(y, "enc.embedder.comp.out");
    mark(y);
    out.dump_comp = y;
    x = named(ggml_silu(ctx, linear(ctx, w.linear_w, y)), "enc.embedder.linear.out");  // [d_e, N]
    mark(x);
    out.dump_linear = x;
    // SiLU follows the first convolution only; the second one's output enters the transformer
    // blocks as it is.
    x = ggml_silu(ctx, causal_conv(ctx, x, w.conv1_w, w.conv1_b));                     // [T1, 2 d_e]
    x = named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.embedder.conv1.out");       // [2 d_e, T1]
    mark(x);
    out.dump_conv1 = x;
    x = causal_conv(ctx, x, w.conv2_w, w.conv2_b);                                     // [T, d_e]
    x = named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.embedder.conv2.out");       // [d_e, T]
    mark(x);
    out.dump_conv2 = x;
    // Two strides of 2 leave about a quarter of the frames: 13 become 7, then 4. This T, not N,
    // sizes the masks and the output.
    const int64_t T = x->ne[1];

    transformer::AttnOpts opts;
    opts.use_flash = flash;
    opts.head_pad = hp.pad_head_dim_to_multiple_of;
    const int64_t H = hp.encoder.n_heads, hd = hp.encoder.head_dim;
    char name[128];
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const MoonshineStreamingEncBlock & b = w.enc_blocks[i];
        std::snprintf(name, sizeof name, "enc.swa_mask.%zu", i);
        // Each layer gets its own T by T mask input, so windows may differ between layers. The
        // caller must fill all of them, and swa_masks[i] belongs to layer i.
        ggml_tensor * mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T), name);
        ggml_set_input(mask);
        out.swa_masks.push_back(mask);
        ggml_tensor * h = layer_norm(ctx, x, b.norm_attn_w);
        ggml_tensor * q = transformer::split_heads(ctx, linear(ctx, b.q_w, h), hd, H);  // [hd, T, H, 1]
        ggml_tensor * k = transformer::split_heads(ctx, linear(ctx, b.k_w, h), hd, H);
        ggml_tensor * v = transformer::split_heads(ctx, linear(ctx, b.v_w, h), hd, H);
        // The caller writes the mask as F32 and the graph converts it, so attend receives F16.
        ggml_tensor * a = transformer::attend(ctx, q, k, v, ggml_cast(ctx, mask, GGML_TYPE_F16), opts);  // [A, T, 1]
        x = rope_stack::encoder_layer_tail(ctx, x, ggml_reshape_2d(ctx, a, H * hd, T), b);
        if (dump_block_index(static_cast<int>(i), hp.encoder.n_layers)) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            x = named(x, name);
            mark(x);
        }
        // Pushed for unmarked layers too, so the index in dump_blocks equals the layer number.
        out.dump_blocks.push_back(x);
    }
    out.graph = rope_stack::finish_encoder(ctx, x, w.enc_final_norm_w,
                                           "moonshine_streaming encoder: ggml_new_graph_custom failed", out.output);
    out.dump_final = out.output;
    // Set even if creating the graph failed, so callers have to test the graph and not the frame
    // count.
    out.t_enc = static_cast<int32_t>(T);
    return out;
}

AdapterBuild build_adapter_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int t) {
    AdapterBuild out;
    if (ctx == nullptr || t <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void *>(ctx), t);
        return out;
    }
    out.encoder_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.encoder.d_model, t), "adapter.encoder_in");
    // Position ids are an input, which lets the caller place a chunk of frames at its absolute
    // position instead of restarting at 0. Each id must be a valid row of the position table.
    out.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "adapter.pos_ids");
    ggml_set_input(out.encoder_in);
    ggml_set_input(out.pos_ids);
    ggml_tensor * pos = named(ggml_get_rows(ctx, w.pos_emb, out.pos_ids), "adapter.pos_emb");
    mark(pos);
    out.dump_pos_emb = pos;
    ggml_tensor * y = ggml_add(ctx, out.encoder_in, pos);
    // Without a projection the sum goes to the decoder unchanged, which works only if both widths
    // match. On a mismatch the inputs are already set in the returned struct, but output and graph
    // are not.
    if (hp.adapter_has_proj && w.proj != nullptr) {
        y = linear(ctx, w.proj, y);
    } else if (hp.encoder.d_model != hp.decoder.d_model) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                hp.encoder.d_model, hp.decoder.d_model);
        return out;
    }
    out.output = named(y, "adapter.out");
    mark(out.output);
    ggml_set_output(out.output);
    out.graph = graph::new_graph(ctx, 4096, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    if (out.graph != nullptr) {
        ggml_build_forward_expand(out.graph, pos);
        ggml_build_forward_expand(out.graph, out.output);
    }
    return out;
}

rope_stack::DecoderView decoder_view(const MoonshineStreamingWeights & w, const MoonshineStreamingHParams & hp) {
    rope_stack::DecoderView v;
    v.token_embd = w.token_embd;
    v.final_norm_w = w.dec_final_norm_w;
    v.head_w = w.lm_head;
    // Borrowed pointer: the view must not outlive the weights.
    v.layers = &w.dec_blocks;
    v.width = hp.decoder.d_model;
    v.ffn_dim = hp.decoder.ffn_dim;
    v.heads.n = hp.decoder.n_heads;
    // The division must come out even, and its result has to agree with head_dim, from which the
    // rotary size on the next line is taken.
    v.heads.dim = hp.decoder.d_model / hp.decoder.n_heads;
    v.heads.n_rot = rope_decoder::rotary_dims(hp.decoder.head_dim, hp.partial_rotary_factor);
    v.heads.theta = hp.rope_theta;
    v.heads.opts.head_pad = hp.pad_head_dim_to_multiple_of;
    v.label = "moonshine_streaming";
    v.dumped_block = dump_block_index;
    return v;
}

DecoderBuild build_cross_kv_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                  const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & kv, int t_enc) {
    if (ctx == nullptr || t_enc <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void *>(ctx), t_enc);
        return {};
    }
    // Projects the adapted rows and stores them in the cache within one graph, for callers that
    // have all frames at hand.
    return rope_stack::build_cross_kv(ctx, decoder_view(w, hp), kv,
                                      {.t_enc = t_enc, .input_name = "dec.encoder_in_adapted",
                                       .message = "moonshine_streaming cross_kv: ggml_new_graph_custom failed"});
}

DecoderBuild build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                          const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & kv,
                                          int t_enc_max, int n_batch) {
    // Bad arguments return an empty build without a log line, unlike the single-utterance builder.
    // Every lane gets room for t_enc_max frames.
    if (ctx == nullptr || t_enc_max <= 0 || n_batch <= 0) return {};
    return rope_stack::build_cross_kv(ctx, decoder_view(w, hp), kv,
                                      {.t_enc = t_enc_max, .n_batch = n_batch, .nodes = 8192});
}

CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                                       const MoonshineStreamingHParams & hp, int n_frames) {
    CrossKVProjectionBuild out;
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                static_cast<void *>(ctx), n_frames);
        return out;
    }
    // This graph doesn't touch the cache. The projections treat each frame on its own, so rows
    // computed chunk by chunk equal those of one pass over all frames, and finished frames need no
    // second projection.
    out.input = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.decoder.d_model, n_frames),
                      "dec.encoder_in_adapted.proj");
    ggml_set_input(out.input);
    ggml_cgraph * g = graph::new_graph(ctx, 4096, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    if (g == nullptr) return out;
    char name[64];
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
        ggml_tensor * k = named(linear(ctx, w.dec_blocks[l].cross_k_w, out.input), name);
        std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
        ggml_tensor * v = named(linear(ctx, w.dec_blocks[l].cross_v_w, out.input), name);
        // Marked as outputs so that the allocator doesn't reuse their memory before the caller has
        // read them.
        ggml_set_output(k);
        ggml_set_output(v);
        out.k_out.push_back(k);
        out.v_out.push_back(v);
        // Nothing joins the layers' results, so each K and V must be added to the graph as a root
        // of its own.
        ggml_build_forward_expand(g, k);
        ggml_build_forward_expand(g, v);
    }
    out.graph = g;
    return out;
}

CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                               MoonshineStreamingKvCache & kv, int t_enc) {
    CrossKVCommitBuild out;
    const bool cache_ok = kv.k_cross != nullptr && kv.v_cross != nullptr;
    if (ctx == nullptr || t_enc <= 0 || !cache_ok) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                static_cast<void *>(ctx), t_enc, cache_ok ? "ok" : "null");
        return out;
    }
    const int64_t d = hp.decoder.d_model;
    // More frames than the padded length would run into the next layer's rows. A different width
    // or several lanes would break the offsets computed below.
    if (t_enc > kv.n_enc_padded || kv.width != d || kv.n_batch > 1) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                static_cast<void *>(ctx), t_enc, "ok");
        return out;
    }
    ggml_cgraph * g = graph::new_graph(ctx, 4096, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    if (g == nullptr) return out;
    char name[64];
    // Counts layers from the hyperparameters, while the projection counts the bound blocks; the
    // two must agree for k_in[l] to take k_out[l].
    for (int l = 0; l < hp.decoder.n_layers; ++l) {
        std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", l);
        ggml_tensor * k = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc), name);
        std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", l);
        ggml_tensor * v = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc), name);
        ggml_set_input(k);
        ggml_set_input(v);
        out.k_in.push_back(k);
        out.v_in.push_back(v);
        for (auto [src, dst] : {std::pair{k, kv.k_cross}, std::pair{v, kv.v_cross}}) {
            const size_t es = ggml_element_size(dst);
            // Layer l starts after l padded blocks, whatever t_enc is: l = 2, 256 padded frames,
            // width 320 and 2-byte elements give 2 * 256 * 320 * 2 = 327680 bytes. Only the first
            // t_enc rows are written, so any padding rows keep their old content.
            ggml_tensor * view = ggml_view_1d(ctx, dst, d * t_enc,
                                              static_cast<size_t>(l) * kv.n_enc_padded * d * es);
            // The copy converts F32 to the cache's element type. It has no consumer in the graph,
            // so without this expansion it would not run.
            ggml_build_forward_expand(g, ggml_cpy(ctx, ggml_reshape_1d(ctx, src, d * t_enc), view));
        }
    }
    out.graph = g;
    return out;
}

DecoderBuild build_decoder_graph_kv(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                    const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & kv,
                                    const encdec::TokenCall & c) {
    // Uses the same view as the cross K/V graphs, so head sizes and weights match the rows those
    // graphs stored.
    return rope_stack::build_tokens(ctx, decoder_view(w, hp), kv, c);
}

StepBatchedBuild build_step_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                          const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & kv,
                                          const encdec::LaneStep & s) {
    // One step for several lanes, described by `s`, over the same cache and view as the token
    // graph.
    return rope_stack::build_step_batched(ctx, decoder_view(w, hp), kv, s);
}

}  // namespace harkwell::moonshine_streaming
