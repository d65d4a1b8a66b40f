// Parakeet buffered streaming: every window of raw audio (up to L frames of left context, a chunk of C, R
// of right context) is encoded again with chunked attention and only the chunk's frames are decoded, with the
// RNN-T state carried from window to window. Cache-aware chunks are not built: such models refuse streaming.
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

int32_t largest(const std::vector<int32_t> & v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::string menu(const char * tag, const std::vector<int32_t> & v) {
    std::string out = tag;
    for (int32_t x : v) out += std::to_string(x) + ",";
    return out;
}

harkwell_status buffered_geometry(const ParakeetModel & m, const harkwell_stream_params * stream, int & L, int & C,
                                  int & R) {
    const ParakeetHParams & hp = m.hp;
    const int sr = hp.sample_rate < 2 ? 1 : hp.sample_rate;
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
    return C < 1 ? HARKWELL_ERR_INVALID_ARGUMENT : HARKWELL_OK;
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

harkwell_status emit_window(ParakeetSession & s, const ParakeetModel & m, int64_t advance, bool final, int64_t pad) {
    if (s.abort_requested()) {
        s.aborted = true;
        return HARKWELL_ERR_ABORTED;
    }
    if (!m.mel) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const int64_t spf = int64_t{m.hp.hop_length} * m.hp.subsampling_factor;
    if (spf < 1) return HARKWELL_ERR_INVALID_ARGUMENT;
    const int64_t x = s.window_right + advance;
    const int64_t chunk = final ? x : s.window_chunk_samples;
    const int64_t rest = final ? 0 : x - s.window_chunk_samples;
    s.window_right = rest;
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
    const int64_t skip = s.window_left / spf, avail = T - skip;
    if (skip <= T && avail != 0) {
        const int64_t n = final ? avail : std::min(s.window_chunk / spf, avail);
        if (n > 0) {
            const int64_t t0 = ggml_time_us();
            if (harkwell_status st = decode_rnnt_greedy_streaming(
                    m.host_decoder, s.enc_out_host.data() + skip * m.hp.d_model, static_cast<int>(n), m.hp.d_model,
                    s.lstm, s.last_token, static_cast<int32_t>(s.frame_offset), s.raw_tokens);
                st != HARKWELL_OK)
                return st;
            s.decode_us += ggml_time_us() - t0;
            s.frame_offset += n;
        }
    }
    s.window_end += advance;
    ++s.window_index;
    s.first_window_done = true;
    return HARKWELL_OK;
}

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
    if (m->hp.att_context_style != kChunkedLimitedWithRc) return HARKWELL_ERR_NOT_IMPLEMENTED;
    int L = 0, C = 0, R = 0;
    return buffered_geometry(*m, stream, L, C, R);
}

harkwell_status stream_begin(harkwell_session * session, const harkwell_run_params * params,
                             const harkwell_stream_params * stream) {
    ParakeetSession * s = session_of(session);
    const ParakeetModel * m = model_of(session);
    if (s == nullptr || !usable(m)) return HARKWELL_ERR_INVALID_ARGUMENT;
    debug::init();
    if (m->hp.att_context_style != kChunkedLimitedWithRc) return HARKWELL_ERR_NOT_IMPLEMENTED;
    int L = 0, C = 0, R = 0;
    if (harkwell_status st = buffered_geometry(*m, stream, L, C, R); st != HARKWELL_OK) return st;
    const int64_t spf = int64_t{m->hp.hop_length} * m->hp.subsampling_factor;
    s->total_samples = 0;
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
    if (params != nullptr) s->stream_run_params = *params;
    else harkwell_run_params_init(&s->stream_run_params);
    // The caller's string need not outlive the call.
    s->stream_language = s->stream_run_params.language != nullptr ? s->stream_run_params.language : "";
    if (s->stream_run_params.language != nullptr) s->stream_run_params.language = s->stream_language.c_str();
    s->lstm.reset(static_cast<int>(m->host_decoder.layers.size()), m->host_decoder.pred_hidden);
    s->last_token = -1;
    s->frame_offset = 0;
    return HARKWELL_OK;
}

harkwell_status stream_feed(harkwell_session * session, const float * samples, int32_t n, harkwell_stream_update * update) {
    ParakeetSession * s = session_of(session);
    // A negative count or missing samples change nothing.
    if (s == nullptr || n < 0 || (samples == nullptr && n > 0)) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) {
        s->aborted = true;
        return HARKWELL_ERR_ABORTED;
    }
    s->pcm.insert(s->pcm.end(), samples, samples + n);
    s->total_samples += n;
    s->stream_audio_us = s->total_samples * 1000000 / 16000;
    const ParakeetModel * m = model_of(session);
    if (!usable(m) || !m->mel) return HARKWELL_ERR_INVALID_ARGUMENT;
    const size_t before = s->raw_tokens.size();
    bool ran = false;
    if (s->buffered) {
        while (true) {
            const int64_t need = s->window_chunk_samples + (s->first_window_done ? 0 : s->window_right_samples);
            if (static_cast<int64_t>(s->pcm.size()) < s->window_end + need) break;
            if (harkwell_status st = emit_window(*s, *m, need, false, 0); st != HARKWELL_OK) return st;
            ran = true;
        }
        published(*s, *m, before);
        if (ran) s->stream_committed_us = (s->window_end - s->window_right) * 1000000 / 16000;
    }
    report_stream_update(*s, s->raw_tokens.size() != before, update);
    return HARKWELL_OK;
}

harkwell_status stream_finalize(harkwell_session * session, harkwell_stream_update * update) {
    ParakeetSession * s = session_of(session);
    const ParakeetModel * m = model_of(session);
    if (s == nullptr || !usable(m) || !m->mel) return HARKWELL_ERR_INVALID_ARGUMENT;
    const size_t before = s->raw_tokens.size();
    if (s->buffered && !(static_cast<int64_t>(s->pcm.size()) <= s->window_end && s->window_right < 1)) {
        if (harkwell_status st = emit_window(*s, *m, static_cast<int64_t>(s->pcm.size()) - s->window_end, true,
                                             s->window_right_samples);
            st != HARKWELL_OK)
            return st;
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

harkwell_status stream_reset(harkwell_session * session) {
    ParakeetSession * s = session_of(session);
    if (s == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    s->pcm.clear();
    s->total_samples = 0;
    return HARKWELL_OK;
}

}  // namespace harkwell::parakeet
