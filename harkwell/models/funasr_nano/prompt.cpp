// FunASR-Nano chat prompt: fixed head, the instruction, the audio positions, fixed tail.
#include <string_view>

#include "models/funasr_nano/funasr_nano.h"

namespace harkwell::funasr_nano {

namespace {

// Builds the token ids of the chat prompt: head, instruction, one placeholder per audio position,
// then the tail that opens the assistant's turn. Text is split at the two chat markers, whose ids
// come from ChatTokens, and the pieces between them go through the tokenizer. The prefix length
// tells the caller where the audio rows belong.
constexpr std::string_view kHead =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
constexpr std::string_view kTail = "<|im_end|>\n<|im_start|>assistant\n";

harkwell_status append_encoded(const Tokenizer & tok, const std::string & text, std::vector<int> & out) {
    // Two markers side by side, or one at the very start, leave an empty piece that adds no ids.
    if (text.empty()) return HARKWELL_OK;
    std::vector<int> ids;
    if (harkwell_status s = tok.encode(text, ids); s != HARKWELL_OK) return s;
    out.insert(out.end(), ids.begin(), ids.end());
    return HARKWELL_OK;
}

}  // namespace

harkwell_status encode_with_chat_specials(const Tokenizer & tok, const ChatTokens & chat, const std::string & text,
                                          std::vector<int> & out_ids) {
    static constexpr std::string_view k_im_start = "<|im_start|>";
    static constexpr std::string_view k_im_end = "<|im_end|>";
    size_t p = 0;
    while (p < text.size()) {
        const size_t s = text.find(k_im_start, p);
        const size_t e = text.find(k_im_end, p);
        if (s == std::string::npos && e == std::string::npos) return append_encoded(tok, text.substr(p), out_ids);
        // npos is the largest size_t, so the minimum is the nearest marker even when the other one
        // does not occur.
        const size_t m = std::min(s, e);
        if (harkwell_status st = append_encoded(tok, text.substr(p, m - p), out_ids); st != HARKWELL_OK) return st;
        if (e < s) {
            out_ids.push_back(chat.im_end);
            p = e + k_im_end.size();
        } else {
            out_ids.push_back(chat.im_start);
            p = s + k_im_start.size();
        }
    }
    return HARKWELL_OK;
}

harkwell_status build_funasr_nano_prompt(const Tokenizer & tok, const ChatTokens & chat, const char * language,
                                         bool itn_on, int n_audio, std::vector<int> & out_ids, int & out_prefix_len) {
    out_ids.clear();
    out_prefix_len = 0;
    std::string text(kHead);
    if (language != nullptr && *language != '\0') {
        text += "语音转写成";
        text += language;
    } else {
        text += "语音转写";
    }
    // The clause asking for no text normalization is added only when ITN is off; by default the
    // model is left to apply it.
    if (!itn_on) text += "，不进行文本规整";
    text += "：";
    if (harkwell_status s = encode_with_chat_specials(tok, chat, text, out_ids); s != HARKWELL_OK) return s;
    // Taken before the placeholders go in, so it is the index of the first audio position.
    out_prefix_len = static_cast<int>(out_ids.size());
    // The zeros only hold places for audio rows. A negative count is treated as none, since
    // casting it to size_t would ask for a huge insert.
    out_ids.insert(out_ids.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0), 0);
    // Appends to what is already there. If it fails, out_ids still holds the head and
    // placeholders, so check the status first.
    return encode_with_chat_specials(tok, chat, std::string(kTail), out_ids);
}

}  // namespace harkwell::funasr_nano
