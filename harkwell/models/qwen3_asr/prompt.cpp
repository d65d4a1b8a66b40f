// Qwen3-ASR chat prompt, language hint and the parsing of what the decoder wrote.
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "models/qwen3_asr/qwen3_asr.h"

namespace harkwell::qwen3_asr {

namespace {

// Turns a language code and a count of audio rows into decoder token ids, and turns the decoder's
// ids back into a transcript and a language code. Both directions share one name table and the
// <asr_text> marker, which separates the language from the transcript. The hint encoder produces
// ids that the prompt builder appends last; the output parsers then need to be told whether a hint
// was given.
constexpr std::string_view kAsrText = "<asr_text>";
constexpr std::string_view kLanguage = "language ";

}  // namespace

// Read in both directions, code to name for the hint and name to code for the output, so codes and
// names must each stay unique. The size is repeated in the header: with a row fewer, the last
// entry would hold null pointers that both lookups compare as strings.
const LanguageName k_qwen3_asr_language_names[30] = {
    {"zh", "Chinese"},     {"en", "English"},    {"yue", "Cantonese"}, {"ar", "Arabic"},      {"de", "German"},
    {"fr", "French"},      {"es", "Spanish"},    {"pt", "Portuguese"}, {"id", "Indonesian"},  {"it", "Italian"},
    {"ko", "Korean"},      {"ru", "Russian"},    {"th", "Thai"},       {"vi", "Vietnamese"},  {"ja", "Japanese"},
    {"tr", "Turkish"},     {"hi", "Hindi"},      {"ms", "Malay"},      {"nl", "Dutch"},       {"sv", "Swedish"},
    {"da", "Danish"},      {"fi", "Finnish"},    {"pl", "Polish"},     {"cs", "Czech"},       {"fil", "Filipino"},
    {"fa", "Persian"},     {"el", "Greek"},      {"ro", "Romanian"},   {"hu", "Hungarian"},   {"mk", "Macedonian"},
};

// The match is exact and case sensitive: "en" gives "English", while "EN" and "en-US" give null.
const char * language_name(std::string_view code) {
    for (const LanguageName & l : k_qwen3_asr_language_names)
        if (code == l.code) return l.name;
    return nullptr;
}

// The output is cleared first and filled only after the last check, so it is empty on every error
// return.
harkwell_status encode_language_prefix(const Tokenizer & tok, const char * language, std::vector<int32_t> & out) {
    out.clear();
    if (language == nullptr || *language == '\0') return HARKWELL_ERR_INVALID_ARGUMENT;
    const char * name = language_name(language);
    if (name == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", language);
        return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.has_encoder()) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The marker is looked up as a single vocabulary id and appended by hand; only the words
    // before it go through the encoder.
    const int asr_text = tok.find(std::string(kAsrText));
    if (asr_text < 0) {
        log_msg(HARKWELL_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    std::vector<int> ids;
    // For "de" the encoded text is "language German", and the marker id follows it.
    if (harkwell_status s = tok.encode(std::string(kLanguage) + name, ids); s != HARKWELL_OK) return s;
    out.assign(ids.begin(), ids.end());
    out.push_back(asr_text);
    return HARKWELL_OK;
}

// The fixed part is 9 ids before the audio and 6 after it. With n_audio = 3 the placeholders sit
// at 9, 10 and 11 and the prompt has 18 ids, plus the hint.
void build_prompt_tokens(const QwenAsrHParams & hp, const ChatTokens & c, int n_audio, const std::vector<int32_t> * hint,
                         std::vector<int32_t> & ids, std::vector<int64_t> & audio_positions) {
    ids.clear();
    audio_positions.clear();
    ids.insert(ids.end(), {c.im_start, c.system, c.newline, c.im_end, c.newline});  // an empty system turn
    ids.insert(ids.end(), {c.im_start, c.user, c.newline, hp.audio_start_token_id});
    for (int i = 0; i < n_audio; ++i) {
        // Taken before the push, so it is the placeholder's own index. The positions are
        // consecutive, which lets run pass on just the first one and the count.
        audio_positions.push_back(static_cast<int64_t>(ids.size()));
        ids.push_back(hp.audio_token_id);
    }
    ids.insert(ids.end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
    // Placed after the assistant header, the hint reads as the start of the reply, and the decoder
    // continues with the transcript.
    if (hint != nullptr && !hint->empty()) ids.insert(ids.end(), hint->begin(), hint->end());
}

// For "language English<asr_text>Hi" the marker is at p = 16 and the prefix at q = 0, so the name
// is the 16 - 0 - 9 = 7 characters from offset 9, the code is "en", and the text starts at 16 + 10
// = 26.
ParsedOutput parse_output(std::string_view raw, bool hinted) {
    ParsedOutput out;
    const size_t p = raw.find(kAsrText);
    if (p == std::string_view::npos) {
        out.text = std::string(raw);  // a leading "language <name>" the model wrote stays
        return out;
    }
    if (!hinted) {
        const size_t q = raw.find(kLanguage);
        // Requiring q < p ignores the word when it occurs in the transcript itself. The prefix
        // holds no '<' and so cannot overlap the marker, which keeps the length below from
        // wrapping around.
        if (q != std::string_view::npos && q < p) {
            std::string_view name = raw.substr(q + kLanguage.size(), p - q - kLanguage.size());
            while (!name.empty() && (name.back() == '\t' || name.back() == '\n' || name.back() == ' '))
                name.remove_suffix(1);
            // A name outside the table leaves the language empty.
            for (const LanguageName & l : k_qwen3_asr_language_names)
                if (name == l.name) out.language = l.code;
        }
    }
    out.text = std::string(raw.substr(p + kAsrText.size()));
    return out;
}

std::string transcript_text(const Tokenizer & tok, const std::vector<int32_t> & ids, bool hinted) {
    const int asr_text = tok.find(std::string(kAsrText));
    // Searches ids rather than text. A vocabulary without the marker gives a negative id, treated
    // like output without a marker: the whole text goes through parse_output.
    const auto at = asr_text < 0 ? ids.end() : std::find(ids.begin(), ids.end(), asr_text);
    if (at == ids.end()) return parse_output(tok.decode_text(ids.data(), static_cast<int>(ids.size())), hinted).text;
    // With 5 ids and the marker at index 2, decoding starts at 3 and covers 2 ids. A marker in
    // last place gives a count of 0.
    const auto from = static_cast<size_t>(at - ids.begin()) + 1;
    return tok.decode_text(ids.data() + from, static_cast<int>(ids.size() - from));
}

}  // namespace harkwell::qwen3_asr
