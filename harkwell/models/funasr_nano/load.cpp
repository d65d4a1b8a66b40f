// FunASR-Nano load and session creation.
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/funasr_nano/funasr_nano.h"

namespace harkwell::funasr_nano {

namespace {

constexpr const char * kFamily = "funasr_nano";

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
            log_msg(HARKWELL_LOG_ERROR, "funasr_nano: chat-template piece \"%s\" not in tokenizer", p.text);
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    return HARKWELL_OK;
}

// Ids that index the embedding table must be rows of it.
harkwell_status check_row_ids(const FunAsrNanoModel & m) {
    const int32_t V = m.hp.decoder_vocab_size;
    const struct {
        const char * what;
        int32_t id;
    } rows[] = {{"eos", m.hp.eos_id},          {"<|im_start|>", m.chat.im_start}, {"<|im_end|>", m.chat.im_end},
                {"newline", m.chat.newline},   {"system", m.chat.system},         {"user", m.chat.user},
                {"assistant", m.chat.assistant}};
    for (const auto & r : rows) {
        if (r.id < 0 || r.id >= V) {
            log_msg(HARKWELL_LOG_ERROR, "funasr_nano: %s token id %d is not a row of the %d-token embedding table",
                    r.what, r.id, V);
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    return HARKWELL_OK;
}

harkwell_status load_into(FunAsrNanoModel & m, Loader & loader, const harkwell_model_load_params * params) {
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
    if (harkwell_status s = read_funasr_nano_hparams(loader.gguf, m.hp); s != HARKWELL_OK) return s;
    FunAsrNanoHParams & hp = m.hp;

    m.caps.max_audio_ms = funasr_nano_max_audio_ms(hp);
    if (hp.decoder_max_position_embeddings > 0 && hp.frontend_hop_length > 0 && hp.frontend_sample_rate > 0 &&
        hp.frontend_lfr_n > 0) {
        m.has_ctx_limits = true;
        m.ctx_tokens = hp.decoder_max_position_embeddings;
        m.prompt_reserve = k_prompt_reserve;
        m.output_reserve = k_max_new_tokens;
        const double r = hp.adaptor_use_low_frame_rate ? 8.0 : 1.0;
        m.ms_per_audio_token = static_cast<double>(hp.frontend_hop_length) * (hp.frontend_lfr_n * r) * 1000.0 /
                               static_cast<double>(hp.frontend_sample_rate);
        m.kv_values_per_token =
            static_cast<int64_t>(hp.decoder_n_kv_heads) * hp.decoder_head_dim * hp.decoder_n_layers * 2;
    }

    hp.eos_id = m.tok.eos_id;
    const auto n_pieces = static_cast<int64_t>(m.tok.pieces.size());
    if (hp.decoder_vocab_size != n_pieces) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)",
                static_cast<int>(n_pieces), hp.decoder_vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (hp.eos_id < 0) {
        log_msg(HARKWELL_LOG_ERROR, "funasr_nano: GGUF tokenizer has no eos_token_id");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (harkwell_status s = check_row_ids(m); s != HARKWELL_OK) return s;

    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_funasr_nano_weights(m.weights.ctx, hp, m.w); });
        s != HARKWELL_OK)
        return s;

    if (!causal_lm::pack_decoder_views(m.backend, hp.decoder_hidden_size, hp.decoder_intermediate_size,
                                       m.w.layers, m.packed, m.dec_views, kFamily))
        return HARKWELL_ERR_GGUF_LOAD;

    KaldiFbankParams fp;
    fp.num_mels = hp.frontend_num_mels;
    fp.sample_rate = hp.frontend_sample_rate;
    fp.frame_length = hp.frontend_win_length;
    fp.frame_shift = hp.frontend_hop_length;
    fp.lfr_m = hp.frontend_lfr_m;
    fp.lfr_n = hp.frontend_lfr_n;
    fp.feat_dim = hp.encoder_d_input;
    fp.upscale_samples = hp.frontend_upscale_samples;
    fp.apply_cmvn = false;  // no statistics in this family's files
    m.frontend = std::make_unique<KaldiFbankFrontend>(std::move(fp));
    return HARKWELL_OK;
}

}  // namespace

audio_llm::DecoderView FunAsrNanoModel::decoder_view() const {
    return {.token_embd = w.token_embd, .output_norm = w.output_norm, .layers = dec_views,
            .params = {.n_heads = hp.decoder_n_heads, .n_kv_heads = hp.decoder_n_kv_heads,
                       .head_dim = hp.decoder_head_dim, .n_ctx_orig = hp.decoder_max_position_embeddings,
                       .rms_eps = hp.decoder_rms_norm_eps, .rope_theta = hp.decoder_rope_theta}};
}

void apply_family_invariants(FunAsrNanoModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = HARKWELL_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.features |= (1u << 3) | (1u << HARKWELL_FEATURE_ITN);
}

harkwell_status load(Loader & loader, const harkwell_model_load_params * params, harkwell_model ** out) {
    return family_setup::load_model<FunAsrNanoModel>(arch, load_into, loader, params, out);
}

harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out) {
    if (model == nullptr || model->ops != &arch || params == nullptr || out == nullptr)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & m = static_cast<FunAsrNanoModel &>(*model);
    auto * s = &family_setup::new_session<FunAsrNanoSession>(model, params, out);
    s->enc_use_flash = true;
    s->dec_use_flash = true;
    flash::apply_env_overrides(s->enc_use_flash, s->dec_use_flash);
    const FunAsrNanoHParams & hp = m.hp;
    return family_setup::alloc_decoder_kv(s->kv, m.backend, 2048, hp.decoder_n_kv_heads, hp.decoder_head_dim,
                                          hp.decoder_n_layers, s->kv_type, "funasr_nano init_context", false);
}

const ArchOps arch = {
    .name = "funasr_nano",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace harkwell::funasr_nano
