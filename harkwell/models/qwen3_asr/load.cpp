// Qwen3-ASR load and session creation.
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/mel_setup.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/qwen3_asr/qwen3_asr.h"

namespace harkwell::qwen3_asr {

namespace {

constexpr const char * kFamily = "qwen3_asr";

harkwell_status read_chat_tokens(const Tokenizer & tok, ChatTokens & chat) {
    struct Piece {
        const char * text;
        int32_t * slot;
    };
    const Piece pieces[] = {{"<|im_start|>", &chat.im_start}, {"<|im_end|>", &chat.im_end},
                            {"\xC4\x8A", &chat.newline},       {"system", &chat.system},
                            {"user", &chat.user},              {"assistant", &chat.assistant}};
    for (const Piece & p : pieces) {
        *p.slot = tok.find(p.text);
        if (*p.slot < 0) {
            log_msg(HARKWELL_LOG_ERROR, "qwen3_asr: chat-template piece \"%s\" not in tokenizer", p.text);
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    return HARKWELL_OK;
}

// The stored tables the front end may use instead of computing its own: 0 read or absent, else 4.
harkwell_status read_frontend_tables(const Loader & loader, MelConfig & mc) {
    const size_t bins = static_cast<size_t>(mc.n_fft) / 2 + 1;
    const int bank = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank",
                                                          static_cast<size_t>(mc.n_mels) * bins, kFamily,
                                                          mc.stored_filterbank);
    if (bank != 0 && bank != 1) return HARKWELL_ERR_GGUF_LOAD;
    const int window = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window",
                                                            static_cast<size_t>(mc.win_length), kFamily,
                                                            mc.stored_window);
    if (window != 0 && window != 1) return HARKWELL_ERR_GGUF_LOAD;
    return HARKWELL_OK;
}

harkwell_status load_into(QwenAsrModel & m, Loader & loader, const harkwell_model_load_params * params) {
    m.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    m.backend_name.clear();
    apply_family_invariants(m);
    m.set_languages({});
    if (harkwell_status s = read_capability_kv(loader.gguf, m.caps); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_languages_kv(loader.gguf, m); s != HARKWELL_OK) return s;
    if (harkwell_status s = m.tok.load(loader.gguf); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_optional_string_kv(loader.gguf, "tokenizer.chat_template", kFamily, m.chat_template, "");
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = read_chat_tokens(m.tok, m.chat); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_qwen3_asr_hparams(loader.gguf, m.hp); s != HARKWELL_OK) return s;
    QwenAsrHParams & hp = m.hp;
    set_context_limits(m);

    hp.eos_id = m.tok.eos_id;
    hp.tokenizer_vocab = static_cast<int32_t>(m.tok.pieces.size());
    if (hp.tokenizer_vocab != hp.dec_vocab_size) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab,
                hp.dec_vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (hp.eos_id < 0) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr: GGUF tokenizer has no eos_token_id");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The end token is fed back through the embedding table like every generated id.
    if (hp.eos_id >= hp.dec_vocab_size) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr: eos token id %d is not a row of the %d-token vocabulary", hp.eos_id,
                hp.dec_vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }

    MelConfig mc = mel_setup::config_of(hp);
    if (harkwell_status s = read_frontend_tables(loader, mc); s != HARKWELL_OK) return s;
    m.frontend = std::make_unique<MelFrontend>(mc);

    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_qwen3_asr_weights(m.weights.ctx, hp, m.w); });
        s != HARKWELL_OK)
        return s;

    if (!causal_lm::pack_decoder_views(m.backend, hp.dec_hidden_size, hp.dec_intermediate_size,
                                       m.w.dec_blocks, m.packed, m.dec_views, kFamily))
        return HARKWELL_ERR_GGUF_LOAD;
    return HARKWELL_OK;
}

}  // namespace

audio_llm::DecoderView QwenAsrModel::decoder_view() const {
    return {.token_embd = w.token_embd, .output_norm = w.output_norm, .layers = dec_views,
            .params = {.n_heads = hp.dec_n_heads, .n_kv_heads = hp.dec_n_kv_heads, .head_dim = hp.dec_head_dim,
                       .n_ctx_orig = hp.dec_max_position_embeddings, .rms_eps = hp.dec_rms_norm_eps,
                       .rope_theta = hp.dec_rope_theta}};
}

void apply_family_invariants(QwenAsrModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = HARKWELL_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.features |= 1u << 3;
}

harkwell_status load(Loader & loader, const harkwell_model_load_params * params, harkwell_model ** out) {
    return family_setup::load_model<QwenAsrModel>(arch, load_into, loader, params, out);
}

harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out) {
    if (model == nullptr || model->ops != &arch || params == nullptr || out == nullptr)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & m = static_cast<QwenAsrModel &>(*model);
    auto * s = &family_setup::new_session<QwenAsrSession>(model, params, out);
    s->enc_use_flash = false;
    s->dec_use_flash = true;
    flash::apply_env_overrides(s->enc_use_flash, s->dec_use_flash);
    const QwenAsrHParams & hp = m.hp;
    return family_setup::alloc_decoder_kv(s->kv, m.backend, 2048, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                          s->kv_type, "qwen3_asr init_context", false);
}

const ArchOps arch = {
    .name = "qwen3_asr",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace harkwell::qwen3_asr
