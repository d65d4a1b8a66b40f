// Granite Speech result finishing: the answer text becomes words (from end-time tags), speaker turns (from
// speaker markers) or one segment over the whole utterance.
#include <cmath>
#include <limits>

#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

// Turns the decoded answer into the fields of a session or a result set. finalize tries word tags
// if word timestamps were requested, then speaker markers if diarization was, and otherwise stores
// one segment for the whole utterance. Each parser reports whether it found its markup, through a
// non-empty word list or a true return, and that decides whether the next form is tried. Malformed
// markup is never dropped: it stays in the text as ordinary characters.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string trim(const std::string & s) {
    // [a, b) shrinks from both ends; text that is all whitespace meets in the middle and gives an
    // empty string.
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// "[T:" at i already matched; reads the value and the index after "]". Digits that do not fit in 64 bits
// are no tag: a wrapped value would be a wrong time.
bool read_time_tag(const std::string & s, size_t i, int64_t & value, size_t & after) {
    size_t p = i + 3;
    while (p < s.size() && is_space(s[p])) ++p;
    // At least one digit is required, so "[T:]" is text, while "[T: 45 ]" is a tag.
    if (p >= s.size() || !is_digit(s[p])) return false;
    int64_t v = 0;
    while (p < s.size() && is_digit(s[p])) {
        const int d = s[p] - '0';
        // Tests before multiplying, since signed overflow is undefined. With v =
        // 922337203685477580, d = 7 gives exactly the 64-bit maximum and passes, while d = 8
        // lowers the bound to 922337203685477579 and is rejected.
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
        ++p;
    }
    if (p >= s.size()) return false;
    while (p < s.size() && is_space(s[p])) ++p;
    if (p >= s.size() || s[p] != ']') return false;
    // The outputs are written only on success.
    value = v;
    after = p + 1;
    return true;
}

// One body for both result types, which only need the same field names. The word parser appends to
// r.words, so that list must be empty on entry, or an answer without tags would look tagged.
template <typename Target>
void finalize(const GraniteModel * m, const harkwell_run_params * params, const std::string & text, int64_t duration_ms,
              Target & r) {
    r.raw_text = text;
    if (params != nullptr && params->timestamps == HARKWELL_TIMESTAMPS_WORD) {
        r.full_text = parse_granite_word_timestamps(text, duration_ms, r.words, r.segments);
        // Without words the code falls through, and the later branches overwrite full_text.
        if (!r.words.empty()) {
            r.returned_timestamps = HARKWELL_TIMESTAMPS_WORD;
            return;
        }
    }
    if (diarize_requested(m, params) && split_speaker_turns(text, r.segments, r.speaker_segments, r.full_text)) {
        r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
        return;
    }
    r.full_text = text;
    r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = duration_ms;
    r.segments.push_back(std::move(seg));
}

}  // namespace

