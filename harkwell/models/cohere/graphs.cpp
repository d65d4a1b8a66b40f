// Cohere encoder graph: the core FastConformer (full-context attention, batch-norm convolution module, no
// input scaling) and the projection to the decoder width.
#include <cstdio>

#include "core/conformer.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/cohere/cohere.h"

namespace harkwell::cohere {

EncoderGraph build_encoder_graph(ggml_context * ctx, const CohereModel & m, int n_frames, ggml_type flash_kv_type,
                                 bool flash) {
    EncoderGraph out;
    const CohereHParams & hp = m.hp;
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_frames);
        return out;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_msg(HARKWELL_LOG_ERROR,
                "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                hp.subsampling_factor, hp.num_mels);
        return out;
    }
    const bool gpu_dw = m.backend_name.find("Vulkan") != std::string::npos || m.backend_name.find("CUDA") != std::string::npos;
    fastconformer::EncoderParams ep;
    ep.d_model = hp.encoder_d_model;
    ep.n_heads = hp.encoder_n_heads;
    ep.conv_kernel = hp.conv_kernel;
    ep.flash_kv_type = flash_kv_type;
    ep.use_flash = flash;
    ep.policy = conformer::default_conv_policy(m.backend_name.c_str(), false);
    ep.policy.direct_dw = conformer::resolve_conv_direct("HARKWELL_CONV_DIRECT_DW", "HARKWELL_CONV_NO_DIRECT_DW", gpu_dw);
    ep.policy.pre_encode_direct_dw = ep.policy.direct_dw;
    ep.label = "cohere";
    const fastconformer::EncoderGraph eg =
        fastconformer::build_encoder(ctx, {m.w.pre_encode, m.w.blocks}, ep, n_frames, hp.num_mels);
    out.mel_in = eg.mel_in;
    out.pos_emb_in = eg.pos_emb;
    out.tap_pre_encode = eg.pre_encode_out;
    if (eg.mel_in == nullptr || eg.enc_final == nullptr) return out;
    const size_t n = eg.block_outs.size();
    if (n > 0) out.tap_block_first = eg.block_outs[0];
    const int mid = hp.encoder_n_layers / 2 - 1;
    if (mid >= 1 && static_cast<size_t>(mid) < n) out.tap_block_mid = eg.block_outs[static_cast<size_t>(mid)];
    if (n > 1) out.tap_block_last = eg.block_outs[n - 1];
    out.tap_final = conformer::named(eg.enc_final, "enc.final");
    debug::mark_tensor_for_dump(out.tap_final);
    out.output = conformer::named(graph::linear(ctx, m.w.enc_dec_proj_w, out.tap_final, m.w.enc_dec_proj_b),
                                  "enc_dec_proj.out");
    debug::mark_tensor_for_dump(out.output);
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (out.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "cohere encoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

}  // namespace harkwell::cohere
