// Canary-Qwen load: keys, tensor binding, batch norm folded at load, F16 convolution weights promoted to F32,
// gate/up packing; session creation.
#include "core/audio_llm_load.h"
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/gated_layers.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/mel_setup.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/canary_qwen/canary_qwen.h"

namespace harkwell::canary_qwen {

namespace {

constexpr const char * kFamily = "canary_qwen";

void set_context_limits(CanaryQwenModel & m) {
    const CanaryQwenHParams & hp = m.hp;
    m.caps.max_audio_ms = canary_qwen_max_audio_ms(hp);
    if (hp.dec.max_position_embeddings <= 0 || hp.enc_subsampling_factor <= 0 || hp.hop_length <= 0 ||
        hp.sample_rate <= 0)
        return;
    audio_llm::publish_limits(
        m, {.ctx_tokens = hp.dec.max_position_embeddings,
            .prompt_reserve = k_prompt_reserve,
            .output_reserve = k_max_new_tokens,
            .ms_per_audio_token = static_cast<double>(hp.hop_length) * hp.enc_subsampling_factor * 1000.0 / hp.sample_rate,
            .n_kv_heads = hp.dec.n_kv_heads,
            .head_dim = hp.dec.head_dim,
            .n_layers = hp.dec.n_layers});
    m.fixed_max_audio = false;
}

// F16 pointwise and depthwise convolution weights get F32 copies on any primary backend.
harkwell_status promote_conv_weights(CanaryQwenModel & m) {
    std::vector<load_common::ConvPwF32Slot> slots;
    for (fastconformer::Block & b : m.w.enc_blocks)
        for (ggml_tensor ** t : {&b.view.pointwise1_w, &b.view.depthwise_w, &b.view.pointwise2_w})
            if (*t != nullptr && (*t)->type == GGML_TYPE_F16) slots.push_back({t, *t});
    if (slots.empty()) return HARKWELL_OK;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer * buf = nullptr;
    if (load_common::promote_conv_pw_f16_to_f32_on_cpu(m.weights.plan, slots, kFamily, ctx, buf) != HARKWELL_OK)
        return HARKWELL_ERR_BACKEND;
    if (ctx == nullptr && buf == nullptr) return HARKWELL_OK;  // not a CPU primary
    m.weights.keep(ctx, buf);
    log_msg(HARKWELL_LOG_INFO, "canary_qwen: promoted %zu F16 conv weights to F32", slots.size());
    return HARKWELL_OK;
}

// On a CPU primary, BF16 linear weights get F32 copies in a buffer of their own (ggml's CPU products are far
// slower on BF16); the BF16 tensors stay loaded.
harkwell_status promote_linears(CanaryQwenModel & m) {
    const BackendPlan & plan = m.weights.plan;
    if (plan.primary == nullptr || plan.primary_kind != BackendKind::Cpu) return HARKWELL_OK;
    std::vector<ggml_tensor **> slots;
    auto take = [&slots](ggml_tensor *& t) {
        if (t != nullptr && t->type == GGML_TYPE_BF16) slots.push_back(&t);
    };
    take(m.w.pre_encode.out_w);
    for (fastconformer::Block & b : m.w.enc_blocks) {
        conformer::BlockView & v = b.view;
        for (ggml_tensor ** t : {&v.ff1_linear1_w, &v.ff1_linear2_w, &v.linear_q_w, &v.linear_k_w, &v.linear_v_w,
                                 &v.linear_out_w, &v.linear_pos_w, &v.ff2_linear1_w, &v.ff2_linear2_w})
            take(*t);
    }
    take(m.w.proj_w);
    take(m.w.token_embd);
    for (causal_lm::GatedBlock & d : m.w.dec_blocks)
        for (ggml_tensor ** t : {&d.wq, &d.wk, &d.wv, &d.wo, &d.ffn_gate, &d.ffn_up, &d.ffn_down}) take(*t);
    if (slots.empty()) return HARKWELL_OK;
    ggml_context * ctx = ggml_init({slots.size() * ggml_tensor_overhead() + 256, nullptr, true});
    if (ctx == nullptr) return HARKWELL_ERR_BACKEND;
    std::vector<ggml_tensor *> made;
    for (ggml_tensor ** slot : slots) {
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(*slot), (*slot)->ne);
        if (t == nullptr) {
            ggml_free(ctx);
            return HARKWELL_ERR_BACKEND;
        }
        ggml_set_name(t, ggml_get_name(*slot));
        made.push_back(t);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    if (buffer == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "canary_qwen: BF16→F32 linear promotion buffer alloc failed");
        ggml_free(ctx);
        return HARKWELL_ERR_BACKEND;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const ggml_type_traits * traits = ggml_get_type_traits(GGML_TYPE_BF16);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(HARKWELL_LOG_WARN, "canary_qwen: no bf16 to_float trait — skipping linear promotion");
        safe_buffer_free(buffer);
        ggml_free(ctx);
        return HARKWELL_OK;
    }
    std::vector<char> bytes;
    std::vector<float> floats;
    for (size_t i = 0; i < slots.size(); ++i) {
        const size_t nb = ggml_nbytes(*slots[i]);
        const int64_t ne = ggml_nelements(*slots[i]);
        if (bytes.size() < nb) bytes.resize(nb);
        if (floats.size() < static_cast<size_t>(ne)) floats.resize(static_cast<size_t>(ne));
        ggml_backend_tensor_get(*slots[i], bytes.data(), 0, nb);
        traits->to_float(bytes.data(), floats.data(), ne);
        ggml_backend_tensor_set(made[i], floats.data(), 0, static_cast<size_t>(ne) * sizeof(float));
        *slots[i] = made[i];
    }
    m.weights.keep(ctx, buffer);
    log_msg(HARKWELL_LOG_INFO, "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend", slots.size());
    return HARKWELL_OK;
}

harkwell_status load_into(CanaryQwenModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s =
            audio_llm::start_load(m, loader, {.family = kFamily, .default_variant = k_default_variant});
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = read_canary_qwen_hparams(loader.gguf, m.hp); s != HARKWELL_OK) return s;
    CanaryQwenHParams & hp = m.hp;
    set_context_limits(m);
    hp.tokenizer_vocab = static_cast<int32_t>(m.tok.pieces.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    if (harkwell_status s = audio_llm::check_vocab(kFamily, hp.tokenizer_vocab, hp.dec.vocab_size, hp.eos_id);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = resolve_chat_tokens(m.tok, m.chat); s != HARKWELL_OK) return s;
    if (harkwell_status s = build_static_prompt_segments(m); s != HARKWELL_OK) return s;

    MelConfig mc = mel_setup::config_of(hp);
    mc.window = "hann_symmetric";
    mc.global_log_mel_max = 1.5f;
    if (harkwell_status s = mel_setup::read_stored_tables(loader.gguf, loader.path.c_str(), mc, kFamily); s != HARKWELL_OK) return s;
    m.frontend = std::make_unique<MelFrontend>(mc);

    harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                       [&] { return build_canary_qwen_weights(m.weights.ctx, hp, m.w); });
    if (s != HARKWELL_OK) return s;