// Each tag closes the text before it, and a word starts where the previous tag ended. "hello
// [T:45] world [T:82]" gives hello 0-450 ms and world 450-820 ms. Returns the words joined by
// single spaces.
std::string parse_granite_word_timestamps(const std::string & s, int64_t duration_ms, std::vector<WordEntry> & words,
                                          std::vector<SegmentEntry> & segments) {
    std::string pending;
    bool have_tag = false;
    int64_t last = 0, wraps = 0, prev_end = 0;
    auto emit = [&](int64_t end) {
        const std::string w = trim(pending);
        // A lone "_" yields no word, but its tag still moves prev_end, so the next word starts
        // later.
        if (!w.empty() && w != "_") {
            WordEntry e;
            e.text = w;
            e.t0_ms = prev_end;
            e.t1_ms = end;
            words.push_back(std::move(e));
        }
        pending.clear();
    };
    size_t i = 0;
    while (i < s.size()) {
        int64_t v = 0;
        size_t after = 0;
        if (s[i] == '[' && i + 2 < s.size() && s[i + 1] == 'T' && s[i + 2] == ':' && read_time_tag(s, i, v, after)) {
            // Tag values restart after each 1000 centiseconds, so a smaller value than the last
            // means one more wrap. After 995, a tag of 12 is 1000 + 12 = 1012 cs, or 10120 ms.
            const int64_t w = have_tag && v < last ? wraps + 1 : wraps;
            int64_t cs = 0, end = 0;
            // The wrap count is committed only when the time fits in 64 bits; otherwise state is
            // unchanged and the tag's characters are kept as text.
            if (!__builtin_mul_overflow(w, int64_t{1000}, &cs) && !__builtin_add_overflow(cs, v, &cs) &&
                !__builtin_mul_overflow(cs, int64_t{10}, &end)) {
                wraps = w;
                emit(end);
                prev_end = end;
                last = v;
                have_tag = true;
                i = after;
                continue;
            }
        }
        pending += s[i];
        ++i;
    }
    // Text after the last tag ends with the utterance; an answer without any tag has no words.
    if (have_tag) emit(std::max(duration_ms, prev_end));
    std::string cleaned;
    for (const WordEntry & w : words) {
        if (!cleaned.empty()) cleaned += ' ';
        cleaned += w.text;
    }
    if (!words.empty()) {
        SegmentEntry seg;
        seg.text = cleaned;
        seg.t0_ms = words.front().t0_ms;
        seg.t1_ms = words.back().t1_ms;
        seg.word_begin = 0;
        seg.n_words = static_cast<int32_t>(words.size());
        segments.push_back(std::move(seg));
    }
    return cleaned;
}

// Returns false with the outputs untouched when no marker is found; otherwise replaces their
// contents. "Hi [Speaker 1]: a [Speaker 2]: b" gives segments for speakers 0, 1 and 2, two speaker
// entries and the text "Hi a b".
bool split_speaker_turns(const std::string & s, std::vector<SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers, std::string & full_text) {
    struct Turn {
        int32_t speaker = 0;
        std::string text;
    };
    // The first turn, speaker 0, collects text that precedes any marker.
    std::vector<Turn> turns(1);
    bool any = false;
    static const std::string kMarker = "[Speaker ";
    size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, kMarker.size(), kMarker) == 0 && i + kMarker.size() < s.size() && is_digit(s[i + kMarker.size()])) {
            size_t p = i + kMarker.size();
            int64_t v = 0;
            bool ok = true;
            while (p < s.size() && is_digit(s[p])) {
                v = v * 10 + (s[p] - '0');
                // Checked after each digit, so v stays far below the 64-bit limit and the later
                // cast to int32_t keeps its value.
                if (v > std::numeric_limits<int32_t>::max()) {
                    ok = false;
                    break;
                }
                ++p;
            }
            // Speaker 0 is reserved for unattributed text, so "[Speaker 0]" is not a marker.
            if (ok && p < s.size() && s[p] == ']' && v > 0) {
                turns.push_back({static_cast<int32_t>(v), {}});
                any = true;
                i = p + 1;
                if (i < s.size() && s[i] == ':') ++i;
                if (i < s.size() && s[i] == ' ') ++i;
                continue;
            }
        }
        turns.back().text += s[i];
        ++i;
    }
    if (!any) return false;
    segments.clear();
    speakers.clear();
    full_text.clear();
    for (const Turn & t : turns) {
        const std::string text = trim(t.text);
        // Only the unattributed turn is dropped when blank; a numbered speaker with no text still
        // gets a segment.
        if (t.speaker == 0 && text.empty()) continue;
        SegmentEntry seg;
        seg.text = text;
        seg.speaker = t.speaker;
        segments.push_back(std::move(seg));
        if (!full_text.empty() && !text.empty()) full_text += ' ';
        full_text += text;
        // The markers carry no times, so both are stored as 0.
        if (t.speaker > 0) speakers.push_back({0, 0, t.speaker, std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

void finalize_granite_result(const GraniteModel * m, const harkwell_run_params * params, const std::string & text,
                             int64_t duration_ms, harkwell_session & target) {
    finalize(m, params, text, duration_ms, target);
}

void finalize_granite_result(const GraniteModel * m, const harkwell_run_params * params, const std::string & text,
                             int64_t duration_ms, harkwell_session::ResultSet & target) {
    finalize(m, params, text, duration_ms, target);
}

}  // namespace harkwell::granite
