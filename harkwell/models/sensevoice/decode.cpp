// SenseVoice query rows and greedy CTC decoding into the session's result.
#include <cmath>
#include <cstring>

#include "core/host_decode.h"
#include "models/sensevoice/sensevoice.h"

namespace harkwell::sensevoice {

namespace {

// Turns the encoder's per-frame log probabilities into text, and picks the query rows that tell
// the encoder which language and text normalisation to use. decode_and_populate takes the best
// label of each frame, collapses them into ids kept in the session, and derives the tokens, text,
// segment and detected language from those ids. A null, empty or "auto" language means the same to
// the row choice and to the detection.
bool automatic(const char * language) {
    return language == nullptr || *language == '\0' || std::strcmp(language, "auto") == 0;
}

// "<|zh|>" -> "zh" for the five languages the model names; empty otherwise.
std::string language_of_tag(std::string text) {
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    // Five characters are the least that leave a code between the two-character marks. For
    // "<|en|>", six long, the substring below takes two characters from index 2.
    if (text.size() < 5 || text.compare(0, 2, "<|") != 0 || text.compare(text.size() - 2, 2, "|>") != 0) return {};
    std::string code = text.substr(2, text.size() - 4);
    for (const char * known : {"zh", "en", "yue", "ja", "ko"})
        if (code == known) return code;
    return {};
}

}  // namespace

// A code outside the table is not an error: it falls back to the automatic row.
int32_t resolve_lid_idx(const SenseVoiceHParams & hp, const char * language) {
    if (automatic(language)) return hp.lang_auto;
    const struct {
        const char * code;
        int32_t row;
    } rows[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
                {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech}};
    for (const auto & r : rows)
        if (std::strcmp(language, r.code) == 0) return r.row;
    return hp.lang_auto;
}

int32_t resolve_textnorm_idx(const SenseVoiceHParams & hp, const harkwell_run_params * params) {
    return params != nullptr && params->itn == HARKWELL_SWITCH_ON ? hp.withitn : hp.woitn;
}

// log_probs must hold n_frames rows of vocab_size values, one row after another; a zero or
// negative n_frames yields no labels.
harkwell_status decode_and_populate(SenseVoiceSession & s, const SenseVoiceModel & m, const harkwell_run_params * params,
                                    const float * log_probs, int n_frames, int vocab_size, const char * language,
                                    int32_t n_samples) {
    const int64_t t0 = ggml_time_us();
    // Blank is id 0; the four query frames take part like any other frame.
    std::vector<int32_t> labels(static_cast<size_t>(std::max(n_frames, 0)));
    for (int t = 0; t < n_frames; ++t)
        labels[static_cast<size_t>(t)] = host_decode::argmax(log_probs + static_cast<int64_t>(t) * vocab_size, vocab_size);
    s.ids.clear();
    // Repeats merge unless a blank parts them: labels 0 7 7 0 7 become 7 7.
    for (const host_decode::CtcToken & tok : host_decode::ctc_collapse(labels, 0)) s.ids.push_back(tok.id);
    // With no ids there is no first token to inspect, so this return must stay ahead of
    // s.ids.front() below.
    if (s.ids.empty()) {
        s.decode_us = ggml_time_us() - t0;
        return HARKWELL_OK;
    }

    const Tokenizer & tok = m.tok;
    // Control ids are still present here, which lets the leading one be read as a language tag. A
    // tag outside the five known codes gives an empty language.
    if (automatic(language) && tok.is_control(s.ids.front()))
        s.detected_language = language_of_tag(tok.decode(s.ids.data(), 1));

    s.tokens.clear();
    for (const int32_t id : s.ids) {
        TokenEntry e;
        e.id = id;
        e.text = tok.decode(&id, 1);
        s.tokens.push_back(std::move(e));
    }
    const bool keep = params != nullptr && params->keep_special_tokens;
    std::vector<int32_t> text_ids;
    // Filters only the ids for full_text; s.tokens and raw_text keep the control ids in either
    // case.
    for (const int32_t id : s.ids)
        if (keep || !tok.is_control(id)) text_ids.push_back(id);
    s.full_text = tok.decode(text_ids.data(), static_cast<int>(text_ids.size()));
    if (!s.full_text.empty() && s.full_text.front() == ' ') s.full_text.erase(0, 1);

    SegmentEntry seg;
    seg.text = s.full_text;
    // Rounds to the nearest millisecond: 24008 samples at 16000 Hz are 1500.5 ms and give 1501.
    seg.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / m.hp.sample_rate);
    // Counts the control tokens too, so it matches s.tokens rather than the visible text.
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.assign(1, std::move(seg));
    s.raw_text = tok.decode(s.ids.data(), static_cast<int>(s.ids.size()));
    s.words.clear();
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    s.decode_us = ggml_time_us() - t0;
    return HARKWELL_OK;
}

}  // namespace harkwell::sensevoice
