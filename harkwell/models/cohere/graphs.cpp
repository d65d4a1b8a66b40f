// Cohere graphs: the encoder (core FastConformer with full-context attention, batch-norm convolution module, no
// input scaling, then the projection to the decoder width) and the decoder graphs of core/encdec/encdec_stack.h with
// the token embedding as the head.
#include <cstdio>

#include "core/blocks/conformer.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/cohere/cohere.h"

namespace harkwell::cohere {

EncoderGraph build_encoder_graph(ggml_context * ctx, const CohereModel & m, int n_frames, ggml_type flash_kv_type,
                                 bool flash) {
    // A substring match, so a numbered name such as "Vulkan0" or "CUDA0" counts as well.
    const bool gpu_dw = m.backend_name.find("Vulkan") != std::string::npos || m.backend_name.find("CUDA") != std::string::npos;
    encdec::EncoderSpec spec;
    spec.label = "cohere";
    spec.policy = conformer::default_conv_policy(m.backend_name.c_str(), false);
    // Has to follow the assignment of the default policy, which replaces the whole struct and
    // would undo this choice. The line below gives the pre-encode stage the same setting.
    spec.policy.direct_dw = conformer::resolve_conv_direct("HARKWELL_CONV_DIRECT_DW", "HARKWELL_CONV_NO_DIRECT_DW", gpu_dw);
    spec.policy.pre_encode_direct_dw = spec.policy.direct_dw;
    // Zero-based index of the last block in the first half: 48 layers give 23. A single layer
    // gives -1, which is no block's index.
    spec.mid_block = m.hp.encoder_n_layers / 2 - 1;
    // Adds the projection from encoder_d_model to hidden_size after the last block. Marking the
    // result as a graph output keeps the allocator from reusing its memory before it has been
    // read.
    spec.head = [&](ggml_context * c, const fastconformer::EncoderGraph & eg, EncoderGraph & out) {
        out.tap_final = conformer::named(eg.enc_final, "enc.final");
        debug::mark_tensor_for_dump(out.tap_final);
        out.output = conformer::named(graph::linear(c, m.w.enc_dec_proj_w, out.tap_final, m.w.enc_dec_proj_b),
                                      "enc_dec_proj.out");
        debug::mark_tensor_for_dump(out.output);
        ggml_set_output(out.output);
    };
    return encdec::build_encoder(ctx, m.hp, {m.w.pre_encode, m.w.blocks}, n_frames, flash_kv_type, flash, spec);
}

// The token, step and batched step graphs take their weights through this view, so a change to the
// head or the activation here reaches them together. The activation becomes a flag that is true
// for "relu" and false for other names.
encdec::StackView stack_view(const CohereWeights & w, const CohereHParams & hp) {
    // Tied: the head is always the token embedding.
    return encdec::stack_view_of(w, w.token_embd, hp.hidden_size, hp.decoder_n_heads, hp.activation == "relu",
                                 "cohere");
}

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                    CohereKvCache & kv, const encdec::TokenCall & c) {
    const encdec::StackView v = stack_view(w, hp);
    // When the tokens do not fit, the returned record is empty and its taps are null, so callers
    // must check it before use.
    if (!encdec::tokens_fit(ctx, v, kv, c.n_tokens, c.n_past, c.t_enc)) return {};
    DecoderGraph out;
    const encdec::LayerObserver observe = [&](int l, ggml_tensor * x, const encdec::PrenormTaps &) {
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        conformer::named(x, name);
        ggml_set_output(x);
        // Layers from 64 on are still named and marked as outputs, but have no slot in the tap
        // array.
        if (l < k_block_taps) out.tap_block_out[static_cast<size_t>(l)] = x;
    };
    const encdec::StackGraph g =
        encdec::build_tokens(ctx, v, kv, c, hp.log_softmax, observe);
    // Assigns the shared base part only. The block taps were already filled by observe during
    // build_tokens and must survive, so out as a whole may not be replaced here.
    static_cast<encdec::DecoderRecord &>(out) = encdec::record_of(g);
    out.tap_token_emb = g.token_emb;
    out.tap_pos_emb = g.pos_emb;
    out.tap_embed_norm = g.embed_norm;
    out.tap_out_before_head = g.before_head;
    out.tap_logits_raw = g.logits_raw;
    out.tap_logits = g.logits;
    // As outputs these early tensors keep their memory until the compute is over; otherwise later
    // nodes could overwrite them. Those that the graph does not have are skipped.
    for (ggml_tensor * t : {g.token_emb, g.pos_emb, g.embed_norm})
        if (t != nullptr) ggml_set_output(t);
    return out;
}

encdec::StackGraph build_step_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                    CohereKvCache & kv, int max_n_kv, int t_enc, bool flash) {
    return encdec::build_step_checked(ctx, stack_view(w, hp), kv, max_n_kv, t_enc, flash);
}

encdec::StackGraph build_step_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                            CohereKvCache & kv, const encdec::LaneStep & s) {
    return encdec::build_step_batched_checked(ctx, stack_view(w, hp), kv, s);
}

}  // namespace harkwell::cohere
