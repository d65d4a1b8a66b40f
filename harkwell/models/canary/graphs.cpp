// Canary graphs: the encoder (core FastConformer plus the optional projection), the cross K/V fill, the
// decoder over several tokens, the reusable one-token step and its batched form. Shapes are ggml order.
#include <cstdio>

#include "core/conformer.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/transformer.h"
#include "models/canary/canary.h"

namespace harkwell::canary {

using conformer::named;
using graph::linear;

namespace {

void mark(ggml_tensor * t) { debug::mark_tensor_for_dump(t); }

ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return transformer::layer_norm(ctx, x, w, b, 1e-5f);
}

bool fits_cache(const CanaryKvCache & kv, const CanaryHParams & hp) {
    return kv.k_self != nullptr && kv.width == hp.decoder_d_model && kv.n_layers == hp.decoder_n_layers;
}

// Embedding norm of token rows plus position rows: [E, n].
ggml_tensor * embed(ggml_context * ctx, const CanaryWeights & w, ggml_tensor * ids, ggml_tensor * pos) {
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ids), ggml_get_rows(ctx, w.pos_enc, pos));
    return norm(ctx, x, w.embed_norm_w, w.embed_norm_b);
}

ggml_tensor * head(ggml_context * ctx, const CanaryWeights & w, ggml_tensor * x) {
    return linear(ctx, w.head_w, norm(ctx, x, w.final_norm_w, w.final_norm_b), w.head_b);
}

transformer::AttnOpts attn_opts(bool flash) {
    transformer::AttnOpts o;
    o.use_flash = flash;
    return o;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryModel & m, int n_frames, ggml_type flash_kv_type,
                                 bool flash) {
    EncoderGraph out;
    const CanaryHParams & hp = m.hp;
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_frames);
        return out;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_msg(HARKWELL_LOG_ERROR,
                "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                hp.subsampling_factor, hp.num_mels);
        return out;
    }
    fastconformer::EncoderParams ep;
    ep.d_model = hp.encoder_d_model;
    ep.n_heads = hp.encoder_n_heads;
    ep.conv_kernel = hp.conv_kernel;
    ep.flash_kv_type = flash_kv_type;
    ep.use_flash = flash;
    ep.policy = conformer::default_conv_policy(m.backend_name.c_str(), false);
    ep.policy.direct_dw = conformer::resolve_conv_direct("HARKWELL_CONV_DIRECT_DW", "HARKWELL_CONV_NO_DIRECT_DW", true);
    ep.policy.pre_encode_direct_dw = false;
    ep.label = "canary";
    const fastconformer::EncoderGraph eg =
        fastconformer::build_encoder(ctx, {m.w.pre_encode, m.w.blocks}, ep, n_frames, hp.num_mels);
    out.mel_in = eg.mel_in;
    out.pos_emb_in = eg.pos_emb;
    out.tap_pre_encode = eg.pre_encode_out;
    if (eg.mel_in == nullptr || eg.enc_final == nullptr) return out;
    const size_t n = eg.block_outs.size();
    char name[64];
    if (n > 0) out.tap_block_first = eg.block_outs[0];
    if (n > static_cast<size_t>(hp.encoder_n_layers / 2) && hp.encoder_n_layers / 2 > 0) {
        out.tap_block_mid = eg.block_outs[static_cast<size_t>(hp.encoder_n_layers / 2)];
        std::snprintf(name, sizeof name, "enc.block.%d.out", hp.encoder_n_layers / 2);
        named(out.tap_block_mid, name);
    }
    if (n > 1) {
        out.tap_block_last = eg.block_outs[n - 1];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", n - 1);
        named(out.tap_block_last, name);
    }
    ggml_tensor * x = named(eg.enc_final, "enc.native");
    out.tap_final = x;
    mark(x);
    if (hp.encoder_decoder_proj) x = linear(ctx, m.w.enc_proj_w, x, m.w.enc_proj_b);
    else x = ggml_scale(ctx, x, 1.0f);  // its own node, so the two names stay apart
    out.output = named(x, "enc.final");
    mark(out.output);
    ggml_set_output(out.tap_final);
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (out.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "canary encoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

namespace {

DecoderGraph cross_kv(ggml_context * ctx, const CanaryWeights & w, CanaryKvCache & kv, int64_t E, int t_enc, int B,
                      size_t nodes, const char * message) {
    DecoderGraph out;
    out.encoder_out_in = named(B > 1 ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, E, t_enc, B)
                                     : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, t_enc),
                               "dec.encoder_out");
    ggml_set_input(out.encoder_out_in);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, nodes, false);
    if (g == nullptr) {
        if (message != nullptr) log_msg(HARKWELL_LOG_ERROR, "%s", message);
        return out;
    }
    const std::vector<encdec::CrossKvWeights> layers = encdec::cross_kv_weights(w.dec_blocks);
    ggml_tensor * e3 = ggml_reshape_3d(ctx, out.encoder_out_in, E, t_enc, B > 1 ? B : 1);
    if (!encdec::build_cross_kv_fill(ctx, g, kv, e3, layers, "canary")) return out;
    out.graph = g;
    return out;
}

}  // namespace

