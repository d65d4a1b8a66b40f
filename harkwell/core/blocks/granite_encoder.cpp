// The Granite speech encoders' conformer block and its host-side inputs.
#include "core/blocks/granite_encoder.h"

#include <algorithm>
#include <string>

#include "core/backend.h"
#include "core/blocks/conformer.h"
#include "core/blocks/fastconformer.h"
#include "core/graph_util.h"
#include "core/log.h"
#include "core/blocks/shaw_attn.h"
#include "core/weights.h"
#include "ggml-alloc.h"

namespace harkwell::granite_conformer {

// The projection and the bypass have mirrored shapes, H to C and C back to H, so class scores can
// return to the hidden width.
void bind_ends(core::Binder & b, int64_t input_dim, int64_t H, int64_t C, EncoderEnds & out) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const std::vector<ggml_type> & M = core::matrix_types();
    out.enc_in_w = b.req("enc.input_linear.weight", M, {input_dim, H});
    out.enc_in_b = b.req("enc.input_linear.bias", kF32, {H});
    out.ctc_proj_w = b.req("enc.ctc_proj.weight", M, {H, C});
    out.ctc_proj_b = b.req("enc.ctc_proj.bias", kF32, {C});
    out.ctc_bypass_w = b.req("enc.ctc_bypass.weight", M, {C, H});
    out.ctc_bypass_b = b.req("enc.ctc_bypass.bias", kF32, {H});
}

// Builds one table of types and shapes by slot, then binds every layer against it. A slot with a
// null name is skipped and stays null, as the fused batch-norm slots must until fuse_batch_norm
// fills them.
void bind_blocks(core::Binder & b, const EncNames & names, const EncSizes & z, int n_layers,
                 std::vector<EncBlock> & blocks) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const std::vector<ggml_type> & kConv = core::conv_types();
    const std::vector<ggml_type> & M = core::matrix_types();
    const int64_t H = z.hidden, F = H * z.ff_mult, A = z.n_heads * z.head_dim, E = H * z.conv_expansion;
    struct Row {
        const std::vector<ggml_type> * types;
        std::vector<int64_t> ne;
    };
    std::array<Row, kEncSlots> rows;
    // The default row covers the layer norms and the biases of projections that end at width H. It
    // has to come first, because the lines below overwrite the slots that differ.
    rows.fill({&kF32, {H}});
    rows[kFf1UpW] = rows[kFf2UpW] = {&M, {H, F}};
    rows[kFf1UpB] = rows[kFf2UpB] = {&kF32, {F}};
    rows[kFf1DownW] = rows[kFf2DownW] = {&M, {F, H}};
    rows[kAttnQW] = {&M, {H, A}};
    // Keys and values share one matrix, hence twice the attention width.
    rows[kAttnKvW] = {&M, {H, 2 * A}};
    rows[kAttnOutW] = {&M, {A, H}};
    // One row per distance from -max_pos_emb to +max_pos_emb, zero included: 512 gives 1025 rows.
    rows[kAttnRelPos] = {&M, {z.head_dim, 2 * z.max_pos_emb + 1}};
    rows[kConvPw1W] = {&kConv, {1, H, 2 * E}};
    rows[kConvPw1B] = {&kF32, {2 * E}};
    rows[kConvDwW] = {&kConv, {z.conv_kernel, 1, E}};
    rows[kBnW] = rows[kBnB] = rows[kBnMean] = rows[kBnVar] = {&kF32, {E}};
    rows[kConvPw2W] = {&kConv, {1, E, H}};
    blocks.clear();
    for (int l = 0; l < n_layers && b.ok(); ++l) {
        const std::string prefix = "enc.blocks." + std::to_string(l) + ".";
        EncBlock block;
        for (int slot = 0; slot < kEncSlots; ++slot)
            if (names[slot] != nullptr) block.t[slot] = b.req(prefix + names[slot], *rows[slot].types, rows[slot].ne);
        if (b.ok()) blocks.push_back(block);
    }
}

