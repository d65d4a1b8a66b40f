// Voxtral prompts: bos [INST] [BEGIN_AUDIO] <audio placeholders> then the instruction or the transcription
// request.
#include <cstring>
#include <stdexcept>

#include "core/log.h"
#include "models/voxtral/voxtral.h"

namespace harkwell::voxtral {

namespace {

// Pairs of code and English name, matched exactly and with case: "en" is found, while "EN" or
// "en-US" is not.
constexpr const char * k_lang_names[][2] = {{"en", "English"},  {"fr", "French"},     {"de", "German"},
                                            {"es", "Spanish"},  {"it", "Italian"},    {"pt", "Portuguese"},
                                            {"nl", "Dutch"},    {"hi", "Hindi"}};

// Writes the opening that both prompt kinds share and discards whatever ids held. Three ids
// precede the audio, so audio_start becomes 3, and the prefill callers that use k_audio_start rely
// on the same layout. A negative n_audio adds no placeholders.
void open_audio(const VoxtralModel & m, int n_audio, std::vector<int> & ids, int & audio_start) {
    ids.clear();
    ids.push_back(m.specials.bos);
    ids.push_back(m.specials.inst);
    ids.push_back(m.specials.begin_audio);
    audio_start = static_cast<int>(ids.size());
    ids.insert(ids.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0), m.hp.audio_token_id);
}

// Appends the text's ids; malformed UTF-8 (the tokenizer throws) is a failed encoding like any other.
harkwell_status append_text(const Tokenizer & tok, const std::string & text, std::vector<int> & ids) {
    // Encoding goes to a separate vector, so a failure leaves ids as it was.
    std::vector<int> piece;
    harkwell_status s = HARKWELL_OK;
    try {
        s = tok.encode(text, piece);
    } catch (const std::invalid_argument &) {
        s = HARKWELL_ERR_INVALID_ARGUMENT;
    }
    if (s == HARKWELL_OK) ids.insert(ids.end(), piece.begin(), piece.end());
    return s;
}

}  // namespace

// A null or empty code falls back to English, and a code outside the table is returned unchanged,
// so "ja" ends up in the instruction as "Translate this to ja."
std::string lang_name_for(const char * code) {
    if (code == nullptr || *code == '\0') return "English";
    for (const auto & pair : k_lang_names)
        if (std::strcmp(pair[0], code) == 0) return pair[1];
    return code;
}

// The language hint stands after the closing instruction token and before the transcribe token.
// Without a language the hint is left out altogether, and nothing stands in its place.
harkwell_status build_transcription_prompt(const VoxtralModel & m, const char * language, int n_audio,
                                           std::vector<int> & ids, int & audio_start, int & suffix_len) {
    open_audio(m, n_audio, ids, audio_start);
    ids.push_back(m.specials.inst_end);
    if (language != nullptr && *language != '\0') {
        const std::string text = std::string("lang:") + language;
        if (harkwell_status s = append_text(m.tok, text, ids); s != HARKWELL_OK) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
            return s;
        }
    }
    ids.push_back(m.specials.transcribe);
    // The suffix is what follows the audio. With 375 placeholders and no language, ids holds 3 +
    // 375 + 2 = 380 entries and the suffix is 2.
    suffix_len = static_cast<int>(ids.size()) - n_audio - audio_start;
    return HARKWELL_OK;
}

// Here the text stands before the closing token, unlike the language hint of a transcription, so
// the suffix is the instruction's ids plus one.
harkwell_status build_instruct_prompt(const VoxtralModel & m, const std::string & instruction, int n_audio,
                                      std::vector<int> & ids, int & audio_start, int & suffix_len) {
    open_audio(m, n_audio, ids, audio_start);
    if (harkwell_status s = append_text(m.tok, instruction, ids); s != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral: failed to encode instruction text");
        return s;
    }
    ids.push_back(m.specials.inst_end);
    suffix_len = static_cast<int>(ids.size()) - n_audio - audio_start;
    return HARKWELL_OK;
}

// Translation looks only at target_language and ignores the source language. Null params mean a
// transcription without a language hint.
harkwell_status build_run_prompt(const VoxtralModel & m, const harkwell_run_params * params, int n_audio,
                                 std::vector<int> & ids, int & audio_start, int & suffix_len) {
    if (params != nullptr && params->task == HARKWELL_TASK_TRANSLATE) {
        const std::string instruction = "Translate this to " + lang_name_for(params->target_language) + ".";
        return build_instruct_prompt(m, instruction, n_audio, ids, audio_start, suffix_len);
    }
    return build_transcription_prompt(m, params != nullptr ? params->language : nullptr, n_audio, ids, audio_start,
                                      suffix_len);
}

}  // namespace harkwell::voxtral
