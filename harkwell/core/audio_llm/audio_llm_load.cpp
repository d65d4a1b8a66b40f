// Load steps shared by the audio-LLM families.
#include "core/audio_llm/audio_llm_load.h"

#include "core/log.h"

namespace harkwell::audio_llm {

// Fills a decoder's hyper-parameters from prefixed keys, then ties the tokenizer to that decoder
// by looking up prompt pieces and testing ids against the vocabulary size. The helpers keep no
// state of their own; results go into structs the caller owns. The lookups and checks stop at
// their first failure, log it and return HARKWELL_ERR_GGUF_LOAD. read_decoder_keys returns
// nothing, so a failed read has to be learned from the KeyReader. The id checks need the pieces
// and vocab_size read beforehand.
void read_decoder_keys(core::KeyReader & r, const DecoderKeys & keys, std::initializer_list<DecoderKey> order,
                       DecoderHParams & dec) {
    // The returned string is a temporary that lives until the end of the read call's statement, so
    // its c_str() must not be kept longer.
    const auto key = [&](const char * name) { return keys.prefix + name; };
    // A group missing from order is not read, and its fields keep what dec held on entry.
    for (const DecoderKey k : order) {
        switch (k) {
        case DecoderKey::Sizes:
            r.u32(key("n_layers").c_str(), dec.n_layers);
            r.u32(key("hidden_size").c_str(), dec.hidden_size);
            r.u32(key("intermediate_size").c_str(), dec.intermediate_size);
            r.u32(key("n_heads").c_str(), dec.n_heads);
            r.u32(key("n_kv_heads").c_str(), dec.n_kv_heads);
            r.u32(key("head_dim").c_str(), dec.head_dim);
            break;
        case DecoderKey::HiddenAct: r.str(key(keys.act).c_str(), dec.hidden_act); break;
        case DecoderKey::NormRope:
            r.f32(key("rms_norm_eps").c_str(), dec.rms_norm_eps, FloatRange::Positive);
            r.f32(key("rope_theta").c_str(), dec.rope_theta, FloatRange::Positive);
            break;
        case DecoderKey::MaxPositions: r.u32(key("max_position_embeddings").c_str(), dec.max_position_embeddings); break;
        case DecoderKey::Tie: r.flag(key("tie_word_embeddings").c_str(), dec.tie_word_embeddings, keys.tie_default); break;
        case DecoderKey::Vocab: r.u32(key("vocab_size").c_str(), dec.vocab_size); break;
        }
    }
}

// missing is used as a format string and needs exactly one %s.
harkwell_status find_pieces(const Tokenizer & tok, std::initializer_list<Piece> pieces, const char * missing) {
    for (const Piece & p : pieces) {
        *p.slot = tok.find(p.text);
        // The slot is written before this test, so on failure it holds the negative id and the
        // later slots are untouched.
        if (*p.slot < 0) {
            log_msg(HARKWELL_LOG_ERROR, missing, p.text);
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    return HARKWELL_OK;
}

harkwell_status find_chatml(const Tokenizer & tok, const char * family, ChatMlTokens & chat) {
    // family becomes part of a format string here, so it must not contain a percent sign; the %s
    // stays for find_pieces to fill.
    const std::string missing = std::string(family) + ": chat-template piece \"%s\" not in tokenizer";
    return find_pieces(tok,
                       {{"<|im_start|>", &chat.im_start},
                        {"<|im_end|>", &chat.im_end},
                        {"\xC4\x8A", &chat.newline},
                        {"system", &chat.system},
                        {"user", &chat.user},
                        {"assistant", &chat.assistant}},
                       missing.c_str());
}

harkwell_status check_vocab(const char * family, int64_t tokenizer_vocab, int32_t decoder_vocab, int32_t eos,
                            const char * no_eos) {
    if (tokenizer_vocab != decoder_vocab) {
        // The sizes were compared as 64-bit values; the tokenizer's is narrowed only for the
        // message.
        log_msg(HARKWELL_LOG_ERROR, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", family,
                static_cast<int>(tokenizer_vocab), decoder_vocab);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (eos < 0) {
        // no_eos goes through %s, so percent signs in it print literally.
        if (no_eos != nullptr) log_msg(HARKWELL_LOG_ERROR, "%s", no_eos);
        else log_msg(HARKWELL_LOG_ERROR, "%s: GGUF tokenizer has no eos_token_id", family);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    return HARKWELL_OK;
}

harkwell_status check_rows(const char * family, std::initializer_list<RowId> ids, int32_t rows, const char * table) {
    for (const RowId & r : ids) {
        // With 32000 rows, 31999 is the last id accepted; a piece still at -1 is refused too.
        if (r.id < 0 || r.id >= rows) {
            log_msg(HARKWELL_LOG_ERROR, "%s: %s token id %d is not a row of the %d-token %s", family, r.what, r.id,
                    rows, table);
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    return HARKWELL_OK;
}

void publish_limits(harkwell_model & m, const Limits & l) {
    m.has_ctx_limits = true;
    m.ctx_tokens = l.ctx_tokens;
    m.prompt_reserve = l.prompt_reserve;
    m.output_reserve = l.output_reserve;
    m.ms_per_audio_token = l.ms_per_audio_token;
    // Widening before multiplying keeps the product out of 32-bit arithmetic: 8 heads * 128 * 28
    // layers * 2 gives 57344 values per token.
    m.kv_values_per_token = static_cast<int64_t>(static_cast<uint64_t>(l.n_kv_heads) *
                                                 static_cast<uint64_t>(l.head_dim) *
                                                 static_cast<uint64_t>(l.n_layers) * 2u);
}

}  // namespace harkwell::audio_llm