namespace {

constexpr float kEps = 1e-5f;
// Hidden keys of the last block: finite, so a softmax never meets -inf - -inf.
constexpr float kHidden = -1e30f;

// LN -> pointwise1 -> GLU -> depthwise over time -> folded BN -> SiLU -> pointwise2, added to x.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const EncBlock & b, const EncGeometry & g) {
    // Takes and returns [H, T] and adds the residual itself, so the caller must not add x again.
    // It reads the fused scale and shift, so fuse_batch_norm has to run before a graph is built.
    const int64_t H = g.hidden, E = H * g.conv_expansion, T = x->ne[1];
    ggml_tensor * h = conformer::layer_norm(ctx, x, b.t[kNormConvW], b.t[kNormConvB]);
    // A kernel of length 1 is just a matrix, so the weight is reshaped to [H, 2E] and multiplied
    // while the channels are still in front.
    h = graph::linear(ctx, ggml_reshape_2d(ctx, b.t[kConvPw1W], H, 2 * E), h, b.t[kConvPw1B]);  // [2E, T]
    ggml_tensor * a = ggml_view_2d(ctx, h, E, T, h->nb[1], 0);
    // Each frame holds E values followed by E gates, so this view starts E elements in. Both views
    // skip half of every row and are made contiguous before use.
    ggml_tensor * gate = ggml_view_2d(ctx, h, E, T, h->nb[1], static_cast<size_t>(E) * ggml_element_size(h));
    h = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, gate)));  // [E, T]
    // The depthwise convolution runs along the first dimension, so time has to move there; the
    // transpose alone only swaps strides.
    h = ggml_cont(ctx, ggml_transpose(ctx, h));                                     // [T, E]
    // Padding of (K - 1) / 2 keeps the length for an odd kernel: with K = 15 it is 7 a side, and T
    // + 14 - 14 = T. An even K would lose a frame and break the reshape to [T, E] below.
    h = conformer::conv_1d_dw_f32(ctx, b.t[kConvDwW], ggml_reshape_3d(ctx, h, T, E, 1), 1, (g.conv_kernel - 1) / 2, 1);
    h = conformer::fused_batch_norm(ctx, h, b.t[kBnScale], b.t[kBnShift]);  // [T, E, 1]
    h = ggml_silu(ctx, h);
    h = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, h, T, E)));  // [E, T]
    h = graph::linear(ctx, ggml_reshape_2d(ctx, b.t[kConvPw2W], E, H), h, b.t[kConvPw2B]);
    return ggml_add(ctx, x, h);
}

}  // namespace

