// Canary-Qwen load: keys, tensor binding, batch norm folded at load, F16 convolution weights promoted to F32,
// gate/up packing; session creation.
#include "core/audio_llm/audio_llm_load.h"
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/blocks/gated_layers.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/frontends/mel_setup.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/canary_qwen/canary_qwen.h"

namespace harkwell::canary_qwen {

namespace {

constexpr const char * kFamily = "canary_qwen";

// Publishes the context limits and needs the hyper-parameters to be read already. The audio limit
// is set before the early return, so unusable sizes leave it at 0.
void set_context_limits(CanaryQwenModel & m) {
    const CanaryQwenHParams & hp = m.hp;
    m.caps.max_audio_ms = canary_qwen_max_audio_ms(hp);
    if (hp.dec.max_position_embeddings <= 0 || hp.enc_subsampling_factor <= 0 || hp.hop_length <= 0 ||
        hp.sample_rate <= 0)
        return;
    // Time per audio token is computed in floating point: hop 160 times factor 8 at 16000 Hz gives
    // 80.0 ms, and rates that do not divide evenly keep their fraction.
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
    // Each slot pairs the address of a weight pointer with the tensor it holds now, so the block
    // itself can be pointed at the copy. The block vector must not be resized while slots are in
    // use.
    std::vector<load_common::F32Slot> slots;
    for (fastconformer::Block & b : m.w.enc_blocks)
        for (ggml_tensor ** t : {&b.view.pointwise1_w, &b.view.depthwise_w, &b.view.pointwise2_w})
            if (*t != nullptr && (*t)->type == GGML_TYPE_F16) slots.push_back({t, *t});
    if (slots.empty()) return HARKWELL_OK;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer * buf = nullptr;
    if (load_common::promote_conv_pw_f16_to_f32_on_cpu(m.weights.plan, slots, kFamily, ctx, buf) != HARKWELL_OK)
        return HARKWELL_ERR_BACKEND;
    if (ctx == nullptr && buf == nullptr) return HARKWELL_OK;  // not a CPU primary
    // The copies live in a context and buffer of their own, which are handed to the model's
    // weights so that they last as long as the blocks that use them.
    m.weights.keep(ctx, buf);
    log_msg(HARKWELL_LOG_INFO, "canary_qwen: promoted %zu F16 conv weights to F32", slots.size());
    return HARKWELL_OK;
}

// On a CPU primary, BF16 linear weights get F32 copies in a buffer of their own (ggml's CPU products are far
// slower on BF16); the BF16 tensors stay loaded.
harkwell_status promote_linears(CanaryQwenModel & m) {
    std::vector<load_common::F32Slot> slots;
    // The parameter is a reference to the pointer, so &t is the address of the model's own field.
    // With a by-value parameter the slot would refer to a local that is gone after the call.
    auto take = [&slots](ggml_tensor *& t) {
        if (t != nullptr && t->type == GGML_TYPE_BF16) slots.push_back({&t, t});
    };
    take(m.w.pre_encode.out_w);
    for (fastconformer::Block & b : m.w.enc_blocks) {
        conformer::BlockView & v = b.view;
        for (ggml_tensor ** t : {&v.ff1_linear1_w, &v.ff1_linear2_w, &v.linear_q_w, &v.linear_k_w, &v.linear_v_w,
                                 &v.linear_out_w, &v.linear_pos_w, &v.ff2_linear1_w, &v.ff2_linear2_w})
            take(*t);
    }
    take(m.w.proj_w);
    // The embedding matrix is also the output head, so its copy serves both the token lookup and
    // the final product.
    take(m.w.token_embd);
    for (causal_lm::GatedBlock & d : m.w.dec_blocks)
        for (ggml_tensor ** t : {&d.wq, &d.wk, &d.wv, &d.wo, &d.ffn_gate, &d.ffn_up, &d.ffn_down}) take(*t);
    static constexpr load_common::PromotionTexts kTexts{
        "%s: BF16→F32 linear promotion buffer alloc failed", "%s: no bf16 to_float trait — skipping linear promotion",
        "%s: promoted %zu BF16 linear weights to F32 for CPU backend"};
    ggml_context * ctx = nullptr;
    ggml_backend_buffer * buffer = nullptr;
    if (harkwell_status s =
            load_common::promote_to_f32_on_cpu(m.weights.plan, slots, GGML_TYPE_BF16, kTexts, kFamily, ctx, buffer);
        s != HARKWELL_OK)
        return s;
    if (ctx != nullptr) m.weights.keep(ctx, buffer);
    return HARKWELL_OK;
}

// Runs the whole load in dependency order: keys and tokenizer first, then the front end, then the
// weights and the passes that rewrite them. The first failing step ends the load with its status.
harkwell_status load_into(CanaryQwenModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s =
            audio_llm::start_load(m, loader, {.family = kFamily, .default_variant = k_default_variant});
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = read_canary_qwen_hparams(loader.gguf, m.hp); s != HARKWELL_OK) return s;
    CanaryQwenHParams & hp = m.hp;
    set_context_limits(m);
    // These three values come from the tokenizer that start_load prepared, not from the family's
    // keys, and check_vocab compares them with the decoder's vocabulary size.
    hp.tokenizer_vocab = static_cast<int32_t>(m.tok.pieces.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    if (harkwell_status s = audio_llm::check_vocab(kFamily, hp.tokenizer_vocab, hp.dec.vocab_size, hp.eos_id);
        s != HARKWELL_OK)
        return s;
    // Marker ids must be resolved before the prompt segments are built from them. Both steps
    // precede the weights, so an unsuitable tokenizer is refused before the large read.
    if (harkwell_status s = resolve_chat_tokens(m.tok, m.chat); s != HARKWELL_OK) return s;
    if (harkwell_status s = build_static_prompt_segments(m); s != HARKWELL_OK) return s;

    MelConfig mc = mel_setup::config_of(hp);
    // The family fixes these two settings itself instead of reading them as keys. They must be in
    // place before the tables are read and the front end is built from mc.
    mc.window = "hann_symmetric";
    mc.global_log_mel_max = 1.5f;
    if (harkwell_status s = mel_setup::read_stored_tables(loader.gguf, loader.path.c_str(), mc, kFamily); s != HARKWELL_OK) return s;
    m.frontend = std::make_unique<MelFrontend>(mc);

    // The binding callback captures by reference, so it sees the context that exists when the
    // loader calls it, and it fills m.w with named tensors from there.
    harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                       [&] { return build_canary_qwen_weights(m.weights.ctx, hp, m.w); });
    if (s != HARKWELL_OK) return s;

