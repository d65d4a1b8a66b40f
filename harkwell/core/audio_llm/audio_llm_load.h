#pragma once
// The load steps the audio-LLM families share around their own keys and weights: the start of a load, the
// tokenizer's special pieces and the checks of ids against the decoder's vocabulary, the published context
// limits, and the session with its single decoder cache. Messages name the family; the family keeps its own
// texts where they differ.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "core/arch.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/tokenizer.h"
#include "harkwell.h"

namespace harkwell::audio_llm {

struct LoadStart {
    const char * family = "";
    const char * default_variant = "";       // when the file names none
    std::string * chat_template = nullptr;   // "tokenizer.chat_template" (empty when absent), or not read
    std::function<harkwell_status()> after_capabilities{};  // the family's own capability keys (optional)
};

// family_setup::read_common_keys, then the chat template. 0 or the first failing step's status.
template <class Model>
harkwell_status start_load(Model & m, const Loader & loader, const LoadStart & start) {
    if (harkwell_status s = family_setup::read_common_keys(m, loader, start.default_variant, start.after_capabilities);
        s != HARKWELL_OK)
        return s;
    if (start.chat_template == nullptr) return HARKWELL_OK;
    return read_optional_string_kv(loader.gguf, "tokenizer.chat_template", start.family, *start.chat_template, "");
}

// The causal LM's hyper-parameters, the same in every audio-LLM family under its own keys.
struct DecoderHParams {
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
};

// The groups of decoder keys, read in the order a family lists them: its first failing key decides the message.
enum class DecoderKey : uint8_t {
    Sizes,         // n_layers, hidden_size, intermediate_size, n_heads, n_kv_heads, head_dim
    HiddenAct,     // the activation's name
    NormRope,      // rms_norm_eps and rope_theta, both above 0
    MaxPositions,  // max_position_embeddings
    Tie,           // tie_word_embeddings, optional
    Vocab,         // vocab_size
};
struct DecoderKeys {
    std::string prefix;                // "stt.<family>.decoder."
    const char * act = "hidden_act";   // the activation's key after the prefix
    bool tie_default = true;           // when tie_word_embeddings is absent
};
void read_decoder_keys(core::KeyReader & r, const DecoderKeys & keys, std::initializer_list<DecoderKey> order,
                       DecoderHParams & dec);

// A tokenizer piece a prompt needs and where its id goes.
struct Piece {
    const char * text;
    int32_t * slot;
};
// Every piece's id; the first missing one is logged with `missing` (a printf format of the piece's text)
// and refused with 4.
harkwell_status find_pieces(const Tokenizer & tok, std::initializer_list<Piece> pieces, const char * missing);

// The ChatML markup of the Qwen-style prompts ("\xC4\x8A" is the byte-level newline).
struct ChatMlTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};
// All six, "<family>: chat-template piece ... not in tokenizer" for a missing one.
harkwell_status find_chatml(const Tokenizer & tok, const char * family, ChatMlTokens & chat);

// The start of a ChatML family's load: start_load with the chat template into m.chat_template, then the six ids
// into m.chat. 0 or the first failing step's status.
template <class Model>
harkwell_status start_chatml_load(Model & m, const Loader & loader, const char * family, const char * default_variant) {
    if (harkwell_status s = start_load(
            m, loader, {.family = family, .default_variant = default_variant, .chat_template = &m.chat_template});
        s != HARKWELL_OK)
        return s;
    return find_chatml(m.tok, family, m.chat);
}

// The tokenizer against the decoder: the same vocabulary size ("<family>: tokenizer vocab (T) != decoder
// vocab_size (V)") and an end token (`no_eos` logged as it is, by default "<family>: GGUF tokenizer has no
// eos_token_id"). 0 or 4.
harkwell_status check_vocab(const char * family, int64_t tokenizer_vocab, int32_t decoder_vocab, int32_t eos,
                            const char * no_eos = nullptr);

// Ids the decoder looks up as rows: each must be in 0 .. rows - 1, else "<family>: <what> token id <id> is
// not a row of the <rows>-token <table>" and 4.
struct RowId {
    const char * what;
    int32_t id;
};
harkwell_status check_rows(const char * family, std::initializer_list<RowId> ids, int32_t rows, const char * table);

// The context limits published through harkwell_session_get_limits; the cache holds 2 values per layer,
// kv-head and head dimension for every token.
struct Limits {
    int32_t ctx_tokens = 0;
    int32_t prompt_reserve = 0;
    int32_t output_reserve = 0;
    double ms_per_audio_token = 0.0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t n_layers = 0;
};
void publish_limits(harkwell_model & m, const Limits & limits);

// A new session S (an audio_llm::Session; named, never deduced) of a family whose models carry `ops`, its
// encoder and decoder fused-attention switches on as enc_on and true and open to the environment's overrides;
// null for a missing argument or another family's model.
template <class S>
S * open_session(const ArchOps & ops, harkwell_model * model, const harkwell_session_params * params,
                 harkwell_session ** out, bool enc_on) {
    if (model == nullptr || model->ops != &ops || params == nullptr || out == nullptr) return nullptr;
    S & s = family_setup::new_session<S>(model, params, out);
    s.enc_use_flash = enc_on;
    s.dec_use_flash = true;
    flash::apply_env_overrides(s.enc_use_flash, s.dec_use_flash);
    return &s;
}

// The init_context of a family with a single decoder cache: open_session (2 when it gives none), then the
// session's `kv` of kv_positions over the model's decoder view ("<family> init_context: KV cache allocation
// failed ..." and 7 when it cannot be made).
template <class S, class M>
harkwell_status new_session(const ArchOps & ops, harkwell_model * model, const harkwell_session_params * params,
                            harkwell_session ** out, bool enc_on, int kv_positions) {
    S * s = open_session<S>(ops, model, params, out, enc_on);
    if (s == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const M & m = static_cast<const M &>(*model);
    const auto view = m.decoder_view();
    const std::string who = std::string(ops.name) + " init_context";
    return family_setup::alloc_decoder_kv(s->kv, m.backend, kv_positions, view.params.n_kv_heads,
                                          view.params.head_dim, static_cast<int>(view.layers.size()), s->kv_type,
                                          who.c_str(), false);
}

}  // namespace harkwell::audio_llm