harkwell_status stack_mel_frames(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                                 const char * label, std::vector<float> & out, int & n_frames) {
    if (samples == nullptr || n_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    std::vector<float> bins;
    int n_mels = 0, F = 0;
    if (int st = mel.compute(samples, n_samples, bins, n_mels, F, n_threads); st != 0)
        return static_cast<harkwell_status>(st);
    if (n_mels <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    // Dropping the odd frame before the minimum test means a single frame becomes 0 and is
    // refused; 101 frames become 100 and give T = 50.
    if (F % 2 != 0) --F;
    if (F < 2) return HARKWELL_ERR_INVALID_ARGUMENT;
    // The row length is taken from the buffer, not from F, because rows may hold more columns than
    // are used: 8080 values over 80 mels is a stride of 101 even when F is now 100.
    const int stride = static_cast<int>(bins.size() / static_cast<size_t>(n_mels));
    if (stride < F) {
        log_msg(HARKWELL_LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", label, stride, F);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int T = F / 2;
    out.assign(static_cast<size_t>(T) * 2 * n_mels, 0.0f);
    // Turns mel-major rows into frame-major pairs. With 80 mels, t = 3, half = 1, m = 0 writes
    // out[560] from bins[7], the first mel of frame 7.
    for (int t = 0; t < T; ++t)
        for (int half = 0; half < 2; ++half)
            for (int m = 0; m < n_mels; ++m)
                out[(static_cast<size_t>(t) * 2 + half) * n_mels + m] = bins[static_cast<size_t>(m) * stride + 2 * t + half];
    n_frames = T;
    return HARKWELL_OK;
}

std::vector<int32_t> attention_dists(int S, int P) {
    std::vector<int32_t> d(S > 0 ? static_cast<size_t>(S) * S : 0);
    // With S = 3 and P = 5, query 0 and key 2 give row 3, and query 2 and key 0 give row 7. Rows
    // span P - S + 1 to P + S - 1, so S may not exceed P + 1 if they are to stay inside the 2P + 1
    // rows of the table.
    for (int i = 0; i < S; ++i)
        for (int j = 0; j < S; ++j) d[static_cast<size_t>(i) * S + j] = std::clamp(i - j, -S, S) + P;
    return d;
}

std::vector<float> last_block_mask(int S, int v) {
    std::vector<float> m(S > 0 ? static_cast<size_t>(S) * S : 0, 0.0f);
    // With S = 4 and v = 3, entries 3, 7, 11 and 15 are hidden. Rows of padded queries are masked
    // by key too, so they still see the real frames. A v of 0 or S leaves the mask all zero.
    if (v > 0 && v < S)
        for (int i = 0; i < S; ++i)
            for (int j = v; j < S; ++j) m[static_cast<size_t>(i) * S + j] = kHidden;
    return m;
}

// T = 450 with S = 200 gives 3 blocks, a last block of 50 frames and 150 frames of padding; T =
// 400 gives 2 full blocks and none.
EncGeometry make_inputs(ggml_context * ctx, int T, int input_dim, EncGeometry g, EncInputs & in) {
    const int S = g.context_size, H = g.hidden;
    in.n_blocks = (T + S - 1) / S;
    in.last_block_len = T - S * (in.n_blocks - 1);
    in.mel_in = graph::input(ctx, GGML_TYPE_F32, input_dim, T, "enc.mel_in");
    in.attention_dists = graph::input(ctx, GGML_TYPE_I32, static_cast<int64_t>(S) * S, 1, "enc.attention_dists");
    in.last_block_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, S, S, in.n_blocks);
    ggml_set_name(in.last_block_mask, "enc.last_block_mask");
    ggml_set_input(in.last_block_mask);
    const int64_t n_pad = static_cast<int64_t>(in.n_blocks) * S - T;
    // When T is a multiple of S no tensor is made and in.zero_pad keeps its previous value, so
    // `in` should be freshly constructed for each graph.
    if (n_pad > 0) {
        in.zero_pad = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, H, n_pad, 1);
        ggml_set_name(in.zero_pad, "enc.zero_pad");
        ggml_set_input(in.zero_pad);
    }
    g.n_blocks = in.n_blocks;
    g.T = T;
    g.dists = in.attention_dists;
    g.mask = in.last_block_mask;
    g.zero_pad = in.zero_pad;
    return g;
}

// Call it once the graph's inputs have backend memory and before the compute. Use the geometry
// make_inputs returned, since the byte counts rely on its S and n_blocks.
void upload_inputs(const EncGeometry & g, int max_pos_emb) {
    const int S = g.context_size;
    const std::vector<int32_t> dists = attention_dists(S, max_pos_emb);
    ggml_backend_tensor_set(g.dists, dists.data(), 0, dists.size() * sizeof(int32_t));
    std::vector<float> mask(static_cast<size_t>(S) * S * g.n_blocks, 0.0f);
    const int last_len = g.T - S * (g.n_blocks - 1);
    if (last_len > 0 && last_len < S) {
        const std::vector<float> last = last_block_mask(S, last_len);
        // Blocks are the outermost dimension, so the last block's slice is the final S * S floats:
        // with S = 200 and 3 blocks, entries 80000 to 119999.
        std::copy(last.begin(), last.end(), mask.end() - static_cast<int64_t>(last.size()));
    }
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(float));
    // Allocated tensors are not cleared, so the padding has to be written explicitly.
    if (g.zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
        ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
}

ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * x, const EncBlock & k, const EncGeometry & g,
                            BlockTaps * taps) {
    const int64_t H = g.hidden, T = g.T;
    // Hands its tensor back, so recording a state does not change the graph.
    auto tap = [taps](size_t i, ggml_tensor * t) {
        if (taps != nullptr) (*taps)[i] = t;
        return t;
    };
    x = tap(0, conformer::macaron_ff_residual(ctx, x, {k.t[kNormFf1W], k.t[kNormFf1B], k.t[kFf1UpW], k.t[kFf1UpB],
                                                       k.t[kFf1DownW], k.t[kFf1DownB]}));
    const ShawAttnWeights aw{k.t[kNormAttnW], k.t[kNormAttnB], k.t[kAttnQW], k.t[kAttnKvW],
                             k.t[kAttnRelPos], k.t[kAttnOutW], k.t[kAttnOutB]};
    const ShawAttnParams ap{.n_heads = g.n_heads, .head_dim = g.head_dim, .context_size = g.context_size,
                            .n_blocks = g.n_blocks, .T_enc = g.T, .eps = kEps, .zero_pad = g.zero_pad,
                            .dists = g.dists, .mask = g.mask};
    ggml_tensor * a = shaw_block_attn(ctx, ggml_reshape_3d(ctx, x, H, T, 1), aw, ap);
    // On this path only the first tap has been written; the other three keep what the caller had
    // there.
    if (a == nullptr) return nullptr;
    // The attention result carries no residual, so it is added here, unlike the convolution
    // module, which adds its own.
    x = tap(1, ggml_add(ctx, x, ggml_reshape_2d(ctx, a, H, T)));
    x = tap(2, conv_module(ctx, x, k, g));
    x = tap(3, conformer::macaron_ff_residual(ctx, x, {k.t[kNormFf2W], k.t[kNormFf2B], k.t[kFf2UpW], k.t[kFf2UpB],
                                                       k.t[kFf2DownW], k.t[kFf2DownB]}));
    // The closing norm is not tapped: the last tap holds the state before it, the return value the
    // state after.
    return conformer::layer_norm(ctx, x, k.t[kNormPostW], k.t[kNormPostB]);  // [H, T]
}

// Batch norm with fixed statistics is one scale and one shift per channel. Ignoring eps, weight 2,
// bias 1, mean 3 and variance 4 give 2 * (x - 3) / 2 + 1 = x - 2.
harkwell_status fuse_batch_norm(std::span<EncBlock> blocks, int64_t E, ggml_backend_t backend, const char * label,
                                ggml_context *& out_ctx, ggml_backend_buffer_t & out_buffer) {
    // Leaves out_ctx and out_buffer unset, so the caller should start them as null. After a later
    // error they may already hold a context and a buffer, which the caller still has to free.
    if (blocks.empty()) return HARKWELL_OK;
    out_ctx = graph::new_context(ggml_tensor_overhead() * blocks.size() * 2 + 256);
    if (out_ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s: BatchNorm-fusion context allocation failed — out of memory.", label);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // All tensors are created before the allocation, which sizes one buffer for the whole context;
    // values can be uploaded only after it.
    for (EncBlock & b : blocks) {
        b.t[kBnScale] = ggml_new_tensor_1d(out_ctx, GGML_TYPE_F32, E);
        b.t[kBnShift] = ggml_new_tensor_1d(out_ctx, GGML_TYPE_F32, E);
    }
    out_buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(out_ctx, backend) : nullptr;
    if (out_buffer == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", label);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> scale, shift;
    for (size_t i = 0; i < blocks.size(); ++i) {
        EncBlock & b = blocks[i];
        // Each block's four statistics must already be loaded. A failure here stops at that block,
        // with the earlier ones filled and the later ones allocated but unwritten.
        if (!fastconformer::read_folded_batch_norm({b.t[kBnW], b.t[kBnB], b.t[kBnMean], b.t[kBnVar]}, static_cast<int>(i),
                                                   kEps, label, scale, shift))
            return HARKWELL_ERR_GGUF_LOAD;
        ggml_backend_tensor_set(b.t[kBnScale], scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.t[kBnShift], shift.data(), 0, shift.size() * sizeof(float));
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::granite_conformer