    {
        ggml_context * ctx = nullptr;
        ggml_backend_buffer * buf = nullptr;
        // Folding needs the tensor data, so it comes after the weights are loaded. Tensors it
        // creates are kept with the model like the promoted ones.
        if (fastconformer::fuse_batch_norm(m.w.enc_blocks, m.weights.plan.backends.back(), 1e-5f, kFamily, ctx, buf) !=
            HARKWELL_OK)
            return HARKWELL_ERR_BACKEND;
        if (ctx != nullptr || buf != nullptr) m.weights.keep(ctx, buf);
    }
    if (s = promote_conv_weights(m); s != HARKWELL_OK) return s;
    if (s = promote_linears(m); s != HARKWELL_OK) return s;

    // Packing comes last so that it works from the decoder pointers as promotion left them, not
    // from the tensors they replaced.
    return m.pack_layers(m.w.dec_blocks, hp.dec, kFamily);
}

}  // namespace

// Binds every tensor by name and checks its type and shape. Shapes follow ggml order with the
// input width first, so {d, P} maps encoder width to projection width.
harkwell_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    // The frequency bins left after subsampling set the input width of the pre-encoder's linear
    // layer, so they are derived from num_mels before binding.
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
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const auto & M = core::matrix_types();
    // Hk is the total key/value width, smaller than H when heads are shared: 8 key/value heads of
    // 128 give 1024 against a hidden size of 2048.
    const int64_t d = hp.enc_d_model, P = hp.proj_output_dim, H = hp.dec.hidden_size, V = hp.dec.vocab_size,
                  I = hp.dec.intermediate_size, Dh = hp.dec.head_dim, Hk = int64_t{hp.dec.n_kv_heads} * Dh;
    core::Binder b(ctx, kFamily);
    w.proj_w = b.req("enc.proj.weight", M, {d, P});
    w.proj_b = b.req("enc.proj.bias", kF32, {P});
    w.token_embd = b.req("dec.token_embd.weight", M, {H, V});
    // Layers are bound only if the tensors above were found, which avoids a run of further errors
    // after the first. The final b.ok() covers everything bound here.
    if (b.ok()) causal_lm::bind_gated_layers(b, {}, {H, H, Hk, Dh, I}, hp.dec.n_layers, w.dec_blocks);
    w.output_norm = b.req("dec.output_norm.weight", kF32, {H});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// The view is made anew on each call from the current pointers, so graphs built after the load use
// the F32 embedding where promotion replaced it.
audio_llm::DecoderView CanaryQwenModel::decoder_view() const { return view_of(hp.dec, w.token_embd, w.output_norm); }

void apply_family_invariants(harkwell_model & m) { family_setup::set_invariants(m, {}); }

// Entry points through which the family is reached. The header's extern declaration gives this
// const object external linkage, so other sources can refer to it, and the load and session
// templates take it as an argument.
const ArchOps arch = {
    .name = "canary_qwen",
    .load = family_setup::load_entry<CanaryQwenModel, load_into, arch>,
    .init_context = audio_llm::session_entry<CanaryQwenSession, CanaryQwenModel, arch, false, 2048>,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, &run_batch>,
};

}  // namespace harkwell::canary_qwen
