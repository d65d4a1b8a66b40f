// Canary-Qwen graphs: the FastConformer encoder with the perception projection, and the shared audio-LLM
// decoder graphs behind this family's own checks and names.
#include <cmath>

#include "core/blocks/conformer.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/canary_qwen/canary_qwen.h"

namespace harkwell::canary_qwen {

namespace {
// Shared by the four decoder builders below, so that their argument checks all report under this
// family's name.
constexpr audio_llm::GraphChecks k_checks{.family = "canary_qwen"};
}  // namespace

// Builds the encoder and projects its output to the language model's width. On failure the
// returned graph pointer is null, which is what a caller has to test, since some tensor fields may
// already be set.
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenModel & m, int n_mel_frames, bool use_flash) {
    EncoderGraph g;
    const CanaryQwenHParams & hp = m.hp;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void *>(ctx), n_mel_frames);
        return g;
    }
    // Repeats the geometry check of read_canary_qwen_hparams, so a model record filled in some
    // other way is also refused before any tensor is created.
    if (hp.enc_subsampling_factor != 8 || hp.num_mels != 128) {
        log_msg(HARKWELL_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                hp.enc_subsampling_factor, hp.num_mels);
        return g;
    }
    fastconformer::EncoderParams ep;
    ep.d_model = hp.enc_d_model;
    ep.n_heads = hp.enc_n_heads;
    ep.conv_kernel = hp.enc_conv_kernel;
    ep.use_flash = use_flash;
    // The policy starts from the backend's defaults, and the override must follow this assignment
    // or it would be lost.
    ep.policy = conformer::default_conv_policy(m.backend_name.c_str(), false);
    ep.policy.pre_encode_direct_dw = false;  // the subsampling's depthwise convolutions take the generic F32 path
    ep.label = "canary_qwen";
    const fastconformer::EncoderGraph eg =
        fastconformer::build_encoder(ctx, {m.w.pre_encode, m.w.enc_blocks}, ep, n_mel_frames, hp.num_mels);
    // Without an input or a final tensor there is nothing to project, so the still empty record
    // goes back.
    if (eg.mel_in == nullptr || eg.enc_final == nullptr) return g;
    g.mel_in = eg.mel_in;
    g.pos_emb = eg.pos_emb;
    g.pre_encode = eg.pre_encode_out;
    const size_t L = eg.block_outs.size();
    // With a single block only block_first is set. With 32 blocks, block_mid is index 16 and
    // block_last index 31. Unset taps stay null and are skipped when marking.
    if (L > 0) g.block_first = eg.block_outs.front();
    if (L > 1) {
        g.block_mid = eg.block_outs[L / 2];
        g.block_last = eg.block_outs[L - 1];
    }
    // Drops trailing dimensions to leave a [d, T] matrix, the shape the projection multiplies.
    ggml_tensor * x = ggml_reshape_2d(ctx, eg.enc_final, eg.enc_final->ne[0], eg.enc_final->ne[1]);
    // ggml_transpose gives a view with swapped strides; ggml_cont writes it out as contiguous
    // memory so it can be read as a plain array.
    g.enc_final = conformer::named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final.t");
    // A [d, P] weight times [d, T] frames gives [P, T], one column per encoder frame, and the [P]
    // bias is broadcast over the columns.
    g.out = conformer::named(ggml_add(ctx, ggml_mul_mat(ctx, m.w.proj_w, x), m.w.proj_b), "perception.proj.out");
    // Marking it as an output keeps the allocator from reusing its memory before the result is
    // read.
    ggml_set_output(g.out);
    for (ggml_tensor * t : {g.pre_encode, g.block_first, g.block_mid, g.block_last, g.enc_final})
        if (t != nullptr) debug::mark_tensor_for_dump(t);
    g.graph = graph::new_graph(ctx, 16384, "canary_qwen encoder: ggml_new_graph_custom failed");
    if (g.graph == nullptr) {
        g.out = nullptr;
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    // The projection reads x and not the transposed copy, so that copy has to be added as a root
    // of its own or it would never be computed.
    ggml_build_forward_expand(g.graph, g.enc_final);
    return g;
}

// Fills the sinusoid table on the host. T = 3 gives five rows for p = 2, 1, 0, -1, -2. A
// non-positive T or d_model gives an empty table.
void build_relpos_emb_host(std::vector<float> & table, std::vector<float> & inv_freq, int d_model, int T) {
    const int rows = T > 0 ? 2 * T - 1 : 0;
    // Zero filling matters for an odd d_model: the sin / cos pairs cover 2 * half columns, and the
    // last column stays 0.
    table.assign(static_cast<size_t>(rows) * static_cast<size_t>(d_model > 0 ? d_model : 0), 0.0f);
    const int half = d_model > 0 ? d_model / 2 : 0;
    inv_freq.resize(static_cast<size_t>(half));
    const float step = -std::log(10000.0f) / static_cast<float>(d_model > 0 ? d_model : 1);
    // With d_model = 4 the two frequencies are 1 and 0.01. They are computed once here and reused
    // for every row.
    for (int k = 0; k < half; ++k) inv_freq[static_cast<size_t>(k)] = std::exp(static_cast<float>(2 * k) * step);
    for (int i = 0; i < rows; ++i) {
        const float p = static_cast<float>(T - 1 - i);
        float * row = table.data() + static_cast<size_t>(i) * static_cast<size_t>(d_model);
        for (int k = 0; k < half; ++k) {
            row[2 * k] = std::sin(p * inv_freq[static_cast<size_t>(k)]);
            row[2 * k + 1] = std::cos(p * inv_freq[static_cast<size_t>(k)]);
        }
    }
}

// Adds this family's names and dump marks to the shared prefill graph. A failed build returns an
// empty record before any tensor is touched.
audio_llm::PrefillGraph build_prefill_graph(ggml_context * ctx, const CanaryQwenModel & m, const causal_lm::KvCache & kv,
                                            const audio_llm::PrefillSpec & spec) {
    audio_llm::PrefillGraph g = audio_llm::checked_prefill(ctx, k_checks, m.decoder_view(), kv, spec);
    if (g.graph == nullptr) return {};
    ggml_set_name(g.with_audio, "dec.audio_injected");
    ggml_set_name(g.logits, "dec.logits_raw.gen0");
    for (ggml_tensor * t : {g.with_audio, g.first_block, g.last_block, g.normed, g.logits})
        if (t != nullptr) debug::mark_tensor_for_dump(t);
    return g;
}

audio_llm::StepGraph build_step_graph(ggml_context * ctx, const CanaryQwenModel & m, const causal_lm::KvCache & kv,
                                      int max_n_kv, bool use_flash) {
    return audio_llm::checked_step(ctx, k_checks, m.decoder_view(), kv, max_n_kv, use_flash);
}

audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const CanaryQwenModel & m,
                                                           const causal_lm::KvCache & kv, int T, int audio_bound,
                                                           int B, bool use_flash) {
    return audio_llm::checked_prefill_batched(ctx, k_checks, m.decoder_view(), kv,
                                              {.T = T, .audio_bound = audio_bound, .B = B, .use_flash = use_flash});
}

audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const CanaryQwenModel & m,
                                                     const causal_lm::KvCache & kv, int max_n_kv, int B,
                                                     bool use_flash) {
    return audio_llm::checked_step_batched(ctx, k_checks, m.decoder_view(), kv, max_n_kv, B, use_flash);
}

}  // namespace harkwell::canary_qwen
