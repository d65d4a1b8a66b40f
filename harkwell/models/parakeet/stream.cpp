// Parakeet streaming. Cache-aware (chunked_limited models): the log-mel of the retained audio is cut into
// chunks of R + 1 encoder frames, each encoded once with the per-layer caches of stream_cache.cpp. Buffered
// (chunked_limited_with_rc): every window of raw audio (up to L frames of left context, a chunk of C, R of right
// context) is encoded again with chunked attention and only the chunk's frames are decoded. Both carry the
// RNN-T state from chunk to chunk.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/stream.h"
#include "models/parakeet/parakeet.h"

namespace harkwell::parakeet {

namespace {

constexpr uint32_t kPkbs = 0x53424B50;  // "PKBS"
constexpr uint32_t kPkst = 0x54534B50;  // "PKST"

// The explicit pads make this exactly 24 bytes (8 + 4 + 4 + 4 + 4), the size cache_aware_geometry
// hands to harkwell_ext_check before it copies sizeof e bytes. Adding a field means changing that
// literal too, or the copy would read past what was checked.
struct CacheAwareExt {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t pad0;
    int32_t att_context_right;
    uint32_t pad1;
};

struct BufferedExt {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t pad0;
    int32_t left_ms;
    int32_t chunk_ms;
    int32_t right_ms;
    uint32_t pad1;
};

ParakeetSession * session_of(harkwell_session * s) { return dynamic_cast<ParakeetSession *>(s); }

const ParakeetModel * model_of(const harkwell_session * s) {
    return s != nullptr ? dynamic_cast<const ParakeetModel *>(s->model) : nullptr;
}

bool usable(const ParakeetModel * m) { return m != nullptr && !m->weights.plan.backends.empty(); }

// An empty menu gives 0 instead of dereferencing end(). buffered_geometry still rejects such a
// model, because no value is found in an empty list.
int32_t largest(const std::vector<int32_t> & v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::string menu(const char * tag, const std::vector<int32_t> & v) {
    std::string out = tag;
    for (int32_t x : v) out += std::to_string(x) + ",";
    return out;
}

// Fills L, C and R in encoder frames: each starts at the largest entry of its menu, an extension
// may replace it with a length in milliseconds, and the outcome must be in that menu. The outputs
// may already have been written when an error is returned.
harkwell_status buffered_geometry(const ParakeetModel & m, const harkwell_stream_params * stream, int & L, int & C,
                                  int & R) {
    const ParakeetHParams & hp = m.hp;
    const int sr = hp.sample_rate < 2 ? 1 : hp.sample_rate;
    // Milliseconds per encoder frame, rounded down: subsampling 8 and hop 160 at 16000 Hz give 8 *
    // 160 * 1000 / 16000 = 80. W raises a result below 1 to 1, so the modulo and the division
    // below cannot divide by zero.
    const int F = hp.subsampling_factor * hp.hop_length * 1000 / sr;
    const int W = F < 2 ? 1 : F;
    L = largest(hp.att_chunk_left_choices);
    C = largest(hp.att_chunk_chunk_choices);
    R = largest(hp.att_chunk_right_choices);
    const void * ext = nullptr;
    if (harkwell_status s = stream_params_ext(stream, &ext); s != HARKWELL_OK) return s;
    if (ext != nullptr) {
        if (harkwell_status s = harkwell_ext_check(ext, kPkbs, 32); s != HARKWELL_OK) return s;
        BufferedExt e;
        std::memcpy(&e, ext, sizeof e);
        const int32_t ms[3] = {e.left_ms, e.chunk_ms, e.right_ms};
        int * out[3] = {&L, &C, &R};
        for (int i = 0; i < 3; ++i) {
            // With W = 80, 2000 ms becomes 25 frames, 0 stays 0, -1 leaves the default in place,
            // and 2010 is refused because of its remainder of 10.
            if (ms[i] == -1) continue;
            if (ms[i] < 0 || ms[i] % W != 0) {
                log_msg(HARKWELL_LOG_ERROR,
                        "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                        "select the model default; otherwise the value must be 0 or a positive exact multiple of the "
                        "%d ms encoder frame.",
                        e.left_ms, e.chunk_ms, e.right_ms, W);
                return HARKWELL_ERR_INVALID_ARGUMENT;
            }
            *out[i] = ms[i] / W;
        }
    }
    const auto in = [](const std::vector<int32_t> & v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
    if (!in(hp.att_chunk_left_choices, L) || !in(hp.att_chunk_chunk_choices, C) || !in(hp.att_chunk_right_choices, R)) {
        const std::string allowed = menu("L=", hp.att_chunk_left_choices) + menu(" C=", hp.att_chunk_chunk_choices) +
                                    menu(" R=", hp.att_chunk_right_choices);
        log_msg(HARKWELL_LOG_ERROR,
                "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s", L,
                C, R, allowed.c_str());
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    // A menu may contain 0, which is fine for the contexts but not for the chunk: stream_feed
    // would then need 0 samples after the first window and its loop would not end.
    return C < 1 ? HARKWELL_ERR_INVALID_ARGUMENT : HARKWELL_OK;
}

// Picks the attention context in encoder frames. Without an extension, or with -1, the model's own
// pair stands; otherwise the requested right context selects a menu pair and brings that pair's
// left context with it.
harkwell_status cache_aware_geometry(const ParakeetModel & m, const harkwell_stream_params * stream, int & left,
                                     int & right) {
    const ParakeetHParams & hp = m.hp;
    left = hp.att_context_left;
    right = hp.att_context_right;
    const void * ext = nullptr;
    if (harkwell_status s = stream_params_ext(stream, &ext); s != HARKWELL_OK) return s;
    if (ext == nullptr) return HARKWELL_OK;
    if (harkwell_status s = harkwell_ext_check(ext, kPkst, 24); s != HARKWELL_OK) return s;
    CacheAwareExt e;
    std::memcpy(&e, ext, sizeof e);
    if (e.att_context_right < -1) {
        log_msg(HARKWELL_LOG_ERROR,
                "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from "
                "the model's training menu",
                e.att_context_right);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    if (e.att_context_right == -1) return HARKWELL_OK;
    // The first pair with the wanted right context wins. With choices (70, 0) and (56, 3), a
    // request for 3 sets left = 56 and right = 3, and a request for 4 falls through to the error.
    for (const auto & [l, r] : hp.att_context_size_choices) {
        if (r == e.att_context_right) {
            left = l;
            right = r;
            return HARKWELL_OK;
        }
    }
    std::string avail;
    for (const auto & choice : hp.att_context_size_choices) avail += std::to_string(choice.second) + " ";
    log_msg(HARKWELL_LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
            e.att_context_right, avail.c_str());
    return HARKWELL_ERR_INVALID_ARGUMENT;
}

// Tokens only, times clamped to the audio received.
void rebuild_result(ParakeetSession & s, const ParakeetModel & m) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    if (s.raw_tokens.empty()) {
        s.has_result = false;
        s.returned_timestamps = 0;
        return;
    }
    const ParakeetHParams & hp = m.hp;
    // Subsampling 8 and hop 160 at 16000 Hz make 80.0 ms, so a token at frame 12 with duration 1
    // spans 960 to 1040 ms.
    const double ms_per_frame = hp.subsampling_factor * 1000.0 * hp.hop_length / hp.sample_rate;
    const bool strip = !s.stream_run_params.keep_special_tokens;
    const int64_t audio_ms = s.stream_audio_us / 1000;
    std::vector<int> kept, raw;
    for (const TdtToken & r : s.raw_tokens) {
        raw.push_back(r.token);
        if (strip && is_strippable_special(m.tok, r.token)) continue;
        TokenEntry e;
        e.id = r.token;
        e.text = m.tok.decode(&r.token, 1);
        e.confidence = r.confidence;
        e.t0_ms = std::llround(r.frame * ms_per_frame);
        e.t1_ms = std::llround((static_cast<double>(r.frame) + r.duration) * ms_per_frame);
        // The last buffered window ends in silence, so its frames can lie beyond the real audio.
        // The end is clamped first and the start then to the end, which keeps t0 <= t1: with 1000
        // ms of audio, 960-1040 becomes 960-1000 and 1040-1120 becomes 1000-1000.
        if (s.buffered) {
            e.t1_ms = std::min(e.t1_ms, audio_ms);
            e.t0_ms = std::min(e.t0_ms, e.t1_ms);
        }
        s.tokens.push_back(std::move(e));
        kept.push_back(r.token);
    }
    s.full_text = m.tok.decode(kept.data(), static_cast<int>(kept.size()));
    normalize_transcript_whitespace(s.full_text);
    s.raw_text = m.tok.decode(raw.data(), static_cast<int>(raw.size()));
    s.has_result = true;
    s.returned_timestamps = 4;
}

// Builds, encodes and decodes one buffered window. advance is the number of samples that newly
// enter it, pad the silence appended on the final call. The old right context becomes the start of
// the chunk, and the old left context and chunk become the candidates for left context.
harkwell_status emit_window(ParakeetSession & s, const ParakeetModel & m, int64_t advance, bool final, int64_t pad) {
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    if (!m.mel) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const int64_t spf = int64_t{m.hp.hop_length} * m.hp.subsampling_factor;
    if (spf < 1) return HARKWELL_ERR_INVALID_ARGUMENT;
    // The first call passes C + R samples; later ones pass C, to which the R samples held from
    // before are added, so x = C + R and rest = R either way. The final call takes whatever is
    // there as its chunk and keeps no right context.
    const int64_t x = s.window_right + advance;
    const int64_t chunk = final ? x : s.window_chunk_samples;
    const int64_t rest = final ? 0 : x - s.window_chunk_samples;
    s.window_right = rest;
    // Reads the old left and chunk, so it has to come before both are overwritten. Left context is
    // then trimmed at its oldest end to fit the room: with L, C, R = 4, 2, 1 frames, successive
    // windows have 0, 2, 4 and 4 frames of it.
    const int64_t before = s.window_left + s.window_chunk;
    const int64_t room = s.window_left_samples + s.window_chunk_samples + s.window_right_samples;
    s.window_left = before - std::max<int64_t>(0, before + chunk + rest - room);
    s.window_chunk = chunk + pad;
    const int64_t total = s.window_chunk + s.window_right + s.window_left;
    // The window ends at window_end + advance + pad; samples outside the audio are silence.
    const int64_t end = s.window_end + advance + pad, begin = end - total;
    std::vector<float> win(static_cast<size_t>(std::max<int64_t>(total, 0)), 0.0f);
    for (int64_t i = 0; i < total; ++i) {
        const int64_t at = begin + i;
        if (at >= 0 && at < static_cast<int64_t>(s.pcm.size())) win[static_cast<size_t>(i)] = s.pcm[static_cast<size_t>(at)];
    }
    int T = 0;
    if (harkwell_status st = encode_buffered_window(s, m, win.data(), static_cast<int32_t>(total), s.window_left_frames,
                                                    s.window_chunk_frames, s.window_right_frames,
                                                    static_cast<int>(total / spf), T);
        st != HARKWELL_OK)
        return st;
    // The encoder output starts with the left context, whose frames earlier windows have covered,
    // so that many are skipped. A normal window stops after the chunk and leaves the right context
    // to the next one; the final window decodes everything that remains.
    const int64_t skip = s.window_left / spf, avail = T - skip;
    if (skip <= T && avail != 0) {
        const int64_t n = final ? avail : std::min(s.window_chunk / spf, avail);
        if (n > 0) {
            const int64_t t0 = ggml_time_us();
            if (harkwell_status st = decode_rnnt_greedy_streaming(
                    m.host_decoder, s.enc_out_host.data() + skip * m.hp.d_model, static_cast<int>(n), m.hp.d_model,
                    s.decoder.lstm, s.decoder.last_token, static_cast<int32_t>(s.decoder.frame_offset), s.raw_tokens);
                st != HARKWELL_OK)
                return st;
            s.decode_us += ggml_time_us() - t0;
            // The decoder is handed the count of frames decoded so far, so this must grow by
            // exactly n for token times to run on from window to window.
            s.decoder.frame_offset += n;
        }
    }
    // Padding is left out: window_end counts real samples, and stream_feed compares it with the
    // size of pcm.
    s.window_end += advance;
    ++s.window_index;
    s.first_window_done = true;
    return HARKWELL_OK;
}

// before is the token count ahead of the step; if it has not changed, the result and the revision
// are left alone. Tokens count as stable once published, while words and segments stay at 0
// because rebuild_result fills neither.
void published(ParakeetSession & s, const ParakeetModel & m, size_t before) {
    if (s.raw_tokens.size() == before) return;
    rebuild_result(s, m);
    s.stream_stable_tokens = static_cast<int64_t>(s.tokens.size());
    s.stream_stable_words = s.stream_stable_segments = 0;
    ++s.stream_revision;
}

}  // namespace

harkwell_status stream_validate(harkwell_session * session, const harkwell_run_params *,
                                const harkwell_stream_params * stream) {
    const ParakeetModel * m = model_of(session);
    if (!usable(m)) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (m->hp.att_context_style == kChunkedLimited) {
        int left = 0, right = 0;
        return cache_aware_geometry(*m, stream, left, right);
    }
    if (m->hp.att_context_style != kChunkedLimitedWithRc) return HARKWELL_ERR_NOT_IMPLEMENTED;
    int L = 0, C = 0, R = 0;
    return buffered_geometry(*m, stream, L, C, R);
}

namespace {

void keep_run_params(ParakeetSession & s, const harkwell_run_params * params) {
    if (params != nullptr) s.stream_run_params = *params;
    else harkwell_run_params_init(&s.stream_run_params);
    // The caller's string need not outlive the call.
    s.stream_language = s.stream_run_params.language != nullptr ? s.stream_run_params.language : "";
    // Until this line the copied struct still points at the caller's text. A null language stays
    // null instead of becoming an empty string, because emit_streaming_chunk passes the pointer to
    // resolve_prompt_id and words its error by it.
    if (s.stream_run_params.language != nullptr) s.stream_run_params.language = s.stream_language.c_str();
}

harkwell_status begin_cache_aware(ParakeetSession & s, const ParakeetModel & m, const harkwell_run_params * params,
                                  const harkwell_stream_params * stream) {
    s.buffered = false;
    int left = 0, right = 0;
    if (harkwell_status st = cache_aware_geometry(m, stream, left, right); st != HARKWELL_OK) return st;
    s.pcm.clear();
    s.raw_tokens.clear();
    keep_run_params(s, params);
    if (s.stream_run_params.diarize == 2 && m.diarizer) {
        log_msg(HARKWELL_LOG_WARN, "parakeet: diarize=ON is not yet supported on the streaming API; the stream is "
                                   "decoded single-speaker (use harkwell_run for multitalker)");
    }
    if (harkwell_status st = init_streaming_caches(s, m); st != HARKWELL_OK) return st;
    ParakeetStreamingCaches & c = s.caches;
    // init_streaming_caches returns at once when the caches exist, so a second stream in the same
    // session depends on this clear, and on the resets after it, to lose the state of the first.
    clear_streaming_caches(c);
    c.channel_len = 0;
    c.mel_consumed = 0;
    c.pcm_start = 0;
    reset_streaming_decoder_state(s, m);
    const int32_t sf = m.hp.subsampling_factor;
    // Model values that are not positive select fallbacks: with a factor of 8, pre = 9, drop = (9
    // - 1) / 8 + 1 = 2 and first = 8.
    const int32_t pre = m.hp.pre_encode_cache_size > 0 ? m.hp.pre_encode_cache_size : sf + 1;
    const int32_t drop = m.hp.drop_extra_pre_encoded > 0 ? m.hp.drop_extra_pre_encoded : (pre - 1) / std::max(sf, 1) + 1;
    const int32_t first = m.hp.sampling_frames_first > 0 ? m.hp.sampling_frames_first : sf;
    c.att_right = right;
    c.att_left = left;
    // Slot 0 describes the first chunk, slot 1 the later ones; chunk_shift counts new mel frames,
    // chunk_mel_frames the width given to the encoder. With the fallbacks for a factor of 8 and
    // right = 3, both shifts are 32 and the widths are 32 and 41, the 9 extra frames being mel
    // repeated from before.
    c.chunk_shift[0] = first + sf * right;
    c.chunk_shift[1] = (right + 1) * sf;
    c.chunk_mel_frames[0] = first + sf * right;
    c.chunk_mel_frames[1] = (right + 1) * sf + pre;
    c.chunk_drop[0] = 0;
    c.chunk_drop[1] = drop;
    c.first_chunk = true;
    c.chunk_index = 0;
    return HARKWELL_OK;
}

// n_new frames from absolute frame mel_consumed, behind the chunk's pre-encode frames; frames before the
// stream or outside the computed features are zero.
std::vector<float> cache_aware_chunk(const ParakeetSession & s, int n_mels, int n_frames, int64_t H, int pre,
                                     int n_new) {
    const int cols = pre + n_new;
    std::vector<float> chunk(static_cast<size_t>(n_mels) * cols, 0.0f);
    const int64_t from = s.caches.mel_consumed - pre;
    for (int j = 0; j < cols; ++j) {
        // Column 0 of features is absolute frame H, since the audio before it has been erased.
        // With mel_consumed = 64, pre = 9 and H = 53, the chunk starts at absolute frame 55, which
        // is local column 2.
        const int64_t local = from + j - H;
        if (from + j < 0 || local < 0 || local >= n_frames) continue;
        for (int r = 0; r < n_mels; ++r)
            chunk[static_cast<size_t>(r) * cols + j] = s.features[static_cast<size_t>(r) * n_frames + local];
    }
    return chunk;
}

// emit_streaming_chunk adds its decoding time to decode_us, so that share is taken out of the
// elapsed time: 50 ms in total with 8 ms of decoding counts as 42 ms of encoding.
harkwell_status emit_timed(ParakeetSession & s, const ParakeetModel & m, const std::vector<float> & chunk, int cols,
                           int drop, int advance) {
    const int64_t t0 = ggml_time_us(), dec0 = s.decode_us;
    const harkwell_status st = emit_streaming_chunk(s, m, chunk.data(), cols, drop, advance, nullptr, nullptr, 0);
    s.encode_us += ggml_time_us() - t0 - (s.decode_us - dec0);
    return st;
}

// Recomputes the features of all retained audio on each call; the trimming at the end of
// feed_cache_aware is what bounds this cost. m.mel must exist, which stream_feed and
// stream_finalize check.
harkwell_status compute_features(ParakeetSession & s, const ParakeetModel & m, int & n_mels, int & n_frames) {
    const int64_t t0 = ggml_time_us();
    const int st = m.mel->compute(s.pcm.data(), static_cast<int>(s.pcm.size()), s.features, n_mels, n_frames, s.n_threads);
    s.frontend_us += ggml_time_us() - t0;
    return static_cast<harkwell_status>(st);
}

harkwell_status feed_cache_aware(ParakeetSession & s, const ParakeetModel & m, size_t before, bool & produced) {
    produced = false;
    int n_mels = 0, n_frames = 0;
    if (harkwell_status st = compute_features(s, m, n_mels, n_frames); st != HARKWELL_OK)
        return st == HARKWELL_ERR_INVALID_ARGUMENT ? HARKWELL_OK : st;  // too little audio yet
    ParakeetStreamingCaches & c = s.caches;
    const int64_t hop = m.hp.hop_length;
    const int64_t H = c.pcm_start / hop;
    // n_fft / 2 samples rounded up to whole hops: with n_fft = 512 and hop = 160 this is 415 / 160
    // = 2. Frames that close to the end are held back, because their windows reach beyond the
    // audio so far and more audio would change them.
    const int64_t lookahead = (hop + m.hp.n_fft / 2 - 1) / hop;
    while (true) {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        const int i = c.first_chunk ? 0 : 1;
        // With a shift of 32 and a lookahead of 2, a chunk needs 34 unconsumed frames.
        // emit_streaming_chunk raises mel_consumed by the shift, which is what brings the loop to
        // its end.
        if (H + n_frames - c.mel_consumed < c.chunk_shift[i] + lookahead) break;
        const int pre = c.chunk_mel_frames[i] - c.chunk_shift[i];
        const std::vector<float> chunk = cache_aware_chunk(s, n_mels, n_frames, H, pre, c.chunk_shift[i]);
        c.first_chunk = false;
        if (harkwell_status st = emit_timed(s, m, chunk, c.chunk_mel_frames[i], c.chunk_drop[i], c.chunk_shift[i]);
            st != HARKWELL_OK)
            return st;
    }
    produced = s.raw_tokens.size() != before;
    published(s, m, before);
    // Keep only what the next chunk's pre-encode frames and their STFT windows still need.
    const int64_t keep_from = hop * (c.mel_consumed - (c.chunk_mel_frames[1] - c.chunk_shift[1])) - m.hp.n_fft / 2;
    if (keep_from > c.pcm_start) {
        // Rounding down to whole hops keeps later frames on the same grid and pcm_start / hop
        // exact. For hop 160, n_fft 512, 64 frames consumed and 9 pre-encode frames, keep_from =
        // 160 * 55 - 256 = 8544, so 53 hops or 8480 samples go. Before the first chunk keep_from
        // is negative and nothing is dropped.
        const int64_t drop = (keep_from - c.pcm_start) / hop * hop;
        if (drop > 0 && drop <= static_cast<int64_t>(s.pcm.size())) {
            s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<std::ptrdiff_t>(drop));
            c.pcm_start += drop;
        }
    }
    s.stream_committed_us = c.mel_consumed * hop * 1000000 / m.hp.sample_rate;
    return HARKWELL_OK;
}

// Sends everything not yet consumed as one last chunk, including the frames the lookahead held
// back, since no later audio can change them. With H = 53, 64 frames consumed and 30 computed, 19
// remain.
harkwell_status finalize_cache_aware(ParakeetSession & s, const ParakeetModel & m) {
    if (s.pcm.empty()) return HARKWELL_OK;
    int n_mels = 0, n_frames = 0;
    if (harkwell_status st = compute_features(s, m, n_mels, n_frames); st != HARKWELL_OK)
        return st == HARKWELL_ERR_INVALID_ARGUMENT ? HARKWELL_OK : st;
    ParakeetStreamingCaches & c = s.caches;
    const int64_t H = c.pcm_start / m.hp.hop_length;
    const int64_t remaining = H - c.mel_consumed + n_frames;
    if (remaining <= 0) return HARKWELL_OK;
    const int i = c.first_chunk ? 0 : 1;
    const int pre = c.chunk_mel_frames[i] - c.chunk_shift[i];
    const std::vector<float> chunk = cache_aware_chunk(s, n_mels, n_frames, H, pre, static_cast<int>(remaining));
    c.first_chunk = false;
    return emit_timed(s, m, chunk, pre + static_cast<int>(remaining), c.chunk_drop[i], static_cast<int>(remaining));
}

}  // namespace

harkwell_status stream_begin(harkwell_session * session, const harkwell_run_params * params,
                             const harkwell_stream_params * stream) {
    ParakeetSession * s = session_of(session);
    const ParakeetModel * m = model_of(session);
    if (s == nullptr || !usable(m)) return HARKWELL_ERR_INVALID_ARGUMENT;
    debug::init();
    const int32_t style = m->hp.att_context_style;
    if (style != kChunkedLimitedWithRc && style != kChunkedLimited) return HARKWELL_ERR_NOT_IMPLEMENTED;
    s->total_samples = 0;
    if (style == kChunkedLimited) return begin_cache_aware(*s, *m, params, stream);
    int L = 0, C = 0, R = 0;
    if (harkwell_status st = buffered_geometry(*m, stream, L, C, R); st != HARKWELL_OK) return st;
    const int64_t spf = int64_t{m->hp.hop_length} * m->hp.subsampling_factor;
    s->window_left_frames = L;
    s->window_chunk_frames = C;
    s->window_right_frames = R;
    s->window_left_samples = L * spf;
    s->window_chunk_samples = C * spf;
    s->window_right_samples = R * spf;
    s->window_index = 0;
    s->window_end = s->window_left = s->window_chunk = s->window_right = 0;
    s->first_window_done = false;
    s->buffered = true;
    s->pcm.clear();
    s->raw_tokens.clear();
    keep_run_params(*s, params);
    reset_streaming_decoder_state(*s, *m);
    return HARKWELL_OK;
}

harkwell_status stream_feed(harkwell_session * session, const float * samples, int32_t n, harkwell_stream_update * update) {
    ParakeetSession * s = session_of(session);
    // A negative count or missing samples change nothing.
    if (s == nullptr || n < 0 || (samples == nullptr && n > 0)) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (s->abort_now()) return HARKWELL_ERR_ABORTED;
    s->pcm.insert(s->pcm.end(), samples, samples + n);
    s->total_samples += n;
    s->stream_audio_us = s->total_samples * 1000000 / 16000;
    const ParakeetModel * m = model_of(session);
    if (!usable(m) || !m->mel) return HARKWELL_ERR_INVALID_ARGUMENT;
    const size_t before = s->raw_tokens.size();
    bool ran = false;
    if (s->buffered) {
        while (true) {
            // The first window waits for its right context as well; later ones already hold it and
            // need just a new chunk. With C = R = 25 frames of 1280 samples, the first needs 64000
            // samples and the following ones 32000.
            const int64_t need = s->window_chunk_samples + (s->first_window_done ? 0 : s->window_right_samples);
            if (static_cast<int64_t>(s->pcm.size()) < s->window_end + need) break;
            if (harkwell_status st = emit_window(*s, *m, need, false, 0); st != HARKWELL_OK) return st;
            ran = true;
        }
        published(*s, *m, before);
        // Right context has been encoded but not decoded, so the committed point is where the
        // chunk ended.
        if (ran) s->stream_committed_us = (s->window_end - s->window_right) * 1000000 / 16000;
    } else if (harkwell_status st = feed_cache_aware(*s, *m, before, ran); st != HARKWELL_OK) {
        return st;
    }
    report_stream_update(*s, s->raw_tokens.size() != before, update);
    return HARKWELL_OK;
}

harkwell_status stream_finalize(harkwell_session * session, harkwell_stream_update * update) {
    ParakeetSession * s = session_of(session);
    const ParakeetModel * m = model_of(session);
    if (s == nullptr || !usable(m) || !m->mel) return HARKWELL_ERR_INVALID_ARGUMENT;
    const size_t before = s->raw_tokens.size();
    // Skipped when all audio is inside a past window and no right context waits for decoding, as
    // for an empty stream. Otherwise the held right context and the new samples, possibly 0, go
    // through a last window with R frames of silence behind them.
    if (s->buffered && !(static_cast<int64_t>(s->pcm.size()) <= s->window_end && s->window_right < 1)) {
        if (s->abort_now()) return HARKWELL_ERR_ABORTED;
        if (harkwell_status st = emit_window(*s, *m, static_cast<int64_t>(s->pcm.size()) - s->window_end, true,
                                             s->window_right_samples);
            st != HARKWELL_OK)
            return st;
    } else if (!s->buffered) {
        if (harkwell_status st = finalize_cache_aware(*s, *m); st != HARKWELL_OK) return st;
    }
    if (s->raw_tokens.size() != before || !s->has_result) rebuild_result(*s, *m);
    s->stream_committed_us = s->stream_audio_us;
    s->stream_stable_tokens = static_cast<int64_t>(s->tokens.size());
    s->stream_stable_words = static_cast<int64_t>(s->words.size());
    s->stream_stable_segments = static_cast<int64_t>(s->segments.size());
    ++s->stream_revision;
    report_stream_update(*s, s->has_result, update);
    return HARKWELL_OK;
}

// Drops the audio and its count. Window positions, decoder state, tokens and caches stay as they
// are until stream_begin sets them up again, and the cache allocations are kept for reuse.
harkwell_status stream_reset(harkwell_session * session) {
    ParakeetSession * s = session_of(session);
    if (s == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    s->pcm.clear();
    s->total_samples = 0;
    return HARKWELL_OK;
}

}  // namespace harkwell::parakeet
