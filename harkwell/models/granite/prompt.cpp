// Granite Speech prompts: the task chooses the instruction; a chat template with role markers chooses the
// role format, else the plain "USER: ... ASSISTANT:" form.
#include <cctype>

#include "core/log.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

// Turns the run parameters into two token lists, one placed before the audio tokens and one after.
// build_granite_affixes starts from the variant's transcription instruction, lets translation,
// word timestamps or diarization replace it, and then encodes it in the role or plain form.
// run_validate rejects bad diarization requests, and diarize_requested is the shared test that
// result finishing also uses. The markup requested in these instructions is what the result
// parsers look for, so wording and parsers must change together.
constexpr const char * kWordTimestamps =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
// split_speaker_turns recognizes exactly this bracket form, with the colon optional.
constexpr const char * kSpeakers =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";
constexpr const char * kPlusVariant = "granite-speech-4.1-2b-plus";

// Variants match by exact name, and unknown ones get the last text. The leading space in the plus
// text is tokenized along with it.
const char * transcribe_instruction(const std::string & variant) {
    if (variant == "granite-speech-4.1-2b") return "transcribe the speech with proper punctuation and capitalization.";
    if (variant == kPlusVariant) return " can you transcribe the speech into a written format?";
    return "can you transcribe the speech into a written format?";
}

// Used only in the role form; the plain form sends no system text.
const char * system_text(const std::string & variant) {
    if (variant == kPlusVariant)
        return "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. "
               "You are a helpful AI assistant";
    return "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
}

// Encodes into a temporary list, so a failed encode leaves out unchanged.
harkwell_status append(const Tokenizer & tok, const std::string & text, std::vector<int> & out) {
    std::vector<int> ids;
    if (harkwell_status s = tok.encode(text, ids); s != HARKWELL_OK) return s;
    out.insert(out.end(), ids.begin(), ids.end());
    return HARKWELL_OK;
}

}  // namespace

// Matches codes and English names regardless of case: "ZH-CN" becomes "zh-cn" and gives
// "Mandarin". Only whole keys match, so "pt-BR" gives null. The returned pointer is to a string
// literal, so nobody frees it.
const char * translation_target_name(const std::string & target) {
    std::string t;
    // std::tolower is undefined for negative values other than EOF, so the char goes through
    // unsigned char.
    for (char c : target) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const struct {
        const char * name;
        std::initializer_list<const char *> keys;
    } table[] = {
        {"German", {"de", "ger", "deu", "german"}},
        {"French", {"fr", "fra", "fre", "french"}},
        {"Spanish", {"es", "spa", "spanish"}},
        {"Portuguese", {"pt", "por", "portuguese"}},
        {"Japanese", {"ja", "jpn", "japanese"}},
        {"Italian", {"it", "ita", "italian"}},
        {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
        {"English", {"en", "eng", "english"}},
    };
    for (const auto & row : table)
        for (const char * k : row.keys)
            if (t == k) return row.name;
    return nullptr;
}

// Needs both the model's feature bit and the switch set to ON; a request on a model without the
// bit counts as not made.
bool diarize_requested(const harkwell_model * model, const harkwell_run_params * params) {
    return model != nullptr && params != nullptr && (model->features & (uint64_t{1} << HARKWELL_FEATURE_DIARIZATION)) != 0 &&
           params->diarize == HARKWELL_SWITCH_ON;
}

harkwell_status run_validate(harkwell_session * session, const harkwell_run_params * params) {
    if (session == nullptr || session->model == nullptr || params == nullptr) return HARKWELL_OK;
    if (!diarize_requested(session->model, params)) return HARKWELL_OK;
    if (params->task != HARKWELL_TASK_TRANSCRIBE) return HARKWELL_ERR_INVALID_ARGUMENT;
    // Depends on the enum order: segment timestamps and every value ranked above them are refused
    // together with diarization.
    if (params->timestamps >= HARKWELL_TIMESTAMPS_SEGMENT) return HARKWELL_ERR_UNSUPPORTED_TIMESTAMPS;
    return HARKWELL_OK;
}

// Appends to prefix and suffix, so pass them in empty. After an error they may hold part of a
// prompt and must not be used.
harkwell_status build_granite_affixes(const GraniteModel * m, const harkwell_run_params * params,
                                      std::vector<int> & prefix, std::vector<int> & suffix) {
    if (m == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    std::string instruction = transcribe_instruction(m->hp.variant);
    if (params != nullptr) {
        const bool speakers = diarize_requested(m, params);
        // Translation is tested first, so a translate run ignores the timestamp and speaker
        // instructions.
        if (params->task == HARKWELL_TASK_TRANSLATE) {
            if (params->target_language == nullptr || params->target_language[0] == '\0') {
                log_msg(HARKWELL_LOG_ERROR, "granite: translate task requires --target-language");
                return HARKWELL_ERR_INVALID_ARGUMENT;
            }
            const char * name = translation_target_name(params->target_language);
            if (name == nullptr) {
                log_msg(HARKWELL_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
                return HARKWELL_ERR_INVALID_ARGUMENT;
            }
            // A target of "fr" gives "can you translate the speech into French?".
            instruction = std::string("can you translate the speech into ") + name + "?";
        } else if (params->timestamps == HARKWELL_TIMESTAMPS_WORD) {
            // Each instruction asks for its own markup and only one can be sent, so the pair is an
            // error.
            if (speakers) {
                log_msg(HARKWELL_LOG_ERROR,
                        "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
                return HARKWELL_ERR_INVALID_ARGUMENT;
            }
            instruction = kWordTimestamps;
        } else if (speakers) {
            instruction = kSpeakers;
        }
    }
    const Tokenizer & tok = m->tok;
    const ChatTokens & c = m->chat;
    // The template must mention role markers and the tokenizer must have both pieces; otherwise
    // the plain form is used.
    const bool roles = m->chat_template.find("<|start_of_role|>") != std::string::npos && c.start_of_role >= 0 &&
                       c.end_of_role >= 0;
    if (roles) {
        const int SOR = c.start_of_role, EOR = c.end_of_role, EOT = c.end_of_text;
        harkwell_status s = HARKWELL_OK;
        // s remembers the first failure and turns later calls of both helpers into no-ops, so the
        // chains below need no checks between steps.
        auto enc = [&](std::vector<int> & out, const std::string & text) {
            if (s == HARKWELL_OK) s = append(tok, text, out);
        };
        auto id = [&](std::vector<int> & out, int v) {
            if (s == HARKWELL_OK) out.push_back(v);
        };
        // The comma operator runs these left to right, which fixes the token order. Markers go in
        // as ids, not as text to be encoded. The prefix ends inside the user turn, where the audio
        // follows.
        id(prefix, SOR), enc(prefix, "system"), id(prefix, EOR), enc(prefix, system_text(m->hp.variant));
        id(prefix, EOT), enc(prefix, "\n"), id(prefix, SOR), enc(prefix, "user"), id(prefix, EOR);
        // Continues the user turn after the audio, then opens the assistant turn so that the next
        // predicted token begins the answer.
        enc(suffix, instruction), id(suffix, EOT), enc(suffix, "\n"), id(suffix, SOR), enc(suffix, "assistant");
        id(suffix, EOR);
        return s;
    }
    if (harkwell_status s = append(tok, "USER: ", prefix); s != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "granite: tokenize(prefix) failed");
        return s;
    }
    // Instruction and closing text are encoded as one string, so the tokenizer sees the text
    // across their joint.
    if (harkwell_status s = append(tok, instruction + "\n ASSISTANT:", suffix); s != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "granite: tokenize(suffix) failed");
        return s;
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::granite
