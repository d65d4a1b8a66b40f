// Canary keys and their checks, and the special-token and language tables.
#include <algorithm>
#include <cmath>

#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"
#include "models/canary/canary.h"

namespace harkwell::canary {

namespace {

// Fills a CanaryHParams from GGUF metadata and refuses the model at the first problem found.
// Scalar keys go through a KeyReader that gathers errors in its status, while special tokens and
// languages are read key by key and return their own status. The value checks come after the
// reads, because they compare ids with vocab_size and the encoder width with the decoder width. An
// id of -1 means that the optional token is absent.
constexpr const char * kFamily = "canary";
using core::refuse;

// Writes `out` only when the key was read, so an absent optional token keeps the -1 its field
// starts with. A wrong type is refused even for an optional key; `required` then changes only the
// message.
harkwell_status read_special(const gguf_context * g, const char * key, bool required, int32_t & out) {
    int32_t v = -1;
    switch (read_token_id_kv(g, key, v)) {
    case KvResult::Read:
        out = v;
        return HARKWELL_OK;
    case KvResult::Absent:
        if (!required) return HARKWELL_OK;
        return refuse("%s: required special-token KV missing: %s", kFamily, key);
    case KvResult::WrongType:
        break;
    }
    return required ? refuse("%s: special-token KV %s has wrong type", kFamily, key)
                    : refuse("%s: optional special-token KV %s has wrong type", kFamily, key);
}

harkwell_status read_specials(const gguf_context * g, CanaryHParams & hp) {
    struct Entry {
        const char * key;
        int32_t * field;
        bool required;
    };
    // The entries are read in this order and the first failure ends the load. An id added here
    // also needs a place in the range checks of read_canary_hparams, which list the fields by
    // name.
    const Entry entries[] = {
        {"stt.canary.special.startoftranscript_id", &hp.startoftranscript_id, true},
        {"stt.canary.special.endoftext_id", &hp.endoftext_id, true},
        {"stt.canary.special.pad_id", &hp.pad_id, true},
        {"stt.canary.special.startofcontext_id", &hp.startofcontext_id, false},
        {"stt.canary.special.nospeech_id", &hp.nospeech_id, false},
        {"stt.canary.special.pnc_id", &hp.pnc_id, false},
        {"stt.canary.special.nopnc_id", &hp.nopnc_id, false},
        {"stt.canary.special.itn_id", &hp.itn_id, false},
        {"stt.canary.special.noitn_id", &hp.noitn_id, false},
        {"stt.canary.special.timestamp_id", &hp.timestamp_id, false},
        {"stt.canary.special.notimestamp_id", &hp.notimestamp_id, false},
        {"stt.canary.special.diarize_id", &hp.diarize_id, false},
        {"stt.canary.special.nodiarize_id", &hp.nodiarize_id, false},
        {"stt.canary.special.spkchange_id", &hp.spkchange_id, false},
        {"stt.canary.special.audioseparator_id", &hp.audioseparator_id, false},
        {"stt.canary.special.transcribe_id", &hp.transcribe_id, false},
        {"stt.canary.special.translate_id", &hp.translate_id, false},
    };
    for (const Entry & e : entries)
        if (harkwell_status s = read_special(g, e.key, e.required, *e.field); s != HARKWELL_OK) return s;
    return HARKWELL_OK;
}

harkwell_status read_languages(const gguf_context * g, CanaryHParams & hp) {
    std::vector<std::string> codes, list;
    // Only a successful read adds codes; an absent or mistyped list counts as empty. Codes from
    // this key come before those of general.languages, which fixes the order of lang_codes.
    if (read_string_array_kv(g, "stt.canary.tokenizer.lang_codes", list) == KvResult::Read)
        codes.insert(codes.end(), list.begin(), list.end());
    list.clear();
    if (read_string_array_kv(g, "general.languages", list) == KvResult::Read)
        codes.insert(codes.end(), list.begin(), list.end());
    std::vector<std::string> walked;
    for (const std::string & code : codes) {
        // Both lists may name the same language: {en, de} and {en, fr} are walked as en, de, fr,
        // so each code gets at most one entry.
        if (std::find(walked.begin(), walked.end(), code) != walked.end()) continue;
        walked.push_back(code);
        // The code becomes part of the key, so "en" looks up stt.canary.special.lang.en_id.
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        switch (read_token_id_kv(g, key.c_str(), id)) {
        case KvResult::Read:
            // lang_codes and lang_ids are parallel: index i in one belongs to index i in the
            // other, so they must grow together.
            hp.lang_codes.push_back(code);
            hp.lang_ids.push_back(id);
            break;
        // A listed language without a token id is dropped, not refused, so lang_codes holds only
        // languages that have a token.
        case KvResult::Absent:
            break;
        case KvResult::WrongType:
            return refuse("%s: %s wrong type", kFamily, key.c_str());
        }
    }
    hp.translation_pairs.clear();
    // Absent pairs leave the list empty, but a wrong type is refused, unlike for the two language
    // lists above.
    if (read_string_array_kv(g, "stt.translation.pairs", hp.translation_pairs) == KvResult::WrongType)
        return refuse("%s: stt.translation.pairs wrong type", kFamily);
    return HARKWELL_OK;
}

}  // namespace

// On failure hp may be partly filled and must not be used. bos_token_id and eos_token_id are not
// set here; load_into takes them from the tokenizer, with endoftext_id as the fallback for eos.
harkwell_status read_canary_hparams(const gguf_context * gguf, CanaryHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::KeyReader r;
    r.gguf = gguf;
    r.family = kFamily;
    encdec::read_encoder_keys(r, "stt.canary.encoder.", false, hp);
    r.u32("stt.canary.decoder.n_layers", hp.decoder_n_layers);
    r.u32("stt.canary.decoder.d_model", hp.decoder_d_model);
    r.u32("stt.canary.decoder.n_heads", hp.decoder_n_heads);
    r.u32("stt.canary.decoder.d_ff", hp.decoder_d_ff);
    r.u32("stt.canary.decoder.max_position", hp.max_position);
    r.u32("stt.canary.decoder.vocab_size", hp.vocab_size);
    r.str("stt.canary.decoder.activation", hp.activation);
    r.flag("stt.canary.decoder.pre_ln", hp.pre_ln, true);
    r.flag("stt.canary.decoder.learn_positional_encodings", hp.learn_positional_encodings, false);
    r.flag("stt.canary.decoder.encoder_decoder_proj", hp.encoder_decoder_proj, false);
    r.str("stt.canary.tokenizer.prompt_format", hp.prompt_format);
    r.flag("stt.canary.tokenizer.single_sp", hp.single_sp, false);
    // One test covers the whole batch of reads above, since the reader's calls return nothing to
    // check.
    if (r.status != HARKWELL_OK) return r.status;
    if (harkwell_status s = read_specials(gguf, hp); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_languages(gguf, hp); s != HARKWELL_OK) return s;
    encdec::read_frontend_keys(r, hp);
    // The front-end keys went through the same reader after the first test, so its status has to
    // be tested again.
    if (r.status != HARKWELL_OK) return r.status;

    if (harkwell_status s = encdec::check_encoder(hp, kFamily); s != HARKWELL_OK) return s;
    // Must come before the divisibility test, where zero heads would be a division by zero.
    if (hp.decoder_n_layers <= 0 || hp.decoder_d_model <= 0 || hp.decoder_n_heads <= 0 || hp.decoder_d_ff <= 0 ||
        hp.max_position <= 0 || hp.vocab_size <= 0)
        return refuse("canary: decoder hparams must be positive");
    // Each head takes an equal slice of the width: 1024 over 8 heads gives 128 each, while 1000
    // over 16 is refused.
    if (hp.decoder_d_model % hp.decoder_n_heads != 0)
        return refuse("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.decoder_d_model,
                      hp.decoder_n_heads);
    if (harkwell_status s = encdec::check_decoder_activation(hp.activation, kFamily); s != HARKWELL_OK) return s;
    if (harkwell_status s = encdec::check_frontend(hp, kFamily); s != HARKWELL_OK) return s;
    // The comparison is exact, so another case or an empty string is refused too.
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
        return refuse("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                      hp.prompt_format.c_str());
    // Without a projection the encoder rows enter the E-wide cross-attention as they are.
    if (!hp.encoder_decoder_proj && hp.encoder_d_model != hp.decoder_d_model)
        return refuse("canary: encoder d_model (%d) != decoder d_model (%d) without encoder_decoder_proj",
                      hp.encoder_d_model, hp.decoder_d_model);
    // Every id indexes the embedding table or is compared with its argmax.
    const int32_t V = hp.vocab_size;
    // Lets -1 through as "absent". With V = 5000, the values -1 and 0 to 4999 pass, while -2 and
    // 5000 are refused.
    const auto out_of_range = [V](int32_t id) { return id < -1 || id >= V; };
    // These three are required, so here even -1 is an error.
    for (int32_t id : {hp.startoftranscript_id, hp.endoftext_id, hp.pad_id})
        if (id < 0 || id >= V) return refuse("canary: special-token id %d outside the vocabulary (%d)", id, V);
    for (int32_t id : {hp.startofcontext_id, hp.nospeech_id, hp.pnc_id, hp.nopnc_id, hp.itn_id, hp.noitn_id,
                       hp.timestamp_id, hp.notimestamp_id, hp.diarize_id, hp.nodiarize_id, hp.spkchange_id,
                       hp.audioseparator_id, hp.transcribe_id, hp.translate_id})
        if (out_of_range(id)) return refuse("canary: special-token id %d outside the vocabulary (%d)", id, V);
    // A language id is stored only after its key was read, so -1 has no meaning as "absent" and is
    // refused as well.
    for (size_t i = 0; i < hp.lang_ids.size(); ++i)
        if (hp.lang_ids[i] < 0 || hp.lang_ids[i] >= V)
            return refuse("canary: language id %d of \"%s\" outside the vocabulary (%d)", hp.lang_ids[i],
                          hp.lang_codes[i].c_str(), V);
    return HARKWELL_OK;
}

}  // namespace harkwell::canary
