// Granite Speech Q-Former projector: learned queries attend to fixed windows of encoder frames; each query
// becomes one audio token in the decoder's width.
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

// Describes the projector as a ggml graph without computing anything. build_projector_graph checks
// the shapes, pads the encoder frames to whole windows, and runs the query blocks with one window
// per batch entry, so queries attend only within their own window. Each block does self-attention,
// cross-attention to the frames and a feed-forward step, adding the residual and normalizing after
// each. The caller must allocate the returned graph, fill enc_in and, when present, enc_pad, and
// only then compute and read out.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// ggml_norm works on F32 data, so queries stored in another type are cast first; an F32 tensor
// adds no node.
ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

// Serves self- and cross-attention alike: q may have a different length from k and v, but all
// three must already be projected to heads * d.
ggml_tensor * qformer_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int heads, int d) {
    using transformer::split_heads;
    return transformer::attend(ctx, split_heads(ctx, q, d, heads), split_heads(ctx, k, d, heads),
                               split_heads(ctx, v, d, heads), nullptr, {});  // [heads d, nq, B]
}

GraniteProjectorIO build_projector_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int T) {
    GraniteProjectorIO io;
    const int P = hp.prj_hidden, h = hp.prj_n_heads;
    // Heads split the width evenly: P = 1024 with h = 16 gives d = 64. On this and the next check
    // the early return carries no graph, which callers treat as failure.
    if (h <= 0 || P % h != 0) {
        log_msg(HARKWELL_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", P, h);
        return io;
    }
    const int W = hp.window_size, n_q = queries_per_window(hp);
    // ggml_repeat below can only tile whole copies of the stored queries, hence the multiple.
    if (ctx == nullptr || T < 1 || W < 1 || n_q < 1 || n_q % k_stored_queries != 0) {
        log_msg(HARKWELL_LOG_ERROR, "granite projector: invalid arg (T=%d, window=%d, queries=%d)", T, W, n_q);
        return io;
    }
    const int d = P / h, S = hp.prj_encoder_hidden;
    const float eps = hp.prj_layer_norm_eps;
    // Rounds up to whole windows. T = 100, W = 15 gives 114 / 15 = 7 windows, 7 * 15 - 100 = 5
    // padding frames and, with 3 queries, 21 audio tokens.
    io.n_windows = (T + W - 1) / W;
    io.n_pad = W * io.n_windows - T;
    io.n_audio = n_q * io.n_windows;

    io.enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, S, T);
    ggml_set_name(io.enc_in, "proj.enc_in");
    ggml_set_input(io.enc_in);
    ggml_tensor * frames = io.enc_in;
    // When T already fills its windows, enc_pad stays unset, so the caller must check it before
    // writing zeros.
    if (io.n_pad > 0) {
        io.enc_pad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, S, io.n_pad);
        ggml_set_name(io.enc_pad, "proj.enc_pad");
        ggml_set_input(io.enc_pad);
        frames = ggml_concat(ctx, frames, io.enc_pad, 1);
    }
    frames = ggml_reshape_3d(ctx, frames, S, W, io.n_windows);  // [S, W, n_win]

    ggml_tensor * x = norm(ctx, as_f32(ctx, w.query), w.qformer_norm_w, w.qformer_norm_b, eps);  // [P, 3, 1]
    // The new tensor only supplies the target shape. With 6 queries per window, 3 stored queries
    // are laid down twice in each window.
    x = ggml_repeat(ctx, x, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, P, n_q, io.n_windows));        // [P, n_q, n_win]
    for (const GraniteProjBlock & b : w.proj_blocks) {
        ggml_tensor * a = qformer_attn(ctx, graph::linear(ctx, b.sa_q_w, x, b.sa_q_b), graph::linear(ctx, b.sa_k_w, x, b.sa_k_b),
                                       graph::linear(ctx, b.sa_v_w, x, b.sa_v_b), h, d);
        ggml_tensor * x1 = norm(ctx, ggml_add(ctx, graph::linear(ctx, b.sa_out_w, a, b.sa_out_b), x), b.norm_sa_w,
                                b.norm_sa_b, eps);
        // Keys and values come from the encoder frames, so these weights map width S to P.
        a = qformer_attn(ctx, graph::linear(ctx, b.ca_q_w, x1, b.ca_q_b), graph::linear(ctx, b.ca_k_w, frames, b.ca_k_b),
                         graph::linear(ctx, b.ca_v_w, frames, b.ca_v_b), h, d);
        ggml_tensor * x2 = norm(ctx, ggml_add(ctx, graph::linear(ctx, b.ca_out_w, a, b.ca_out_b), x1), b.norm_ca_w,
                                b.norm_ca_b, eps);
        ggml_tensor * y = ggml_gelu_erf(ctx, graph::linear(ctx, b.up_w, x2, b.up_b));
        x = norm(ctx, ggml_add(ctx, graph::linear(ctx, b.down_w, y, b.down_b), x2), b.norm_ffn_w, b.norm_ffn_b, eps);
    }
    io.qformer_out = ggml_set_name(x, "proj.qformer.out");
    debug::mark_tensor_for_dump(io.qformer_out);
    // Flattens windows in order, so token index is window * n_q + query: window 2, query 1 of 3
    // lands at 7.
    ggml_tensor * flat = ggml_reshape_2d(ctx, graph::contiguous(ctx, x), P, io.n_audio);
    io.out = ggml_set_name(graph::linear(ctx, w.proj_out_w, flat, w.proj_out_b), "proj.out");  // [D, n_audio]
    // Marked as output so the allocator does not reuse its memory before the caller reads it.
    ggml_set_output(io.out);
    debug::mark_tensor_for_dump(io.out);
    io.out_dump = io.out;
    io.graph = graph::new_graph(ctx, 4096, "granite projector: ggml_new_graph_custom failed");
    if (io.graph == nullptr) return io;
    ggml_build_forward_expand(io.graph, io.out);
    ggml_build_forward_expand(io.graph, io.qformer_out);
    return io;
}

}  // namespace harkwell::granite