DecoderGraph build_cross_kv_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                  CanaryKvCache & kv, int t_enc) {
    if (ctx == nullptr || t_enc <= 0 || !fits_cache(kv, hp)) {
        log_msg(HARKWELL_LOG_ERROR, "canary cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx), t_enc);
        return {};
    }
    return cross_kv(ctx, w, kv, hp.decoder_d_model, t_enc, 1, 4096, "canary cross_kv: ggml_new_graph_custom failed");
}

DecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          CanaryKvCache & kv, int t_enc_max, int n_batch) {
    if (ctx == nullptr || t_enc_max <= 0 || n_batch <= 0 || !fits_cache(kv, hp)) return {};
    return cross_kv(ctx, w, kv, hp.decoder_d_model, t_enc_max, n_batch, 8192, nullptr);
}

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    CanaryKvCache & kv, int n_tokens, int n_past, int t_enc, bool argmax, bool flash) {
    DecoderGraph out;
    if (ctx == nullptr || t_enc <= 0 || n_tokens <= 0 || n_past < 0 || !fits_cache(kv, hp) ||
        int64_t{n_past} + n_tokens > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "canary decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, t_enc);
        return out;
    }
    const int64_t E = hp.decoder_d_model, n_kv = int64_t{n_past} + n_tokens, L = hp.decoder_n_layers;
    out.token_ids_in = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    ggml_set_input(out.token_ids_in);
    out.pos_ids_in = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_set_input(out.pos_ids_in);
    encdec::PrenormArgs a;
    a.n_heads = hp.decoder_n_heads;
    if (n_tokens >= 2) {
        out.causal_mask_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
        ggml_set_input(out.causal_mask_in);
        a.self_mask = ggml_cast(ctx, out.causal_mask_in, GGML_TYPE_F16);
    }
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 8192, false);
    if (g == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "canary decoder_kv: ggml_new_graph_custom failed");
        return out;
    }
    a.graph = g;
    a.n_past = n_past;
    a.n_kv = n_kv;
    a.opts = attn_opts(flash);
    a.relu = hp.activation == "relu";
    ggml_tensor * x = ggml_reshape_3d(ctx, embed(ctx, w, out.token_ids_in, out.pos_ids_in), E, n_tokens, 1);
    char name[96];
    for (int l = 0; l < L; ++l) {
        encdec::PrenormTaps t;
        x = encdec::prenorm_layer(ctx, x, w.dec_blocks[static_cast<size_t>(l)], kv, l, a, &t);
        if (l < k_layer_taps && (l == 0 || l == L / 2 || l == L - 1)) {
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
        }
    }
    ggml_tensor * logits = named(head(ctx, w, ggml_reshape_2d(ctx, x, E, n_tokens)), "dec.logits_raw");  // [V, n]
    if (argmax) {
        out.logits = logits;
        ggml_set_output(logits);
        ggml_tensor * last = n_tokens > 1 ? ggml_view_1d(ctx, logits, logits->ne[0], logits->nb[1] * (n_tokens - 1))
                                          : logits;
        out.argmax = named(ggml_argmax(ctx, ggml_cont(ctx, last)), "dec.argmax");
        ggml_set_output(out.argmax);
        ggml_build_forward_expand(g, out.argmax);
    } else {
        out.logits = named(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
        ggml_set_output(out.logits);
        ggml_build_forward_expand(g, out.logits);
    }
    out.graph = g;
    return out;
}

