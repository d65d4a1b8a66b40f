// Moss transcript: bracketed speaker tags ("[S1]") open turns, bracketed times in seconds ("[2.50]") before
// them give the turn boundaries; the turns become segments and speaker spans under the run's result policy.
#include <cmath>
#include <limits>

#include "core/unicode.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

// Turns decoded text into timed, speaker-labelled segments. finalize_utterance decodes the tokens
// and measures the audio; it and install_transcript both hand the text to fill_result, which
// parses it, thins the result by policy and reports the timestamp kind. The parser walks the text
// once, collecting turns with -1 for times not yet known, and fills these in afterwards from
// neighbouring turns and the audio length. If no turn is found, the parser leaves its outputs
// alone and the text becomes one plain segment.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A speaker tag "[S<id>]" with 1 <= id <= INT32_MAX at q: its id and the position after "]".
bool try_speaker(const std::string & text, size_t q, int32_t & id, size_t & after) {
    const size_t n = text.size();
    if (q + 2 >= n || text[q] != '[' || text[q + 1] != 'S' || !is_digit(text[q + 2])) return false;
    int64_t v = 0;
    size_t i = q + 2;
    for (; i < n && is_digit(text[i]); ++i) {
        v = v * 10 + (text[i] - '0');
        // The range test runs after each digit, so v stays far below the int64_t limit. A digit in
        // the last position means no "]" can follow; refusing it here keeps text[i] in bounds
        // after the loop.
        if (v > std::numeric_limits<int32_t>::max() || i == n - 1) return false;
    }
    if (v < 1 || text[i] != ']') return false;
    id = static_cast<int32_t>(v);
    after = i + 1;
    return true;
}

struct Turn {
    // -1 marks a time the text did not give. try_time yields no negative value, so the mark can't
    // collide with a parsed time.
    int64_t start_ms = -1;
    int64_t end_ms = -1;
    int32_t speaker = 0;
    std::string text;
};

}  // namespace

bool try_time(const std::string & text, size_t p, int64_t & ms, size_t & after) {
    const size_t n = text.size();
    if (p >= n || text[p] != '[' || p + 1 >= n || !is_digit(text[p + 1])) return false;
    int64_t s = 0;
    size_t i = p + 1;
    for (; i < n && is_digit(text[i]); ++i) {
        // Tested before the multiplication: the largest s let through gives at most
        // 9223372036854775799, which still fits.
        if (s > 922337203685477579LL || i == n - 1) return false;
        s = s * 10 + (text[i] - '0');
    }
    int64_t f = 0;
    int taken = 0;
    bool round = false;
    if (text[i] == '.') {
        if (i + 1 >= n || !is_digit(text[i + 1])) return false;
        for (++i; i < n && is_digit(text[i]); ++i) {
            // Three digits make the milliseconds and the fourth only decides the rounding; later
            // digits are read over. "[1.9996]" gives f = 999 and round, so 1000 + 999 + 1 = 2000
            // ms.
            if (taken < 3) {
                f = f * 10 + (text[i] - '0');
                ++taken;
            } else if (taken == 3) {
                round = text[i] >= '5';
                ++taken;
            }
        }
        if (i == n) return false;
    }
    if (i >= n || text[i] != ']') return false;
    for (int k = taken < 3 ? taken : 3; k < 3; ++k) f *= 10;
    // The limit is one below the int64_t maximum, which leaves room for the rounding step added
    // next.
    if ((9223372036854775806LL - f) / 1000 < s) return false;
    ms = s * 1000 + f + (round ? 1 : 0);
    after = i + 1;
    return true;
}

// Spaces, tabs and line ends only: form feeds and vertical tabs stay.
std::string trimmed(const std::string & text) { return unicode::trim_ascii(text, " \t\n\r"); }

