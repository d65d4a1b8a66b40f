// Canary graphs: the encoder (core FastConformer plus the optional projection), the cross K/V fill, the
// decoder over several tokens, the reusable one-token step and its batched form. Shapes are ggml order.
#include <cstdio>

#include "core/blocks/conformer.h"
#include "core/encdec/encdec_stack.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/canary/canary.h"

namespace harkwell::canary {

using conformer::named;
using graph::linear;

namespace {

// Adapts the shared encoder-decoder graph builders to this family. The weights and hparams become
// a stack view, from which the shared code lays out the multi-token decoder and both step graphs,
// so they agree on width, heads and activation; the K/V cache comes from the caller. What is
// decided here is the encoder's convolution policy, its tail after the last block, and which
// tensors are named and kept for dumps.
void mark(ggml_tensor * t) { debug::mark_tensor_for_dump(t); }

}  // namespace

encdec::StackView stack_view(const CanaryWeights & w, const CanaryHParams & hp) {
    return encdec::stack_view_of(w, w.head_w, hp.decoder_d_model, hp.decoder_n_heads, hp.activation == "relu",
                                 "canary");
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryModel & m, int n_frames, ggml_type flash_kv_type,
                                 bool flash) {
    const CanaryHParams & hp = m.hp;
    const int L = hp.encoder_n_layers;
    encdec::EncoderSpec spec;
    spec.label = "canary";
    spec.policy = conformer::default_conv_policy(m.backend_name.c_str(), false);
    spec.policy.direct_dw = conformer::resolve_conv_direct("HARKWELL_CONV_DIRECT_DW", "HARKWELL_CONV_NO_DIRECT_DW", true);
    // Set after the backend default and the direct_dw choice, so this field stays false whatever
    // those two gave.
    spec.policy.pre_encode_direct_dw = false;
    // Integer division: 17 layers tap block 8. The callback below names the tap with the same L /
    // 2, so change both together.
    spec.mid_block = L / 2;
    // The callback captures hp, m and L by reference, so it must run before this function returns.
    spec.head = [&](ggml_context * c, const fastconformer::EncoderGraph & eg, EncoderGraph & out) {
        char name[64];
        if (out.tap_block_mid != nullptr) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", L / 2);
            named(out.tap_block_mid, name);
        }
        if (out.tap_block_last != nullptr) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", eg.block_outs.size() - 1);
            named(out.tap_block_last, name);
        }
        ggml_tensor * x = named(eg.enc_final, "enc.native");
        out.tap_final = x;
        mark(x);
        // The projection turns D-wide rows into E-wide ones. Without it the rows pass at their own
        // width, which fits because read_canary_hparams refuses D != E in that case.
        if (hp.encoder_decoder_proj) x = linear(c, m.w.enc_proj_w, x, m.w.enc_proj_b);
        else x = ggml_scale(c, x, 1.0f);  // its own node, so the two names stay apart
        out.output = named(x, "enc.final");
        mark(out.output);
        // The output flag keeps the allocator from reusing these buffers for later nodes, so both
        // can still be read after the graph has run.
        ggml_set_output(out.tap_final);
        ggml_set_output(out.output);
    };
    return encdec::build_encoder(ctx, hp, {m.w.pre_encode, m.w.blocks}, n_frames, flash_kv_type, flash, spec);
}

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    CanaryKvCache & kv, const encdec::TokenCall & c) {
    const encdec::StackView v = stack_view(w, hp);
    // Tokens that do not fit yield a graph with null taps and nothing built, so the caller must
    // test the result before computing.
    if (!encdec::tokens_fit(ctx, v, kv, c.n_tokens, c.n_past, c.t_enc)) return {};
    DecoderGraph out;
    const int L = hp.decoder_n_layers;
    // Sub-block taps of the first, middle and last layers only.
    const encdec::LayerObserver observe = [&](int l, ggml_tensor *, const encdec::PrenormTaps & t) {
        // With 24 layers this keeps 0, 12 and 23. The first test guards the fixed arrays: of 100
        // layers, 50 is tapped but 99 is not.
        if (l >= k_layer_taps || (l != 0 && l != L / 2 && l != L - 1)) return;
        char name[96];
        const std::pair<ggml_tensor *, const char *> taps[] = {
            {t.self_attn, "dec.layer.%d.self_attn.out"}, {t.cross_attn, "dec.layer.%d.cross_attn.out"},
            {t.ffn, "dec.layer.%d.ffn.out"}};
        for (const auto & [tensor, format] : taps) {
            std::snprintf(name, sizeof name, format, l);
            named(tensor, name);
            ggml_set_output(tensor);
            mark(tensor);
        }
        out.tap_self_attn_out[static_cast<size_t>(l)] = t.self_attn;
        out.tap_cross_attn_out[static_cast<size_t>(l)] = t.cross_attn;
        out.tap_ffn_out[static_cast<size_t>(l)] = t.ffn;
    };
    const encdec::StackGraph g = encdec::build_tokens(ctx, v, kv, c, true, observe);
    // Assigns only the shared base part, so the tap arrays written by the observer survive.
    static_cast<encdec::DecoderRecord &>(out) = encdec::record_of(g);
    return out;
}

encdec::StackGraph build_step_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    CanaryKvCache & kv, int max_n_kv, int t_enc, bool flash) {
    return encdec::build_step_checked(ctx, stack_view(w, hp), kv, max_n_kv, t_enc, flash);
}

encdec::StackGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                            CanaryKvCache & kv, const encdec::LaneStep & s) {
    return encdec::build_step_batched_checked(ctx, stack_view(w, hp), kv, s);
}

}  // namespace harkwell::canary
