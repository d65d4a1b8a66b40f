// Moss prompt: prefix, the audio span (placeholders with elapsed-seconds markers between them), suffix; and
// the rule that puts the audio rows in place of the placeholders.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "models/moss/moss.h"

namespace harkwell::moss {

// Fills span with exactly T placeholders when the float rounding works out, plus marker digits,
// and pos with the span index of each placeholder. Markers never enter pos, so no audio row lands
// on them. With rate 12.5, E 5 and T 150, per is 62 and secs is 12: 62 placeholders, "5", 62 more,
// "1" "0", then the last 26.
void build_audio_span(const MossHParams & hp, int32_t T, std::vector<int32_t> & span, std::vector<int32_t> & pos) {
    span.clear();
    pos.clear();
    const auto emit = [&](int64_t k) {
        for (int64_t i = 0; i < k; ++i) {
            pos.push_back(static_cast<int32_t>(span.size()));
            span.push_back(hp.audio_token_id);
        }
    };
    if (T <= 0) return;
    const int32_t E = hp.time_marker_every_seconds;
    if (!hp.enable_time_marker || E <= 0) return emit(T);
    // Single precision, truncated toward zero. A rate that is not a positive finite number, or products
    // beyond the int range, give no markers (the conversion would be undefined).
    const float rate = hp.audio_tokens_per_second;
    const float per_f = static_cast<float>(E) * rate;
    const float secs_f = static_cast<float>(T) / rate;
    if (!(rate > 0.0f) || !std::isfinite(per_f) || !std::isfinite(secs_f) || per_f >= 2147483648.0f ||
        secs_f >= 2147483648.0f)
        return emit(T);
    const auto per = static_cast<int64_t>(per_f);
    const auto secs = static_cast<int64_t>(secs_f);
    // With per at 0 every target would be 0, and the markers would pile up in front of the audio.
    if (per < 1) return emit(T);
    int64_t emitted = 0;
    // The counter is 64-bit because secs may lie just below 2^31, where adding E would overflow an
    // int32_t.
    for (int64_t s = E; s <= secs; s += E) {
        // s is a multiple of E, so the division is exact. per has already lost its fraction, so
        // markers drift slightly early: at 12.5 per second the "10" follows 124 placeholders, not
        // 125.
        const int64_t target = per * (s / E);
        if (emitted < target) {
            emit(target - emitted);
            emitted = target;
        }
        char digits[24];
        std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(s));
        for (const char * c = digits; *c != '\0'; ++c) span.push_back(hp.digit_tokens[static_cast<size_t>(*c - '0')]);
    }
    if (T - emitted > 0) emit(T - emitted);
}

void build_prompt_tokens(const MossHParams & hp, int32_t T, std::vector<int32_t> & tokens,
                         std::vector<int32_t> & audio_positions) {
    std::vector<int32_t> span;
    std::vector<int32_t> pos;
    build_audio_span(hp, T, span, pos);
    tokens = hp.prompt_prefix_tokens;
    tokens.insert(tokens.end(), span.begin(), span.end());
    tokens.insert(tokens.end(), hp.prompt_suffix_tokens.begin(), hp.prompt_suffix_tokens.end());
    const auto prefix = static_cast<int32_t>(hp.prompt_prefix_tokens.size());
    audio_positions.clear();
    // Span indices become prompt indices: with a 3-token prefix, span index 0 is prompt index 3.
    for (int32_t p : pos) audio_positions.push_back(p + prefix);
}

void build_injection(int32_t H, int32_t T_prompt, const std::vector<float> & emb,
                     const std::vector<int32_t> & audio_positions, std::vector<float> & dense,
                     std::vector<float> & keep) {
    dense.assign(static_cast<size_t>(T_prompt) * H, 0.0f);
    keep.assign(static_cast<size_t>(T_prompt), 1.0f);
    // Counts whole rows only, and H of 0 gives none, which avoids dividing by zero. Positions
    // beyond the rows keep their token embedding.
    const size_t rows = H > 0 ? emb.size() / static_cast<size_t>(H) : 0;
    for (size_t i = 0; i < audio_positions.size() && i < rows; ++i) {
        const int32_t p = audio_positions[i];
        if (p < 0 || p >= T_prompt) continue;
        std::copy_n(emb.begin() + static_cast<int64_t>(i) * H, H, dense.begin() + static_cast<int64_t>(p) * H);
        keep[static_cast<size_t>(p)] = 0.0f;
    }
}

// The two branches meet at 64, where 2 * 64 + 128 is also 256, so the cap never drops as audio
// grows; 100 gives 328.
int32_t generation_cap(int32_t T_audio) { return T_audio <= 64 ? 256 : 2 * T_audio + 128; }

}  // namespace harkwell::moss