    {
        ggml_context * ctx = nullptr;
        ggml_backend_buffer * buf = nullptr;
        if (fastconformer::fuse_batch_norm(m.w.enc_blocks, m.weights.plan.backends.back(), 1e-5f, kFamily, ctx, buf) !=
            HARKWELL_OK)
            return HARKWELL_ERR_BACKEND;
        if (ctx != nullptr || buf != nullptr) m.weights.keep(ctx, buf);
    }
    if (s = promote_conv_weights(m); s != HARKWELL_OK) return s;
    if (s = promote_linears(m); s != HARKWELL_OK) return s;

    return m.pack_layers(m.w.dec_blocks, hp.dec, kFamily);
}

}  // namespace

harkwell_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const int64_t freq = fastconformer::freq_bins_after_subsampling(hp.num_mels, false);
    if (fastconformer::bind_pre_encode(ctx, hp.enc_subsampling_channels, freq, hp.enc_d_model, "enc.pre_encode.",
                                       kFamily, w.pre_encode) != HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    fastconformer::Dims dims;
    dims.n_layers = hp.enc_n_layers;
    dims.d_model = hp.enc_d_model;
    dims.n_heads = hp.enc_n_heads;
    dims.d_ff = hp.enc_d_ff;
    dims.conv_kernel = hp.enc_conv_kernel;
    dims.use_bias = true;
    dims.batch_norm = true;
    if (fastconformer::bind_blocks(ctx, dims, "enc.blocks.", kFamily, w.enc_blocks) != HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    const std::vector<ggml_type> kF32{GGML_TYPE_F32};
    const auto & M = core::matrix_types();
    const int64_t d = hp.enc_d_model, P = hp.proj_output_dim, H = hp.dec.hidden_size, V = hp.dec.vocab_size,
                  I = hp.dec.intermediate_size, Dh = hp.dec.head_dim, Hk = int64_t{hp.dec.n_kv_heads} * Dh;
    core::Binder b(ctx, kFamily);
    w.proj_w = b.req("enc.proj.weight", M, {d, P});
    w.proj_b = b.req("enc.proj.bias", kF32, {P});
    w.token_embd = b.req("dec.token_embd.weight", M, {H, V});
    if (b.ok()) causal_lm::bind_gated_layers(b, {}, {H, H, Hk, Dh, I}, hp.dec.n_layers, w.dec_blocks);
    w.output_norm = b.req("dec.output_norm.weight", kF32, {H});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

audio_llm::DecoderView CanaryQwenModel::decoder_view() const { return view_of(hp.dec, w.token_embd, w.output_norm); }

void apply_family_invariants(harkwell_model & m) { family_setup::set_invariants(m, {}); }

const ArchOps arch = {
    .name = "canary_qwen",
    .load = family_setup::load_entry<CanaryQwenModel, load_into, arch>,
    .init_context = audio_llm::session_entry<CanaryQwenSession, CanaryQwenModel, arch, false, 2048>,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace harkwell::canary_qwen
