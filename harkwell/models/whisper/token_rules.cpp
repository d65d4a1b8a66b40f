// Whisper's logit rules, samplers, compression ratio, segment cutting and raw text.
#include "models/whisper/token_rules.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/unicode.h"

namespace harkwell::whisper {

namespace {

// A logit of minus infinity has probability zero after softmax. The helpers below skip non-finite
// values, so a suppressed id adds nothing to a maximum or a sum.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Works on the half-open range [from, to), clamped to the row. Callers may pass bounds outside it,
// and an empty or reversed range does nothing.
void suppress(float * logits, int64_t from, int64_t to, int64_t n) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, n);
    for (int64_t i = from; i < to; ++i) logits[i] = kNegInf;
}

void suppress_list(float * logits, const std::vector<int32_t> * ids, int64_t n) {
    if (ids == nullptr) return;
    for (int32_t id : *ids)
        if (id >= 0 && id < n) logits[id] = kNegInf;
}

// The strict comparison keeps the lowest id on ties. A row that is entirely suppressed yields 0,
// so the result alone does not tell that a token was possible.
int32_t first_max(const float * logits, int64_t n) {
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (logits[i] > logits[best]) best = i;
    return static_cast<int32_t>(best);
}

// Minus infinity means that nothing in the range was finite. Callers test for that before they use
// m as an offset in sum_exp; subtracting the maximum keeps the largest exponent at 0, so exp
// cannot overflow.
float max_finite(const float * x, int64_t from, int64_t to) {
    float m = kNegInf;
    for (int64_t i = from; i < to; ++i)
        if (std::isfinite(x[i]) && x[i] > m) m = x[i];
    return m;
}

// Sum of exp(x - m) over the finite values, in double.
double sum_exp(const float * x, int64_t from, int64_t to, float m) {
    double s = 0.0;
    for (int64_t i = from; i < to; ++i)
        if (std::isfinite(x[i])) s += std::exp(static_cast<double>(x[i] - m));
    return s;
}

// Spaces, tabs and line ends only: form feeds and vertical tabs stay.
std::string trimmed(const std::string & text) { return unicode::trim_ascii(text, " \t\n\r"); }

