// FastConformer binding, batch-norm folding, positional inputs and the encoder graph.
#include "core/blocks/fastconformer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/backend.h"
#include "core/graph_util.h"
#include "core/log.h"

namespace harkwell::fastconformer {

namespace {

// Binds the weight tensors of a FastConformer encoder, prepares the host-side values its runs need
// and lays out its ggml graph. At load, bind_blocks and bind_pre_encode fill views with tensor
// pointers; fuse_batch_norm then turns each block's raw statistics into the scale and shift its
// view carries, so it has to run after binding and before a batch-norm graph is built.
// build_encoder reads those views and chains subsampling, the optional hook and the blocks,
// creating named inputs on the way. It sizes the position input with rel_pos_geometry;
// rel_pos_table and chunked_attention_mask compute host arrays of matching shape.
const std::vector<ggml_type> & kF32 = core::f32_types();
const std::vector<ggml_type> & kConv = core::conv_types();

// Binds in order and stops at the first failure, so only one tensor is ever reported.
class StopBinder {
public:
    StopBinder(ggml_context * ctx, const char * label) : b_(ctx, label) {}
    void operator()(ggml_tensor *& slot, const std::string & name, const std::vector<ggml_type> & types,
                    std::vector<int64_t> ne) {
        // Once a request has failed, later calls leave their slot as it was, which is null because
        // both binding functions reset their output first.
        if (b_.ok()) slot = b_.req(name, types, ne);
    }
    bool ok() const { return b_.ok(); }

private:
    core::Binder b_;
};

}  // namespace

// The geometry check comes before any tensor is requested, since the expected shapes are computed
// from it; d_model must divide evenly by n_heads. Zero layers is accepted and yields an empty
// vector. After a failed bind, out still holds the blocks, with the tensors bound so far and null
// for the rest, so the status has to be tested before a view is used.
harkwell_status bind_blocks(ggml_context * ctx, const Dims & dims, const char * prefix, const char * label,
                            std::vector<Block> & out) {
    if (ctx == nullptr || prefix == nullptr || dims.n_layers < 0 || dims.d_model < 1 || dims.n_heads < 1 ||
        dims.d_model % dims.n_heads != 0 || dims.d_ff < 1 || dims.conv_kernel < 1) {
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const int64_t D = dims.d_model, F = dims.d_ff, K = dims.conv_kernel, H = dims.n_heads, hd = D / H;
    const std::vector<ggml_type> & mat = core::matrix_types();
    out.assign(static_cast<size_t>(dims.n_layers), Block{});
    StopBinder bind(ctx, label);
    for (int32_t i = 0; i < dims.n_layers && bind.ok(); ++i) {
        Block & blk = out[static_cast<size_t>(i)];
        conformer::BlockView & v = blk.view;
        const std::string p = std::string(prefix) + std::to_string(i) + ".";
        bind(v.norm_ff1_w, p + "norm_ff1.weight", kF32, {D});
        bind(v.norm_ff1_b, p + "norm_ff1.bias", kF32, {D});
        bind(v.ff1_linear1_w, p + "ff1.linear1.weight", mat, {D, F});
        bind(v.ff1_linear2_w, p + "ff1.linear2.weight", mat, {F, D});
        bind(v.norm_attn_w, p + "norm_attn.weight", kF32, {D});
        bind(v.norm_attn_b, p + "norm_attn.bias", kF32, {D});
        bind(v.linear_q_w, p + "attn.linear_q.weight", mat, {D, D});
        bind(v.linear_k_w, p + "attn.linear_k.weight", mat, {D, D});
        bind(v.linear_v_w, p + "attn.linear_v.weight", mat, {D, D});
        bind(v.linear_out_w, p + "attn.linear_out.weight", mat, {D, D});
        bind(v.linear_pos_w, p + "attn.linear_pos.weight", mat, {D, D});
        // The position biases hold one column per head: with D = 512 and 8 heads, hd is 64 and the
        // shape is {64, 8}.
        bind(v.pos_bias_u, p + "attn.pos_bias_u", kF32, {hd, H});
        bind(v.pos_bias_v, p + "attn.pos_bias_v", kF32, {hd, H});
        bind(v.norm_conv_w, p + "norm_conv.weight", kF32, {D});
        bind(v.norm_conv_b, p + "norm_conv.bias", kF32, {D});
        // In ggml order this is kernel 1, D channels in, 2D out. The depthwise and second
        // pointwise weights below take D again, so the doubled channels must be halved in between,
        // as a gated linear unit does.
        bind(v.pointwise1_w, p + "conv.pointwise1.weight", kConv, {1, D, 2 * D});
        bind(v.depthwise_w, p + "conv.depthwise.weight", kConv, {K, 1, D});
        bind(v.pointwise2_w, p + "conv.pointwise2.weight", kConv, {1, D, D});
        bind(blk.bn_weight, p + "conv.bn.weight", kF32, {D});
        bind(blk.bn_bias, p + "conv.bn.bias", kF32, {D});
        if (dims.batch_norm) {
            bind(blk.bn_mean, p + "conv.bn.running_mean", kF32, {D});
            bind(blk.bn_var, p + "conv.bn.running_var", kF32, {D});
        } else {
            // Layer-norm models have no running statistics, so the view aliases the two tensors
            // just bound. Such blocks keep bn_mean and bn_var null, and fuse_batch_norm would
            // reject them.
            v.conv_ln_w = blk.bn_weight;
            v.conv_ln_b = blk.bn_bias;
        }
        bind(v.norm_ff2_w, p + "norm_ff2.weight", kF32, {D});
        bind(v.norm_ff2_b, p + "norm_ff2.bias", kF32, {D});
        bind(v.ff2_linear1_w, p + "ff2.linear1.weight", mat, {D, F});
        bind(v.ff2_linear2_w, p + "ff2.linear2.weight", mat, {F, D});
        bind(v.norm_out_w, p + "norm_out.weight", kF32, {D});
        bind(v.norm_out_b, p + "norm_out.bias", kF32, {D});
        if (dims.use_bias) {
            bind(v.ff1_linear1_b, p + "ff1.linear1.bias", kF32, {F});
            bind(v.ff1_linear2_b, p + "ff1.linear2.bias", kF32, {D});
            bind(v.linear_q_b, p + "attn.linear_q.bias", kF32, {D});
            bind(v.linear_k_b, p + "attn.linear_k.bias", kF32, {D});
            bind(v.linear_v_b, p + "attn.linear_v.bias", kF32, {D});
            bind(v.linear_out_b, p + "attn.linear_out.bias", kF32, {D});
            bind(v.pointwise1_b, p + "conv.pointwise1.bias", kF32, {2 * D});
            bind(v.depthwise_b, p + "conv.depthwise.bias", kF32, {D});
            bind(v.pointwise2_b, p + "conv.pointwise2.bias", kF32, {D});
            bind(v.ff2_linear1_b, p + "ff2.linear1.bias", kF32, {F});
            bind(v.ff2_linear2_b, p + "ff2.linear2.bias", kF32, {D});
        }
    }
    return bind.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

harkwell_status bind_pre_encode(ggml_context * ctx, int32_t channels, int64_t freq_bins, int32_t d_model,
                                const char * prefix, const char * label, conformer::PreEncodeView & out) {
    if (ctx == nullptr || prefix == nullptr || channels < 1 || freq_bins < 1 || d_model < 1) {
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const int64_t C = channels, D = d_model;
    const std::string p = prefix;
    out = conformer::PreEncodeView{};
    StopBinder bind(ctx, label);
    bind(out.conv0_w, p + "conv.0.weight", kConv, {3, 3, 1, C});
    bind(out.conv0_b, p + "conv.0.bias", kF32, {C});
    bind(out.conv2_w, p + "conv.2.weight", kConv, {3, 3, 1, C});
    bind(out.conv2_b, p + "conv.2.bias", kF32, {C});
    bind(out.conv3_w, p + "conv.3.weight", kConv, {1, 1, C, C});
    bind(out.conv3_b, p + "conv.3.bias", kF32, {C});
    bind(out.conv5_w, p + "conv.5.weight", kConv, {3, 3, 1, C});
    bind(out.conv5_b, p + "conv.5.bias", kF32, {C});
    bind(out.conv6_w, p + "conv.6.weight", kConv, {1, 1, C, C});
    bind(out.conv6_b, p + "conv.6.bias", kF32, {C});
    // The projection takes every channel of every remaining frequency bin of a frame as one
    // vector: 80 mel bins without causal padding leave 10, so 256 channels need an input width of
    // 2560. A freq_bins computed with the wrong causal setting shows up here as a shape mismatch.
    bind(out.out_w, p + "out.weight", core::matrix_types(), {freq_bins * C, D});
    bind(out.out_b, p + "out.bias", kF32, {D});
    return bind.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

std::array<int64_t, 3> subsampled_lengths(int64_t n, bool causal) {
    std::array<int64_t, 3> out{};
    for (int64_t & len : out) {
        // Each stage feeds the next. The two forms differ on even lengths alone: 80 gives 40, 20,
        // 10 without causal padding and 41, 21, 11 with it, while 5 gives 3 either way. Division
        // truncates toward zero, so a length of 0 still comes out as 1.
        n = causal ? n / 2 + 1 : (n - 1) / 2 + 1;
        len = n;
    }
    return out;
}

void fold_batch_norm(const float * w, const float * b, const float * mean, const float * var, int64_t n, float eps,
                     float * scale, float * shift) {
    for (int64_t i = 0; i < n; ++i) {
        // Expanding w * (x - mean) / sqrt(var + eps) + b gives x * scale + shift, so the run needs
        // one multiply and one add per channel. With w = 2, b = 1, mean = 3, var = 4 and a
        // negligible eps, scale is 1 and shift is -2; x = 5 then gives 3 by both forms. The shift
        // uses the scale just stored, so the order matters.
        scale[i] = w[i] / std::sqrt(var[i] + eps);
        shift[i] = b[i] - mean[i] * scale[i];
    }
}

bool read_folded_batch_norm(const BnStats & bn, int layer, float eps, const char * label, std::vector<float> & scale,
                            std::vector<float> & shift) {
    const ggml_tensor * parts[] = {bn.weight, bn.bias, bn.mean, bn.var};
    // All four pointers are checked before the weight's element count is taken, because the second
    // loop dereferences each of them. On either failure scale and shift are left untouched.
    for (const ggml_tensor * t : parts) {
        if (t == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "%s fuse_batch_norm: missing raw BN tensor at layer %d", label, layer);
            return false;
        }
    }
    const int64_t n = ggml_nelements(bn.weight);
    for (const ggml_tensor * t : parts) {
        if (t->type != GGML_TYPE_F32 || ggml_nelements(t) != n) {
            log_msg(HARKWELL_LOG_ERROR, "%s fuse_batch_norm: raw BN tensor \"%s\" at layer %d is not F32 [%lld]", label,
                    ggml_get_name(t), layer, static_cast<long long>(n));
            return false;
        }
    }
    std::vector<float> host[4];
    for (int i = 0; i < 4; ++i) {
        host[i].resize(static_cast<size_t>(n));
        // The tensors may live in device memory, so they are copied out instead of read through
        // their data pointer. The F32 and count checks above make this byte count right for each
        // one. The host order follows parts: weight, bias, mean, variance.
        ggml_backend_tensor_get(parts[i], host[i].data(), 0, static_cast<size_t>(n) * sizeof(float));
    }
    scale.resize(static_cast<size_t>(n));
    shift.resize(static_cast<size_t>(n));
    fold_batch_norm(host[0].data(), host[1].data(), host[2].data(), host[3].data(), n, eps, scale.data(), shift.data());
    return true;
}

// Works in two passes, since the backend allocates a whole context at once: first every scale and
// shift tensor is declared, then the buffer is made and the values are written. The two out
// parameters are set on full success only; with no blocks or on an error they keep what the caller
// put there, so they should start as null.
harkwell_status fuse_batch_norm(std::span<Block> blocks, ggml_backend_t backend, float eps, const char * label,
                                ggml_context *& out_ctx, ggml_backend_buffer_t & out_buffer) {
    if (blocks.empty()) {
        return HARKWELL_OK;
    }
    // Room for two tensor headers per block plus a small margin; the values themselves go into the
    // backend buffer.
    ggml_context * ctx = graph::new_context(2 * blocks.size() * ggml_tensor_overhead() + 256);
    if (ctx == nullptr || backend == nullptr) {
        if (ctx != nullptr) ggml_free(ctx);
        return HARKWELL_ERR_BACKEND;
    }
    for (Block & b : blocks) {
        // A missing weight gets a one-element placeholder so that the allocation can go ahead;
        // read_folded_batch_norm then reports the layer and everything is undone.
        const int64_t D = b.bn_weight != nullptr ? ggml_nelements(b.bn_weight) : 1;
        b.view.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
        b.view.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        for (Block & b : blocks) b.view.bn_scale = b.view.bn_shift = nullptr;
        ggml_free(ctx);
        return HARKWELL_ERR_BACKEND;
    }
    // Marking the buffer as weights lets the ggml scheduler favour this backend for operations
    // that use these tensors.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> scale, shift;
    for (size_t i = 0; i < blocks.size(); ++i) {
        Block & b = blocks[i];
        if (!read_folded_batch_norm({b.bn_weight, b.bn_bias, b.bn_mean, b.bn_var}, static_cast<int>(i), eps, label, scale,
                                    shift)) {
            // Every view is cleared, including blocks already filled, because their tensors belong
            // to the context about to be freed.
            for (Block & c : blocks) c.view.bn_scale = c.view.bn_shift = nullptr;
            safe_buffer_free(buffer);
            ggml_free(ctx);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        // The vectors hold as many values as bn_weight has elements, the same count the target was
        // created with, so the write fills it exactly.
        ggml_backend_tensor_set(b.view.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.view.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    out_ctx = ctx;
    out_buffer = buffer;
    return HARKWELL_OK;
}

std::vector<load_common::F32Slot> conv_pw_slots(std::span<Block> blocks) {
    std::vector<load_common::F32Slot> slots;
    for (Block & b : blocks) {
        for (ggml_tensor ** slot : {&b.view.pointwise1_w, &b.view.pointwise2_w}) {
            // The slot takes the address of the view's own pointer, so the blocks must not be
            // moved or resized while the list is in use. Weights of another type are left out, and
            // the list may be empty.
            if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) slots.push_back({slot, *slot});
        }
    }
    return slots;
}

RelPosGeometry rel_pos_geometry(int64_t T, int32_t att_left, int32_t att_right, bool chunked) {
    if (!chunked && att_left >= 0 && att_right >= 0) {
        // Widened before adding so that two large limits cannot overflow 32 bits. Limits of 70
        // left and 1 right give 72 rows, running from distance +70 down to -1.
        return {static_cast<int64_t>(att_left) + att_right + 1, att_left};
    }
    // Covers every distance between two of T frames: T = 4 gives 7 rows with centre 3, from +3 to
    // -3. Chunked attention comes here even with limits set, as its mask does the restricting.
    const int64_t rows = 2 * T - 1;
    return {rows, (rows - 1) / 2};
}

std::vector<float> rel_pos_table(int64_t d, const RelPosGeometry & g) {
    // Zero filling matters for an odd d, whose last column has no sin / cos partner and is never
    // written.
    std::vector<float> out(static_cast<size_t>(d * g.rows), 0.0f);
    if (d < 2) {
        return out;
    }
    // -9.2103405f is -ln(10000) in single precision.
    std::vector<float> inv_freq(static_cast<size_t>(d / 2));
    for (int64_t i = 0; i < d / 2; ++i) {
        inv_freq[i] = std::exp(static_cast<float>(2 * i) * (-9.2103405f / static_cast<float>(d)));
    }
    for (int64_t p = 0; p < g.rows; ++p) {
        // Distances fall as p grows and reach 0 at the centre row, where each pair is sin 0 = 0
        // and cos 0 = 1.
        const float x = static_cast<float>(g.centre - p);
        float * row = out.data() + p * d;
        for (int64_t i = 0; i < d / 2; ++i) {
            row[2 * i] = std::sin(x * inv_freq[i]);
            row[2 * i + 1] = std::cos(x * inv_freq[i]);
        }
    }
    return out;
}

std::vector<float> chunked_attention_mask(int64_t M, int32_t att_left, int32_t att_right) {
    std::vector<float> out(static_cast<size_t>(M * M), -INFINITY);
    const int64_t chunk = att_right >= 0 ? static_cast<int64_t>(att_right) + 1 : M;
    // Left context counts in whole chunks, rounded down: att_left = 3 with chunks of 2 reaches
    // back one chunk, not one and a half. A negative att_right skips this division, so M = 0
    // cannot divide by zero.
    const int64_t back = att_right >= 0 ? att_left / chunk : 0;
    for (int64_t m = 0; m < M; ++m) {
        const int64_t q = att_right >= 0 ? m / chunk : 0;
        // With M = 7, att_left = 2 and att_right = 1, chunks are 2 long and one earlier chunk is
        // visible. Frame 5 lies in chunk 2 and sees frames 2 to 5; frame 6 sees 4 to 6, as the end
        // is cut at M. Entries left at minus infinity get zero weight after the softmax.
        const int64_t from = std::max<int64_t>(q - back, 0) * chunk;
        const int64_t to = std::min((q + 1) * chunk, M);
        for (int64_t j = from; j < to; ++j) out[static_cast<size_t>(m * M + j)] = 0.0f;
    }
    return out;
}

// Every early return hands back a partly filled graph, and enc_final is set at the very end, so a
// null enc_final is the sign of failure.
EncoderGraph build_encoder(ggml_context * ctx, const EncoderWeights & weights, const EncoderParams & params,
                           int64_t n_mel_frames, int64_t n_mels) {
    EncoderGraph g;
    const char * label = params.label != nullptr ? params.label : "conformer";
    if (ctx == nullptr || n_mel_frames <= 0 || n_mels <= 0 || params.d_model <= 0 || params.n_heads <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%lld)", label, static_cast<void *>(ctx),
                static_cast<long long>(n_mel_frames));
        return g;
    }
    const int64_t B = params.n_batch > 1 ? params.n_batch : 1;
    // Padding masks make sense for a real batch only; a single item ignores params.padded and gets
    // no mask inputs.
    const bool padded = B > 1 && params.padded;

    g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, n_mels, 1, B);
    ggml_set_name(g.mel_in, "mel.in");
    ggml_set_input(g.mel_in);
    ggml_tensor * x = conformer::build_pre_encode(ctx, weights.pre_encode, g.mel_in, params.policy, params.name_prefix,
                                                  label, padded ? &g.valid_masks : nullptr);  // [D, T, B]
    if (x == nullptr) {
        return g;
    }
    // Taken before scaling and before the hook, so this output shows the plain subsampled frames.
    g.pre_encode_out = conformer::named(x, "enc.pre_encode.out");
    if (params.xscaling) {
        x = conformer::named(ggml_scale(ctx, x, std::sqrt(static_cast<float>(params.d_model))), "enc.pre_encode.xscaled");
    }
    if (params.after_subsampling) {
        x = params.after_subsampling(ctx, x);
        if (x == nullptr) {
            return g;
        }
    }
    // Read after the hook, which may change the frame count; the position table and all masks
    // below must match what the blocks see. Callers should size their uploads from g.T.
    const int64_t T = x->ne[1];
    g.T = T;

    conformer::BlockParams bp;
    bp.d_model = params.d_model;
    bp.n_heads = params.n_heads;
    bp.conv_kernel = params.conv_kernel;
    bp.flash_kv_type = params.flash_kv_type;
    bp.use_flash = params.use_flash;
    bp.set_policy(params.policy);
    bp.att_left = params.att_left;
    bp.att_right = params.att_right;
    bp.conv_left = params.conv_left;
    bp.conv_right = params.conv_right;
    bp.conv_norm = params.batch_norm ? 0 : 1;
    // Without blocks these inputs would have no consumer in the graph, so they are not created,
    // and enc.final is then the subsampled frames after scaling and hook.
    if (!weights.blocks.empty()) {
        const RelPosGeometry geo = rel_pos_geometry(T, params.att_left, params.att_right, params.chunked);
        g.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, params.d_model, geo.rows);
        ggml_set_name(g.pos_emb, "pos_emb.in");
        ggml_set_input(g.pos_emb);
        if (params.chunked) {
            g.chunked_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, 1);
            ggml_set_name(g.chunked_mask, "attn.chunked_mask.in");
            ggml_set_input(g.chunked_mask);
            bp.use_chunked_mask = 1;
            bp.chunked_mask = g.chunked_mask;
        }
        if (padded) {
            // Both masks hold one value per frame and item but keep the batch in different
            // dimensions, the fourth here and the third for the convolution, so they are separate
            // inputs.
            g.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, B);
            ggml_set_name(g.attn_pad_mask, "attn.pad_mask.in");
            ggml_set_input(g.attn_pad_mask);
            g.conv_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, B, 1);
            ggml_set_name(g.conv_pad_mask, "conv.pad_mask.batch.in");
            ggml_set_input(g.conv_pad_mask);
            bp.attn_pad_mask = g.attn_pad_mask;
            bp.conv_pad_mask = g.conv_pad_mask;
        }
    }
    for (size_t i = 0; i < weights.blocks.size(); ++i) {
        x = conformer::build_conformer_block(ctx, x, g.pos_emb, weights.blocks[i].view, bp,
                                             i == 0 ? params.block0_observer : nullptr);
        if (x == nullptr) {
            return g;
        }
        g.block_outs.push_back(x);
    }
    g.enc_final = conformer::named(x, "enc.final");
    return g;
}

}  // namespace harkwell::fastconformer
