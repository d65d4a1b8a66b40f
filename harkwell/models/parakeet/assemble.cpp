// Decoded tokens into the session result: token times from encoder frames, words split at the vocabulary's
// word-start marker, one segment, and the result thinned to the timestamp granularity asked for.
#include <cmath>

#include "models/parakeet/parakeet.h"

namespace harkwell::parakeet {

namespace {

// Builds the tokens, words, segment and texts of a session from its raw decoded tokens.
// build_result_from_raw_tokens first fills everything at full detail, then clears the levels finer
// than the requested one, so words and the segment get their times from tokens that may be dropped
// afterwards. It appends to the token, word and segment lists, which must be empty on entry
// because later steps index them from 0.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// "<xx-YY>" or "<xxx-Yyyy>": 2-3 lowercase letters, a hyphen, 2-4 letters.
bool is_locale_tag(const std::string & p) {
    // Seven characters is the shortest form, as in "<en-US>". There the first loop stops at i = 3,
    // so lang is 2; the second goes from 4 to 6, so region is 2 as well and ends right at the ">".
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    size_t i = 1;
    while (i < p.size() && is_lower(p[i])) ++i;
    const size_t lang = i - 1;
    if (lang < 2 || lang > 3 || i >= p.size() || p[i] != '-') return false;
    const size_t start = ++i;
    while (i < p.size() && is_alpha(p[i])) ++i;
    const size_t region = i - start;
    return i == p.size() - 1 && region >= 2 && region <= 4;
}

}  // namespace

bool is_strippable_special(const Tokenizer & tok, int32_t id) {
    return tok.is_control(id) || is_locale_tag(tok.token(id));
}

void normalize_transcript_whitespace(std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    size_t b = 0, e = out.size();
    while (b < e && out[b] == ' ') ++b;
    while (e > b && out[e - 1] == ' ') --e;
    text = out.substr(b, e - b);
}

int build_result_from_raw_tokens(ParakeetSession & s, const ParakeetModel & m, const harkwell_run_params & params) {
    const Tokenizer & tok = m.tok;
    const ParakeetHParams & hp = m.hp;
    // With a factor of 8, a hop of 160 and 16000 samples a second, one frame is 80 ms. The leading
    // double keeps the division from truncating.
    const double ms_per_frame = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
    const bool strip = params.keep_special_tokens == 0;
    std::vector<int> kept;
    s.tokens.reserve(s.raw_tokens.size());
    for (const TdtToken & r : s.raw_tokens) {
        if (strip && is_strippable_special(tok, r.token)) continue;
        TokenEntry e;
        e.id = r.token;
        e.confidence = r.confidence;
        e.t0_ms = std::llround(ms_per_frame * r.frame);
        // Rounded from the end frame itself, not from t0_ms plus a rounded length, so a token that
        // ends where the next begins shares its time exactly.
        e.t1_ms = std::llround((static_cast<double>(r.frame) + r.duration) * ms_per_frame);
        e.text = tok.decode(&r.token, 1);
        e.segment_index = 0;
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
        kept.push_back(r.token);
    }
    if (s.tokens.empty()) return 0;

    static constexpr std::string_view kMark = "\xE2\x96\x81";
    auto close_word = [&](int32_t begin, int32_t end) {
        WordEntry w;
        w.t0_ms = s.tokens[static_cast<size_t>(begin)].t0_ms;
        w.t1_ms = s.tokens[static_cast<size_t>(end - 1)].t1_ms;
        w.segment_index = 0;
        w.token_begin = begin;
        w.n_tokens = end - begin;
        w.text = tok.decode(kept.data() + begin, end - begin);
        if (!w.text.empty() && w.text.front() == ' ') w.text.erase(0, 1);
        s.words.push_back(std::move(w));
    };
    int32_t begin = 0;
    const int32_t n = static_cast<int32_t>(s.tokens.size());
    for (int32_t i = 0; i < n; ++i) {
        // The i > 0 test keeps the first token from closing an empty word, and lets the first word
        // start without the marker.
        if (i > 0 && tok.token(kept[static_cast<size_t>(i)]).starts_with(kMark)) {
            close_word(begin, i);
            begin = i;
        }
        // The open word is not in s.words yet, so its future index is the current size.
        s.tokens[static_cast<size_t>(i)].word_index = static_cast<int32_t>(s.words.size());
    }
    close_word(begin, n);

    SegmentEntry seg;
    seg.t0_ms = s.tokens.front().t0_ms;
    seg.t1_ms = s.tokens.back().t1_ms;
    seg.word_begin = 0;
    seg.n_words = static_cast<int32_t>(s.words.size());
    seg.token_begin = 0;
    seg.n_tokens = n;
    seg.speaker = 0;
    seg.text = tok.decode(kept.data(), n);
    normalize_transcript_whitespace(seg.text);
    s.full_text = seg.text;
    s.segments.push_back(std::move(seg));
    std::vector<int> raw;
    raw.reserve(s.raw_tokens.size());
    for (const TdtToken & r : s.raw_tokens) raw.push_back(r.token);
    s.raw_text = tok.decode(raw.data(), static_cast<int>(raw.size()));

    int32_t g = params.timestamps;
    if (g == 1) g = m.caps.timestamps;
    SegmentEntry & sg = s.segments.front();
    // 0 and 2 keep just the segment, 3 keeps the words too, and other values keep the tokens as
    // well; a request of 1 was replaced by the model's own value above.
    if (g == 0 || g == 2 || g == 3) {
        s.tokens.clear();
        sg.token_begin = 0;
        sg.n_tokens = 0;
        if (g == 3) {
            for (WordEntry & w : s.words) {
                w.token_begin = 0;
                w.n_tokens = 0;
            }
        } else {
            s.words.clear();
            sg.word_begin = 0;
            sg.n_words = 0;
        }
        if (g == 0) sg.t0_ms = sg.t1_ms = 0;
    }
    s.returned_timestamps = g;
    s.has_result = true;
    return 0;
}

}  // namespace harkwell::parakeet