std::string segment_text(const std::vector<int32_t> & tokens, size_t a, size_t b, const Tokenizer & tok, int32_t tb,
                         int64_t V) {
    if (b <= a) return {};
    std::vector<int> kept;
    // Timestamps and special ids are dropped here, so a slice made only of them gives an empty
    // string, which callers take as no segment.
    for (size_t i = a; i < b && i < tokens.size(); ++i)
        if (is_text_token(tokens[i], tb, V)) kept.push_back(tokens[i]);
    if (kept.empty()) return {};
    return trimmed(tok.decode(kept.data(), static_cast<int>(kept.size())));
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The rules build on each other: pairing and ordering first remove impossible ids, and the
// probability comparison at the end sees only what is left. Running that comparison earlier would
// count timestamps that are already forbidden.
void apply_whisper_timestamp_rules(float * logits, const std::vector<int32_t> & generated, bool want_ts,
                                   int32_t no_timestamps_token_id, int32_t timestamp_begin, int64_t vocab_size,
                                   int32_t eot, int32_t max_initial_index) {
    if (!want_ts) return;
    const int64_t V = vocab_size, tb = timestamp_begin;
    if (no_timestamps_token_id >= 0 && no_timestamps_token_id < V) logits[no_timestamps_token_id] = kNegInf;
    const size_t n = generated.size();
    const auto ts = [&](int32_t id) { return is_timestamp(id, timestamp_begin, V); };
    const bool last_ts = n >= 1 && ts(generated[n - 1]);
    // With fewer than two tokens the missing one counts as a timestamp, so a lone opening
    // timestamp is treated like a finished pair and text must follow.
    const bool penult_ts = n < 2 || ts(generated[n - 2]);
    if (last_ts) {
        // After a pair (or a lone first timestamp) text follows; after one closing timestamp only another
        // timestamp or the end.
        if (penult_ts) suppress(logits, tb, V, V);
        else suppress(logits, 0, std::min<int64_t>(eot, V), V);
    }
    for (size_t i = n; i-- > 0;) {
        if (!ts(generated[i])) continue;
        // Timestamps may not run backwards. With tb = 100 and a last timestamp of 105, an unpaired
        // closing one bans 100 to 104, so 105 can be repeated to open the next segment. Otherwise
        // 105 is banned too, which keeps a segment from ending where it began.
        int64_t limit = last_ts && !penult_ts ? generated[i] : int64_t{generated[i]} + 1;
        suppress(logits, tb, std::min<int64_t>(limit, V), V);
        break;
    }
    // The first token has to be a timestamp, and max_initial_index limits how late it may be: 50
    // permits tb to tb + 50, that is up to 1.00 s at 0.02 s a step. A negative value sets no
    // limit.
    if (n == 0) {
        suppress(logits, 0, tb, V);
        if (max_initial_index >= 0 && tb + max_initial_index + 1 < V) suppress(logits, tb + max_initial_index + 1, V, V);
    }
    // Timestamps win when their total probability beats every single text token.
    const int64_t top = std::min<int64_t>(tb, V);
    // Compares in the log domain: mass is the log of the summed exponentials of the timestamps.
    // The softmax normaliser is common to both sides and can be left out. Ten timestamps of
    // probability 0.05 total 0.5 and beat a best text token of 0.3, although each alone would
    // lose.
    const float m = max_finite(logits, std::max<int64_t>(tb, 0), V);
    float mass = kNegInf;
    if (std::isfinite(m)) {
        const double s = sum_exp(logits, std::max<int64_t>(tb, 0), V, m);
        if (s > 0.0) mass = m + static_cast<float>(std::log(s));
    }
    float text_max = kNegInf;
    for (int64_t i = 0; i < top; ++i) text_max = std::max(text_max, logits[i]);
    if (tb > 0 && mass > text_max) suppress(logits, 0, tb, V);
}

int32_t sample_argmax_and_logprob(const float * logits, int64_t n, float * logprob) {
    const int32_t token = first_max(logits, n);
    const float m = max_finite(logits, 0, n);
    float lp = kNegInf;
    if (std::isfinite(m)) {
        const double s = sum_exp(logits, 0, n, m);
        // Log-softmax of the chosen id: its logit minus the log of the summed exponentials, with m
        // added back after being taken out of the sum. If no value is finite, the result stays
        // minus infinity.
        if (s > 0.0) lp = logits[token] - (m + static_cast<float>(std::log(s)));
    }
    if (logprob != nullptr) *logprob = lp;
    return token;
}

int32_t sample_from_logits(const float * logits, int64_t n, float temperature, std::mt19937 & rng,
                           std::vector<double> * scratch) {
    // Neither the greedy path nor a row without finite values draws from the engine. Each real
    // draw takes exactly two outputs, so a seed reproduces the same tokens only while these early
    // returns stay ahead of the rng calls.
    if (temperature <= 0.0f) return first_max(logits, n);
    const float m = max_finite(logits, 0, n);
    if (!std::isfinite(m)) return 0;
    std::vector<double> local;
    std::vector<double> & w = scratch != nullptr ? *scratch : local;
    if (w.size() < static_cast<size_t>(n)) w.resize(static_cast<size_t>(n));
    // The scratch buffer only grows and still holds the previous call's weights. Without clearing,
    // a suppressed id would keep its old weight, because the loop below skips it.
    std::fill(w.begin(), w.begin() + n, 0.0);
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        if (!std::isfinite(logits[i])) continue;
        const float d = (logits[i] - m) / temperature;
        w[static_cast<size_t>(i)] = std::exp(static_cast<double>(d));
        total += w[static_cast<size_t>(i)];
    }
    if (total <= 0.0) return first_max(logits, n);
    // Two separate statements fix which output is the low word; inside one expression the order of
    // the calls would be unspecified.
    const uint32_t g0 = static_cast<uint32_t>(rng());
    const uint32_t g1 = static_cast<uint32_t>(rng());
    // Scales a 64-bit integer to a fraction of total. With g1 = 2^31, g0 = 0 and total = 2, u is
    // 1.0.
    const double u = total * (static_cast<double>(g0) + static_cast<double>(g1) * 4294967296.0) * 0x1p-64;
    double run = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        run += w[static_cast<size_t>(i)];
        // The strict comparison means an id of zero weight cannot be picked here, since it leaves
        // the running sum unchanged.
        if (run > u) return static_cast<int32_t>(i);
    }
    return static_cast<int32_t>(n - 1);  // the running sum fell short of u by rounding
}