StepGraph build_step_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp, CanaryKvCache & kv,
                           int max_n_kv, int t_enc, bool flash) {
    StepGraph out;
    out.max_n_kv = max_n_kv;
    if (ctx == nullptr || t_enc <= 0 || max_n_kv <= 0 || !fits_cache(kv, hp)) {
        log_msg(HARKWELL_LOG_ERROR, "canary step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return out;
    }
    if (max_n_kv > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "canary step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return out;
    }
    const int64_t E = hp.decoder_d_model;
    out.token_id_in = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    out.pos_id_in = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    out.kv_idx_in = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    out.mask_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    for (ggml_tensor * t : {out.token_id_in, out.pos_id_in, out.kv_idx_in, out.mask_in}) ggml_set_input(t);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 8192, false);
    if (g == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "canary step: ggml_new_graph_custom failed");
        return out;
    }
    encdec::PrenormArgs a;
    a.n_heads = hp.decoder_n_heads;
    a.graph = g;
    a.kv_idx = ggml_reshape_2d(ctx, out.kv_idx_in, 1, 1);
    a.n_kv = max_n_kv;
    a.self_mask = out.mask_in;
    a.opts = attn_opts(flash);
    a.relu = hp.activation == "relu";
    ggml_tensor * x = ggml_reshape_3d(ctx, embed(ctx, w, out.token_id_in, out.pos_id_in), E, 1, 1);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        x = encdec::prenorm_layer(ctx, x, w.dec_blocks[l], kv, static_cast<int>(l), a);
    }
    out.argmax = named(ggml_argmax(ctx, head(ctx, w, ggml_reshape_2d(ctx, x, E, 1))), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(g, out.argmax);
    out.graph = g;
    return out;
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          CanaryKvCache & kv, int max_n_kv, int t_enc_max, int n_batch, bool flash) {
    BatchedStepGraph out;
    out.max_n_kv = max_n_kv;
    out.n_batch = n_batch;
    if (ctx == nullptr || n_batch <= 0 || max_n_kv < 1 || t_enc_max < 1 || !fits_cache(kv, hp) ||
        max_n_kv > kv.n_ctx || t_enc_max > kv.n_enc_padded || (n_batch > 1 ? n_batch : 1) != kv.n_batch)
        return out;
    if (!flash) {
        log_msg(HARKWELL_LOG_ERROR, "canary step(batched): requires flash path");
        return out;
    }
    const int64_t E = hp.decoder_d_model;
    out.token_ids_in = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.token_ids");
    out.pos_ids_in = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.pos_ids");
    out.kv_idx_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_batch), "step.kv_idx");
    out.self_mask_in = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch), "step.self_mask");
    out.cross_mask_in = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_enc_max, 1, 1, n_batch), "step.cross_mask");
    for (ggml_tensor * t : {out.token_ids_in, out.pos_ids_in, out.kv_idx_in, out.self_mask_in, out.cross_mask_in})
        ggml_set_input(t);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 16384, false);
    if (g == nullptr) return out;
    encdec::PrenormArgs a;
    a.n_heads = hp.decoder_n_heads;
    a.graph = g;
    a.kv_idx = out.kv_idx_in;
    a.n_kv = max_n_kv;
    a.self_mask = out.self_mask_in;
    a.cross_mask = out.cross_mask_in;
    a.opts = attn_opts(true);
    a.relu = hp.activation == "relu";
    ggml_tensor * x = ggml_reshape_3d(ctx, embed(ctx, w, out.token_ids_in, out.pos_ids_in), E, 1, n_batch);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        x = encdec::prenorm_layer(ctx, x, w.dec_blocks[l], kv, static_cast<int>(l), a);
    }
    out.argmax = named(ggml_argmax(ctx, head(ctx, w, ggml_reshape_2d(ctx, x, E, n_batch))), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(g, out.argmax);
    out.graph = g;
    return out;
}

}  // namespace harkwell::canary