bool parse_diarized_transcript(const std::string & text, int64_t duration_ms, std::vector<SegmentEntry> & segments,
                               std::vector<SpeakerSegmentEntry> & speakers, std::string & full) {
    std::vector<Turn> turns;
    Turn cur;
    bool in_turn = false;
    std::string preamble;
    const auto close = [&](int64_t e) {
        cur.end_ms = e;
        turns.push_back(std::move(cur));
        cur = Turn{};
        in_turn = false;
    };
    const auto open = [&](int64_t start, int32_t id) {
        cur.start_ms = start;
        cur.speaker = id;
        in_turn = true;
    };
    // Once a turn is open, one stays open until the text ends, so preamble collects only what
    // stands before the first turn.
    const auto target = [&]() -> std::string & { return in_turn ? cur.text : preamble; };

    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (text[i] != '[') {
            target() += text[i++];
            continue;
        }
        int64_t t1 = 0, t2 = 0;
        size_t a = 0, b = 0, after = 0;
        int32_t id = 0;
        if (!try_time(text, i, t1, a)) {
            if (try_speaker(text, i, id, after)) {
                if (in_turn) close(-1);
                open(-1, id);
                i = after;
            } else {
                target() += '[';
                ++i;
            }
            continue;
        }
        if (try_speaker(text, a, id, after)) {
            // One time serves as both boundaries: in "[0.00][S1]hi[2.50][S2]yo" speaker 1 ends and
            // speaker 2 starts at 2500 ms.
            if (in_turn) close(t1);
            open(t1, id);
            i = after;
            continue;
        }
        // Two times before a tag leave a gap: "[2.50][3.00][S2]" ends the open turn at 2500 ms and
        // starts the next at 3000 ms.
        if (try_time(text, a, t2, b) && try_speaker(text, b, id, after)) {
            if (in_turn) {
                close(t1);
                open(t2, id);
                i = after;
            } else {
                preamble.append(text, i, a - i);  // the second time opens the turn
                i = a;
            }
            continue;
        }
        // A time without a speaker tag closes the turn only at the very end of the text; elsewhere
        // it is kept as ordinary text.
        if (in_turn && a == n) {
            close(t1);
        } else {
            target().append(text, i, a - i);
        }
        i = a;
    }
    if (in_turn) close(-1);
    // Returns before the outputs are cleared, so the caller's vectors and string are unchanged on
    // false.
    if (turns.empty()) return false;

    if (turns[0].start_ms < 0) turns[0].start_ms = 0;
    for (size_t k = 1; k < turns.size(); ++k) {
        Turn & t = turns[k];
        const Turn & prev = turns[k - 1];
        if (t.start_ms == -1) t.start_ms = prev.end_ms != -1 ? prev.end_ms : prev.start_ms;
        if (t.start_ms < 0) t.start_ms = 0;
    }
    // Needs the finished starts, since an unknown end takes the start of the next turn. With a
    // duration of 5000, "[S1]a[S2]b" gives 0 to 0 for speaker 1 and 0 to 5000 for speaker 2.
    for (size_t k = turns.size(); k-- > 0;) {
        Turn & t = turns[k];
        if (t.end_ms == -1) t.end_ms = k + 1 == turns.size() ? duration_ms : turns[k + 1].start_ms;
        if (t.end_ms < t.start_ms) t.end_ms = t.start_ms;
    }

    segments.clear();
    speakers.clear();
    full.clear();
    if (std::string p = trimmed(preamble); !p.empty()) {
        SegmentEntry seg;
        seg.text = p;
        seg.t1_ms = turns[0].start_ms;
        segments.push_back(std::move(seg));
        full = std::move(p);
    }
    for (const Turn & t : turns) {
        std::string body = trimmed(t.text);
        if (!body.empty()) {
            if (!full.empty()) full += ' ';
            full += body;
        }
        SegmentEntry seg;
        seg.text = std::move(body);
        seg.t0_ms = t.start_ms;
        seg.t1_ms = t.end_ms;
        seg.speaker = t.speaker;
        segments.push_back(std::move(seg));
        speakers.push_back({t.start_ms, t.end_ms, t.speaker, std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

void apply_result_policy(const harkwell_run_params * params, std::vector<SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers) {
    // The model's default (0) drops speakers like OFF: spans are kept only when asked for.
    if (params == nullptr || params->diarize != HARKWELL_SWITCH_ON) {
        speakers.clear();
        for (SegmentEntry & s : segments) s.speaker = 0;
    }
    if (params == nullptr || params->timestamps == HARKWELL_TIMESTAMPS_NONE) {
        for (SegmentEntry & s : segments) s.t0_ms = s.t1_ms = 0;
        for (SpeakerSegmentEntry & s : speakers) s.t0_ms = s.t1_ms = 0;
    }
}

int32_t returned_timestamp_kind(const harkwell_run_params * params) {
    return params != nullptr && params->timestamps != HARKWELL_TIMESTAMPS_NONE ? HARKWELL_TIMESTAMPS_SEGMENT
                                                                                : HARKWELL_TIMESTAMPS_NONE;
}

namespace {

// The result fields of a session or of a batch's ResultSet, filled the same way.
template <typename Result>
void fill_result(Result & r, const harkwell_run_params * params, const std::string & text, int64_t duration_ms) {
    r.raw_text = text;
    if (parse_diarized_transcript(text, duration_ms, r.segments, r.speaker_segments, r.full_text)) {
        apply_result_policy(params, r.segments, r.speaker_segments);
        r.returned_timestamps = returned_timestamp_kind(params);
        return;
    }
    // No turn: the text as written, one segment over the whole audio, times kept.
    r.full_text = text;
    r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = duration_ms;
    // Appends without clearing, so r.segments must be empty by now: finalize_utterance starts from
    // a fresh ResultSet, while install_transcript leaves this to its caller.
    r.segments.push_back(std::move(seg));
}

}  // namespace

void install_transcript(harkwell_session & s, const harkwell_run_params * params, const std::string & text,
                        int64_t duration_ms) {
    fill_result(s, params, text, duration_ms);
}

void finalize_utterance(harkwell_session::ResultSet & out, const MossModel & m, const harkwell_run_params * params,
                        std::vector<int32_t> tokens, int32_t n_samples) {
    out = harkwell_session::ResultSet{};
    if (!tokens.empty() && tokens.back() == m.hp.eos_id) tokens.pop_back();
    const std::string text = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    // Widened before multiplying, since 2147484 samples times 1000 already exceed int32_t. The
    // division drops any part of a millisecond.
    const int64_t duration_ms = static_cast<int64_t>(n_samples) * 1000 / m.hp.sample_rate;
    fill_result(out, params, text, duration_ms);
    out.has_result = true;
    out.status = HARKWELL_OK;
}

}  // namespace harkwell::moss