float logprob_of_token_hf(const float * logits, int64_t n, int32_t token, float temperature) {
    if (token < 0 || token >= n) return kNegInf;
    // The temperature multiplies here, whereas sample_from_logits divides by it, so this is not
    // the log of the probability the token was drawn with. For logits 2 and 0 at T = 0.5 the draw
    // uses 4 and 0, this uses 1 and 0, and the first token scores about -0.31.
    const float a = temperature > 0.0f ? temperature : 1.0f;
    float m = kNegInf;
    for (int64_t i = 0; i < n; ++i) {
        const float y = a * logits[i];
        if (std::isfinite(y) && y > m) m = y;
    }
    if (!std::isfinite(m)) return kNegInf;
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const float y = a * logits[i];
        if (std::isfinite(y)) s += std::exp(static_cast<double>(y - m));
    }
    if (s <= 0.0) return kNegInf;
    return a * logits[token] - (m + static_cast<float>(std::log(s)));
}

float compute_compression_ratio_hf(const std::vector<int32_t> & tokens, int64_t vocab_size) {
    if (tokens.empty()) return 0.0f;
    // The width depends on the vocabulary and not on the ids: 50000 entries have a log2 of about
    // 15.6 and take 2 bytes, while 65536 entries take 3. It affects the ratio, so thresholds on
    // the ratio depend on it.
    const size_t b = vocab_size < 2 ? 1 : static_cast<size_t>(std::floor(std::log2(static_cast<double>(vocab_size)) / 8.0)) + 1;
    std::vector<unsigned char> raw(tokens.size() * b, 0);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const auto u = static_cast<uint32_t>(tokens[i]);
        for (size_t k = 0; k < b && k < 4; ++k) raw[i * b + k] = static_cast<unsigned char>((u >> (8 * k)) & 0xFF);
    }
    // compress needs the capacity on entry and replaces it with the real size, so packed is the
    // bound before the call and the compressed length after it.
    uLongf packed = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> out(packed);
    if (compress(out.data(), &packed, raw.data(), static_cast<uLong>(raw.size())) != Z_OK || packed == 0) return 0.0f;
    return static_cast<float>(raw.size()) / static_cast<float>(packed);
}

// Cuts where two timestamps stand side by side, the first closing a segment and the second opening
// the next. Without such a pair the whole window is one slice. Unless a later branch lowers it,
// seek_advance stays at the full window.
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t> & tokens, const Tokenizer & tok,
                                              int64_t offset_ms, int32_t window_frames, bool want_ts,
                                              int32_t timestamp_begin, int64_t vocab_size) {
    WhisperSegmentResult r;
    r.seek_advance = window_frames;
    const int32_t tb = timestamp_begin;
    const int64_t V = vocab_size;
    const size_t n = tokens.size();
    const auto ts = [&](size_t i) { return is_timestamp(tokens[i], tb, V); };
    const auto time_ms = [&](int32_t t) { return offset_ms + static_cast<int64_t>(t - tb) * 20; };

    std::vector<size_t> ends;
    bool single_ending = false;
    if (n >= 2) {
        // Each entry is the index of the second timestamp of a pair, which makes it the exclusive
        // end of one slice and the start of the next.
        for (size_t i = 1; i < n; ++i)
            if (ts(i - 1) && ts(i)) ends.push_back(i);
        single_ending = !ts(n - 2) && ts(n - 1);
    }
    if (ends.empty()) {
        if (n == 0) return r;
        // A timestamp step is 20 ms and spans two frames, so half the frame count is the window's
        // end in steps: 3000 frames give 1500 steps, or 30 s. The last timestamp other than tb
        // replaces this default.
        int64_t end_pos = window_frames / 2;
        for (size_t i = n; i-- > 0;) {
            if (ts(i) && tokens[i] != tb) {
                end_pos = tokens[i] - tb;
                break;
            }
        }
        if (want_ts) {
            SegmentEntry seg;
            seg.text = segment_text(tokens, 0, n, tok, tb, V);
            seg.t0_ms = offset_ms;
            seg.t1_ms = offset_ms + end_pos * 20;
            if (!seg.text.empty()) r.segments.push_back(std::move(seg));
        }
        r.segment_tokens.push_back(tokens);
        return r;
    }
    // A lone final timestamp closes the text after the last pair, so that text becomes a slice of
    // its own. For T0 a T5 T5 b T9 the ends are 3 and 6, and the whole window counts as consumed.
    if (single_ending) ends.push_back(n);
    else ends.back() += 1;  // the closing timestamp stays inside the last slice

    size_t last = 0;
    for (size_t j = 0; j < ends.size(); ++j) {
        const size_t e = ends[j];
        if (last < e && ts(last)) {
            // Finds the closing timestamp of the slice. Normally it is the last token, but the
            // final slice of a window without a lone ending was extended by one, so there it is
            // the last but one.
            const size_t k = (j + 1 != ends.size() || single_ending) ? e - 1 : e - 2;
            if (last <= k && k < n && ts(k)) {
                if (want_ts) {
                    SegmentEntry seg;
                    seg.t0_ms = time_ms(tokens[last]);
                    // Keeps a segment from having a negative duration when its closing timestamp
                    // is earlier than its opening one.
                    seg.t1_ms = std::max(time_ms(tokens[k]), seg.t0_ms);
                    seg.text = segment_text(tokens, last, e, tok, tb, V);
                    if (!seg.text.empty()) r.segments.push_back(std::move(seg));
                }
                r.segment_tokens.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(last),
                                              tokens.begin() + static_cast<std::ptrdiff_t>(std::min(e, n)));
            }
        }
        last = e;
    }
    if (!single_ending) {
        const size_t e = ends.back();
        // The window restarts at the last complete timestamp; what follows it is decoded again.
        if (e > 1 && ts(e - 2)) r.seek_advance = (tokens[e - 2] - tb) * 2;
    }
    return r;
}

