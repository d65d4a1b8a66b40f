// Granite Speech tensor table: every weight bound by name with its types and extents.
#include "core/blocks/gated_layers.h"
#include "core/weights.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

using namespace granite_conformer;

enum class Kind { Matrix, Vector, Conv };

// The last branch takes whatever is neither Matrix nor Vector, so a new Kind would silently get
// the convolution types unless it is given its own case.
const std::vector<ggml_type> & types(Kind k) {
    return k == Kind::Matrix ? core::matrix_types() : k == Kind::Vector ? core::f32_types() : core::conv_types();
}

struct SlotRow {
    EncSlot slot;
    const char * name;  // after "enc.blocks.%d."
    Kind kind;
};

}  // namespace

// One binder collects the outcome of the lookups, and the status is read from it at the end. On
// failure w may be partly filled and must not be used. Extents follow ggml order, innermost first,
// so a matrix from in to out is {in, out}.
harkwell_status build_granite_weights(ggml_context * ctx, const GraniteHParams & hp, GraniteWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::Binder b(ctx, "granite");
    // With a hidden size of 1024, an expansion of 2 and a feed-forward factor of 4, E is 2048 and
    // F is 4096.
    const int64_t H = hp.enc_hidden, E = H * hp.enc_conv_expansion, F = H * hp.enc_ff_mult;
    // Heads times head size need not equal H, which is why the query matrix maps H to A and the
    // output matrix maps A back to H. The cast makes the product 64-bit.
    const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    const int64_t P = hp.prj_hidden, I = hp.prj_intermediate, S = hp.prj_encoder_hidden;
    const int64_t D = hp.dec.hidden_size, Q = static_cast<int64_t>(hp.dec.n_heads) * hp.dec.head_dim;
    // K counts only the key/value heads, so it is smaller than Q when several query heads share
    // one of them.
    const int64_t K = static_cast<int64_t>(hp.dec.n_kv_heads) * hp.dec.head_dim, M = hp.dec.intermediate_size;
    const int64_t V = hp.dec.vocab_size, C = hp.enc_output_dim;
    const auto mat = types(Kind::Matrix);
    const auto vec = types(Kind::Vector);

    granite_conformer::bind_ends(b, hp.enc_input_dim, H, C, w);

    const std::vector<int64_t> h1 = {H};
    // The encoder blocks all have these shapes, so the table is built once and only the name
    // prefix changes. Each row carries its own slot, so row order is free, but slot, name and
    // extents must agree. attn.kv holds keys and values in one matrix, hence 2 * A. The relative
    // positions run from -max to +max: a maximum of 512 needs 1025 rows. pointwise1 yields 2 * E
    // channels because a conformer's gated linear unit halves them before the depthwise
    // convolution, whose kernel has one input channel per group.
    const struct {
        SlotRow row;
        std::vector<int64_t> ne;
    } block_table[] = {
        {{kNormFf1W, "norm_ff1.weight", Kind::Vector}, h1},
        {{kNormFf1B, "norm_ff1.bias", Kind::Vector}, h1},
        {{kFf1UpW, "ff1.up.weight", Kind::Matrix}, {H, F}},
        {{kFf1UpB, "ff1.up.bias", Kind::Vector}, {F}},
        {{kFf1DownW, "ff1.down.weight", Kind::Matrix}, {F, H}},
        {{kFf1DownB, "ff1.down.bias", Kind::Vector}, h1},
        {{kNormAttnW, "norm_attn.weight", Kind::Vector}, h1},
        {{kNormAttnB, "norm_attn.bias", Kind::Vector}, h1},
        {{kAttnQW, "attn.q.weight", Kind::Matrix}, {H, A}},
        {{kAttnKvW, "attn.kv.weight", Kind::Matrix}, {H, 2 * A}},
        {{kAttnOutW, "attn.out.weight", Kind::Matrix}, {A, H}},
        {{kAttnOutB, "attn.out.bias", Kind::Vector}, h1},
        {{kAttnRelPos, "attn.rel_pos_emb.weight", Kind::Matrix}, {hp.enc_head_dim, 2 * int64_t{hp.enc_max_pos_emb} + 1}},
        {{kNormConvW, "norm_conv.weight", Kind::Vector}, h1},
        {{kNormConvB, "norm_conv.bias", Kind::Vector}, h1},
        {{kConvPw1W, "conv.pointwise1.weight", Kind::Conv}, {1, H, 2 * E}},
        {{kConvPw1B, "conv.pointwise1.bias", Kind::Vector}, {2 * E}},
        {{kConvDwW, "conv.depthwise.weight", Kind::Conv}, {hp.enc_conv_kernel, 1, E}},
        {{kBnW, "conv.bn.weight", Kind::Vector}, {E}},
        {{kBnB, "conv.bn.bias", Kind::Vector}, {E}},
        {{kBnMean, "conv.bn.running_mean", Kind::Vector}, {E}},
        {{kBnVar, "conv.bn.running_var", Kind::Vector}, {E}},
        {{kConvPw2W, "conv.pointwise2.weight", Kind::Conv}, {1, E, H}},
        {{kConvPw2B, "conv.pointwise2.bias", Kind::Vector}, h1},
        {{kNormFf2W, "norm_ff2.weight", Kind::Vector}, h1},
        {{kNormFf2B, "norm_ff2.bias", Kind::Vector}, h1},
        {{kFf2UpW, "ff2.up.weight", Kind::Matrix}, {H, F}},
        {{kFf2UpB, "ff2.up.bias", Kind::Vector}, {F}},
        {{kFf2DownW, "ff2.down.weight", Kind::Matrix}, {F, H}},
        {{kFf2DownB, "ff2.down.bias", Kind::Vector}, h1},
        {{kNormPostW, "norm_post.weight", Kind::Vector}, h1},
        {{kNormPostB, "norm_post.bias", Kind::Vector}, h1},
    };
    // Sized before the loop, which writes by index; blocks not reached after a failure keep their
    // value-initialised state.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
    // The binder is tested once per block, so after a missing tensor the rest of that block is
    // still requested, but no further block is.
    for (int l = 0; l < hp.enc_n_layers && b.ok(); ++l) {
        const std::string prefix = "enc.blocks." + std::to_string(l) + ".";
        // In block 3 the row "ff1.up.weight" asks for "enc.blocks.3.ff1.up.weight", and the result
        // lands in the slot named by the row.
        for (const auto & r : block_table)
            w.enc_blocks[static_cast<size_t>(l)].t[r.row.slot] = b.req(prefix + r.row.name, types(r.row.kind), r.ne);
    }

    w.query = b.req("proj.query", mat, {P, k_stored_queries, 1});
    w.proj_out_w = b.req("proj.linear.weight", mat, {P, D});
    w.proj_out_b = b.req("proj.linear.bias", vec, {D});
    w.qformer_norm_w = b.req("proj.qformer.final_norm.weight", vec, {P});
    w.qformer_norm_b = b.req("proj.qformer.final_norm.bias", vec, {P});
    w.proj_blocks.assign(static_cast<size_t>(hp.prj_n_layers), {});
    for (int l = 0; l < hp.prj_n_layers && b.ok(); ++l) {
        GraniteProjBlock & p = w.proj_blocks[static_cast<size_t>(l)];
        const std::string x = "proj.qformer.blocks." + std::to_string(l) + ".";
        // Writes through references into the block's fields. The bias length follows the output
        // width: for "ffn.up" the weight is {P, I} and the bias {I}. The lambda reads x, so it is
        // made anew for each block.
        auto pair = [&](const char * name, int64_t in, int64_t out, ggml_tensor *& wt, ggml_tensor *& bt) {
            wt = b.req(x + name + ".weight", mat, {in, out});
            bt = b.req(x + name + ".bias", vec, {out});
        };
        auto norm = [&](const char * name, ggml_tensor *& wt, ggml_tensor *& bt) {
            wt = b.req(x + name + ".weight", vec, {P});
            bt = b.req(x + name + ".bias", vec, {P});
        };
        pair("self_attn.q", P, P, p.sa_q_w, p.sa_q_b);
        pair("self_attn.k", P, P, p.sa_k_w, p.sa_k_b);
        pair("self_attn.v", P, P, p.sa_v_w, p.sa_v_b);
        pair("self_attn.out", P, P, p.sa_out_w, p.sa_out_b);
        norm("norm_self_attn", p.norm_sa_w, p.norm_sa_b);
        pair("cross_attn.q", P, P, p.ca_q_w, p.ca_q_b);
        // Keys and values are computed from the encoder output, so their input width is S; queries
        // come from the projector's own states and stay at P.
        pair("cross_attn.k", S, P, p.ca_k_w, p.ca_k_b);
        pair("cross_attn.v", S, P, p.ca_v_w, p.ca_v_b);
        pair("cross_attn.out", P, P, p.ca_out_w, p.ca_out_b);
        norm("norm_cross_attn", p.norm_ca_w, p.norm_ca_b);
        pair("ffn.up", P, I, p.up_w, p.up_b);
        pair("ffn.down", I, P, p.down_w, p.down_b);
        norm("norm_ffn", p.norm_ffn_w, p.norm_ffn_b);
    }

    w.token_embd = b.req("dec.token_embd.weight", mat, {D, V});
    // Skipped once something has failed. Q and K are passed beside D because the attention widths
    // need not match the hidden size.
    if (b.ok()) causal_lm::bind_gated_layers(b, {.qk_norm = false}, {D, Q, K, hp.dec.head_dim, M}, hp.dec.n_layers, w.dec_blocks);
    w.output_norm = b.req("dec.output_norm.weight", vec, {D});
    // With tied embeddings the output tensor is not requested, so a file without it still loads;
    // users of w.output must expect null and take token_embd as the output matrix.
    w.output = hp.dec.tie_word_embeddings ? nullptr : b.req("dec.output.weight", mat, {D, V});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::granite
