// SenseVoice encoder graph: four query rows before the frames, the SANM stacks, the CTC head.
#include <algorithm>
#include <cmath>

#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/sanm_stack.h"
#include "models/sensevoice/sensevoice.h"

namespace harkwell::sensevoice {

namespace {

using graph::marked;

// Builds the ggml graph that turns stacked mel features into CTC log probabilities. Three index
// inputs pick query rows from the embedding table, which are joined ahead of the frames, scaled,
// given positions and passed through the SANM stacks to the output head. Only tensors are created
// here: the caller must allocate the graph and fill the inputs whose handles come back in
// EncoderGraph.
ggml_tensor * index_input(ggml_context * ctx, const char * name, int64_t n) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

}  // namespace

int graph_nodes(const SenseVoiceHParams & hp) {
    // A SANM block adds fewer than 64 nodes.
    return graph::stack_graph_nodes(static_cast<int64_t>(hp.n_blocks) + hp.tp_blocks, 64);
}

// Uses the same node count as the graph made in build_encoder_graph, so the context and the graph
// grow together when blocks are added.
size_t compute_ctx_bytes(const SenseVoiceHParams & hp) {
    return graph::graph_ctx_bytes(graph_nodes(hp), k_compute_ctx_bytes);
}

// On bad arguments or a failed graph allocation it returns with g.graph unset, which callers must
// test before using any other field.
EncoderGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w, const SenseVoiceHParams & hp, int T,
                                 int B, bool use_masks) {
    EncoderGraph g;
    if (ctx == nullptr || T <= 0 || B <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                static_cast<void *>(ctx), T, B);
        return g;
    }
    // The query rows lengthen the sequence: with four of them, 100 frames give L = 104. Positions,
    // masks and log probabilities all cover L, not T.
    const int64_t d_in = hp.d_input, L = T + k_n_queries;
    ggml_tensor * feats = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_in, T, B);
    ggml_set_name(feats, "frontend.in");
    ggml_set_input(feats);
    marked(feats, "frontend.fbank.lfr.cmvn.out");
    // The three inputs pick 1 + 2 + 1 rows, which must add up to k_n_queries or the reshape of the
    // prefix fails.
    g.lid_idx = index_input(ctx, "prefix.lid_idx", 1);
    g.event_emo_idx = index_input(ctx, "prefix.event_emo_idx", 2);
    g.textnorm_idx = index_input(ctx, "prefix.textnorm_idx", 1);
    ggml_tensor * pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_in, L);
    ggml_set_name(pe, "pe.in");
    ggml_set_input(pe);

    sanm::SanmBlockParams p;
    p.n_heads = hp.n_heads;
    p.d_model = hp.d_model;
    p.kernel_size = static_cast<uint32_t>(hp.kernel_size);
    // A single clip has no padding to hide, so it takes the flash path even when masks are asked
    // for.
    if (use_masks && B > 1) {
        // The axes of size 1 broadcast: one row of L keys per clip serves all heads and queries
        // here, and one value per position serves all features in the convolution mask.
        g.attn_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, L, 1, 1, B);
        ggml_set_name(g.attn_mask, "batch.attn_pad_mask");
        ggml_set_input(g.attn_mask);
        g.conv_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, L, B);
        ggml_set_name(g.conv_mask, "batch.conv_pad_mask");
        ggml_set_input(g.conv_mask);
        p.attn_mask = g.attn_mask;
        p.fsmn_mask = g.conv_mask;
        p.use_flash = false;
    } else {
        p.use_flash = true;
    }

    g.lid_emb = marked(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");              // [d_in, 1]
    g.event_emo_emb = marked(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");  // [d_in, 2]
    g.textnorm_emb = marked(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");  // [d_in, 1]
    // Joined along the sequence axis in the order language, event and emotion, text normalisation;
    // frame positions start after them.
    ggml_tensor * prefix = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
    prefix = ggml_reshape_3d(ctx, prefix, d_in, k_n_queries, 1);
    // Every clip gets the same prefix, so a batch shares one language and one normalisation
    // choice.
    if (B > 1) prefix = ggml_repeat(ctx, prefix, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_in, k_n_queries, B));
    ggml_tensor * x = g.with_prefix = marked(ggml_concat(ctx, prefix, feats, 1), "enc.input.with_prefix");  // [d_in, L, B]
    // Scaling comes before the positions are added, so those keep their own size; a d_model of 256
    // would multiply the features by 16.
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    x = g.embed = marked(ggml_add(ctx, x, pe), "enc.embed.out");

    x = sanm::encoder(ctx, x, w, p, g);  // [d_model, L, B]

    g.logits = marked(graph::linear(ctx, w.ctc_w, x, w.ctc_b), "ctc.logits.raw");  // [vocab, L, B]
    g.log_probs = marked(graph::natural_log(ctx, ggml_soft_max(ctx, g.logits), graph::on_host(w.ctc_w)),
                         "ctc.log_probs");
    // Marks the tensor as an output so the allocator does not reuse its memory before it is read
    // back.
    ggml_set_output(g.log_probs);

    g.graph = graph::new_graph(ctx, graph_nodes(hp), "sensevoice encoder: ggml_new_graph_custom failed");
    if (g.graph == nullptr) return g;
    // Expanding from the log probabilities pulls in everything they depend on, so no other tensor
    // needs to be added.
    ggml_build_forward_expand(g.graph, g.log_probs);
    g.features = feats;
    g.pe = pe;
    return g;
}

}  // namespace harkwell::sensevoice