// Ids between timestamps are gathered and decoded in one call, since a character's bytes may be
// split across tokens. The final flush emits text that no timestamp follows.
std::string whisper_decode_raw(const Tokenizer & tok, const std::vector<int32_t> & tokens, int32_t timestamp_begin) {
    std::string out;
    std::vector<int> pending;
    const auto flush = [&] {
        if (pending.empty()) return;
        out += tok.decode(pending.data(), static_cast<int>(pending.size()));
        pending.clear();
    };
    for (int32_t t : tokens) {
        if (t >= timestamp_begin) {
            flush();
            char marker[24];
            std::snprintf(marker, sizeof marker, "<|%.2f|>", static_cast<double>(t - timestamp_begin) * 0.02);
            out += marker;
        } else {
            pending.push_back(t);
        }
    }
    flush();
    return out;
}

// The suppression lists go first because the timestamp rules weigh the remaining text ids against
// the timestamps; a banned id left in place could win that comparison. The sampled log-probability
// also refers to the edited row.
Sampled prepare_and_sample(float * row, const TokenRules & rules, const std::vector<int32_t> & generated,
                           bool first_token, float temperature, std::mt19937 & rng, std::vector<double> & scratch,
                           SampleTimes * times) {
    const int64_t V = rules.vocab_size;
    int64_t t = times != nullptr ? now_us() : 0;
    const auto lap = [&](int stage) {
        if (times == nullptr) return;
        const int64_t now = now_us();
        // Adds to the counters instead of setting them, so one SampleTimes can collect a whole
        // run. Moving t forward makes each stage start where the last one ended.
        times->us[stage] += now - t;
        t = now;
    };
    suppress_list(row, rules.suppress, V);
    if (first_token) suppress_list(row, rules.begin_suppress, V);
    lap(0);
    apply_whisper_timestamp_rules(row, generated, rules.want_ts, rules.no_timestamps, rules.timestamp_begin, V,
                                  rules.eot, rules.max_initial_index);
    lap(1);
    Sampled s;
    if (temperature <= 0.0f) {
        // Token and log-probability come from one call here, so a greedy step leaves the fourth
        // counter untouched.
        s.token = sample_argmax_and_logprob(row, V, &s.logprob);
        lap(2);
    } else {
        s.token = sample_from_logits(row, V, temperature, rng, &scratch);
        lap(2);
        s.logprob = logprob_of_token_hf(row, V, s.token, temperature);
        lap(3);
    }
    return s;
}

}  // namespace harkwell::whisper
