// Moonshine streaming sessions: frames are committed once their right context has arrived, their cross keys and
// values kept on the host, and the committed audio is re-decoded every few frames.
#include <algorithm>

#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "core/stream.h"
#include "ggml-backend.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

namespace harkwell::moonshine_streaming {

namespace {

// Messages for the projection graph, which turns newly adapted frames into keys and values for the
// host lists. The commit texts below belong to the graph that carries those lists into the cache.
constexpr scratch::GraphTexts kProjection{
    "moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.",
    "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory."};
constexpr scratch::GraphTexts kCommit{
    "moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.",
    "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory."};

// Common gate of validate, begin, feed and finalize: a missing session, a missing model or a model
// without backends all come back as null.
const MoonshineStreamingModel * model_of(const harkwell_session * s) {
    if (s == nullptr) return nullptr;
    const auto * m = static_cast<const MoonshineStreamingModel *>(s->model);
    return m != nullptr && !m->weights.plan.backends.empty() ? m : nullptr;
}

// 0 with the interval in ms (240 without an extension), or the refusal.
harkwell_status interval_of(const harkwell_stream_params * stream, int32_t & interval_ms) {
    // Set before any check, so a call without stream parameters or without an extension ends with
    // the default.
    interval_ms = k_default_interval_ms;
    if (stream == nullptr) return HARKWELL_OK;
    const void * ext = stream->ext;
    // Kind and size are checked before the cast below, which would otherwise read fields of an
    // unknown struct.
    if (harkwell_status st = harkwell_ext_check(ext, HARKWELL_EXT_MSST, 24); st != HARKWELL_OK) return st;
    if (ext == nullptr) return HARKWELL_OK;
    const auto * e = static_cast<const StreamExt *>(ext);
    // -1 keeps the default, 0 and above replace it, and anything lower is refused.
    if (e->decode_interval_ms < -1) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (e->decode_interval_ms >= 0) interval_ms = e->decode_interval_ms;
    return HARKWELL_OK;
}

// Computes the cross keys and values of t newly adapted frames and appends them to the host list
// of each layer. Earlier frames are not projected again. Appending starts after the compute has
// succeeded, so a failure leaves the lists as they were.
harkwell_status project_cross_kv_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                        const std::vector<float> & adapted, int t) {
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    if (t <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto L = static_cast<size_t>(m.hp.decoder.n_layers);
    // stream_begin creates one list per layer. Another count means there is no begun stream for
    // this model, and indexing by layer below would go out of range.
    if (s.cross_k_host.size() != L || s.cross_v_host.size() != L) {
        log_msg(HARKWELL_LOG_ERROR,
                "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                s.cross_k_host.size(), s.cross_v_host.size(), m.hp.decoder.n_layers);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    CrossKVProjectionBuild pb;
    if (harkwell_status st = scratch::prepare_session_graph(s, 8388608, kProjection, pb, [&](ggml_context * c) {
            return build_cross_kv_projection_graph(c, m.w, m.hp, t);
        });
        st != HARKWELL_OK)
        return st;
    const int64_t t0 = ggml_time_us();
    ggml_backend_tensor_set(pb.input, adapted.data(), 0, adapted.size() * sizeof(float));
    if (harkwell_status st = scratch::compute_or_log(s.sched, pb.graph,
                                                     "moonshine_streaming cross_kv_proj: compute failed");
        st != HARKWELL_OK)
        return st;
    const size_t n = static_cast<size_t>(t) * m.hp.decoder.d_model;
    for (size_t l = 0; l < L; ++l) {
        for (auto [out, list] : {std::pair{pb.k_out[l], &s.cross_k_host[l]}, std::pair{pb.v_out[l], &s.cross_v_host[l]}}) {
            // The old length is the write offset. With 10 frames of width 4 held and 3 arriving,
            // at is 40 and the list grows to 52, which keeps the frames in time order.
            const size_t at = list->size();
            list->resize(at + n);
            ggml_backend_tensor_get(out, list->data() + at, 0, n * sizeof(float));
        }
    }
    s.decode_us += ggml_time_us() - t0;
    return HARKWELL_OK;
}

// Encodes frames from before from_enc up to available, but commits just b to c. The rest is
// context: left of b the frames are already committed, right of c they still lack lookahead.
// Example: from_enc = 20, warmup 4, available = 60, b = 36, c = 50 encodes frames 16 to 59 and
// keeps rows 20 to 33 of the output.
harkwell_status flush_stable_frames(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int from_enc,
                                    int available, int b, int c) {
    if (!(b < c && from_enc >= 0 && b >= from_enc && c <= available)) return HARKWELL_ERR_INVALID_ARGUMENT;
    // Steps back by the warmup frames but not past the start of the audio: from_enc = 2 with a
    // warmup of 4 gives 0.
    const int f = from_enc - std::min(s.stem_warmup_frames, from_enc);
    const int64_t start_abs = static_cast<int64_t>(f) * s.frame_samples;
    // s.pcm begins at absolute sample pcm_start. A slice starting earlier would need samples that
    // were already trimmed, and the pointer offset below would be negative.
    if (start_abs < s.pcm_start) {
        log_msg(HARKWELL_LOG_ERROR,
                "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                static_cast<long long>(start_abs), static_cast<long long>(s.pcm_start));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The other end of the slice: the buffer must reach up to the last frame of available.
    if (static_cast<int64_t>(available) * s.frame_samples - s.pcm_start > static_cast<int64_t>(s.pcm.size()))
        return HARKWELL_ERR_INVALID_ARGUMENT;
    const int64_t n = static_cast<int64_t>(available - f) * s.frame_samples;
    // The encoder takes an int sample count in whole frames, so the 64-bit length is checked
    // before it is narrowed.
    if (n <= 0 || n % m.hp.encoder.frame_len != 0 || n > INT32_MAX) return HARKWELL_ERR_INVALID_ARGUMENT;
    std::vector<float> rows, adapted;
    int T = 0;
    if (harkwell_status st = encode_window_to_host(s, m, s.pcm.data() + (start_abs - s.pcm_start), static_cast<int>(n),
                                                   false, rows, T);
        st != HARKWELL_OK)
        return st;
    // The rows are cut by frame index next. If the encoder returned another count, those indices
    // would point at the wrong frames.
    if (T != available - f) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
                available - f);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const size_t de = static_cast<size_t>(m.hp.encoder.d_model);
    // Row 0 of the output is frame f, so absolute frame numbers are shifted by f before cutting.
    const std::vector<float> fresh(rows.begin() + static_cast<std::ptrdiff_t>((b - f) * de),
                                   rows.begin() + static_cast<std::ptrdiff_t>((c - f) * de));
    // b is passed as the first position, which continues the numbering where the last flush ended.
    if (harkwell_status st = apply_adapter_window(s, m, fresh, c - b, b, false, adapted); st != HARKWELL_OK) return st;
    if (adapted.size() != static_cast<size_t>(c - b) * m.hp.decoder.d_model) return HARKWELL_ERR_GGUF_LOAD;
    if (harkwell_status st = project_cross_kv_window(s, m, adapted, c - b); st != HARKWELL_OK) return st;
    // Advanced as the last step, so the count matches the frames held in the host lists. After a
    // failed flush both are unchanged and the same range can be tried again.
    s.t_flushed = c;
    return HARKWELL_OK;
}

// Decodes all committed audio from its beginning, not just the new frames, so earlier words may
// change between calls. The old result is cleared up front: a failure on the way leaves the
// session without one. final does not alter the decoding, it merely lets debug dumps through.
harkwell_status decode_partial(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, bool final) {
    const int T = s.t_flushed;
    if (T <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = false;
    if (harkwell_status st = ensure_kv_cache_for_T(s, m, T); st != HARKWELL_OK) return st;
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    const int L = m.hp.decoder.n_layers;
    if (s.cross_k_host.size() != static_cast<size_t>(L) || s.cross_v_host.size() != static_cast<size_t>(L))
        return HARKWELL_ERR_INVALID_ARGUMENT;
    // Each list must hold exactly the committed frames, since want floats are read from it below.
    // A shorter list would be read past its end.
    const size_t want = static_cast<size_t>(T) * m.hp.decoder.d_model;
    for (int l = 0; l < L; ++l) {
        const size_t k = s.cross_k_host[static_cast<size_t>(l)].size(), v = s.cross_v_host[static_cast<size_t>(l)].size();
        if (k != want || v != want) {
            log_msg(HARKWELL_LOG_ERROR,
                    "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)", l, k, v,
                    want);
            return HARKWELL_ERR_INVALID_ARGUMENT;
        }
    }
    if (s.sched == nullptr) {
        s.sched = scratch::new_sched(s, m.weights.plan.backends, 16384);
        if (s.sched == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming: ggml_backend_sched_new failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    CrossKVCommitBuild cb;
    // Copies the host lists into s.kv. The cache was sized for the same T above, and the graph is
    // built against its tensors.
    if (harkwell_status st = scratch::prepare_session_graph(s, 8388608, kCommit, cb, [&](ggml_context * c) {
            return build_cross_kv_commit_graph(c, m.hp, s.kv, T);
        });
        st != HARKWELL_OK)
        return st;
    const int64_t t0 = ggml_time_us();
    for (int l = 0; l < L; ++l) {
        ggml_backend_tensor_set(cb.k_in[static_cast<size_t>(l)], s.cross_k_host[static_cast<size_t>(l)].data(), 0,
                                want * sizeof(float));
        ggml_backend_tensor_set(cb.v_in[static_cast<size_t>(l)], s.cross_v_host[static_cast<size_t>(l)].data(), 0,
                                want * sizeof(float));
    }
    if (harkwell_status st = scratch::compute_or_log(s.sched, cb.graph,
                                                     "moonshine_streaming cross_kv_commit: compute failed");
        st != HARKWELL_OK)
        return st;
    // decode_from_kv_cache refuses to start without this flag, so it is set once the copy has been
    // computed.
    s.kv.cross_ready = true;
    s.decode_us += ggml_time_us() - t0;
    if (harkwell_status st = decode_from_kv_cache(s, m, T, final && debug::enabled()); st != HARKWELL_OK) return st;
    // Moved after a successful decode. After a failed one t_decoded still lags behind t_flushed,
    // and a later feed or finalize decodes again.
    s.t_decoded = T;
    s.t_enc = T;
    return HARKWELL_OK;
}

// Returns how many leading tokens the last few decodes agree on; a depth of 0 means 3. Until that
// many decodes exist the answer is 0. With [5,7,9], [5,7,8,2] and [5,7,8] the result is 2. A depth
// of 1 asks for no agreement, so all tokens count at once.
int stable_token_prefix_from_history(MoonshineStreamingSession & s, const std::vector<int32_t> & ids) {
    const int32_t depth = s.stream_history_depth == 0 ? 3 : s.stream_history_depth;
    if (depth == 1) return static_cast<int>(ids.size());
    s.token_history.push_back(ids);
    while (static_cast<int32_t>(s.token_history.size()) > depth) s.token_history.pop_front();
    if (static_cast<int32_t>(s.token_history.size()) < depth) return 0;
    const std::vector<int32_t> & oldest = s.token_history.front();
    // Starts at the full length of the oldest entry and can only shrink as each later one is
    // compared with it.
    size_t common = oldest.size();
    for (const auto & h : s.token_history) {
        size_t i = 0;
        while (i < common && i < h.size() && h[i] == oldest[i]) ++i;
        common = i;
    }
    return static_cast<int>(common);
}

}  // namespace

bool accepts_ext_kind(const harkwell_model *, harkwell_ext_slot slot, uint32_t kind) {
    return slot == HARKWELL_EXT_SLOT_STREAM && kind == HARKWELL_EXT_MSST;
}

// Applies the same checks as stream_begin but leaves the session untouched; the interval it reads
// is dropped.
harkwell_status stream_validate(harkwell_session * session, const harkwell_run_params *,
                                const harkwell_stream_params * stream) {
    if (model_of(session) == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    int32_t interval = 0;
    return interval_of(stream, interval);
}

// Derives the stream's context sizes and decode interval from the model and clears what an earlier
// stream left. The checks that can refuse come before the first change, so a refused begin leaves
// the session as it was.
harkwell_status stream_begin(harkwell_session * session, const harkwell_run_params *,
                             const harkwell_stream_params * stream) {
    const MoonshineStreamingModel * m = model_of(session);
    if (m == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    int32_t interval_ms = 0;
    if (harkwell_status st = interval_of(stream, interval_ms); st != HARKWELL_OK) return st;
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    debug::init();
    s.pcm.clear();
    s.pcm_start = 0;
    // One empty list per decoder layer. project_cross_kv_window and decode_partial both insist on
    // this count.
    s.cross_k_host.assign(static_cast<size_t>(m->hp.decoder.n_layers), {});
    s.cross_v_host.assign(static_cast<size_t>(m->hp.decoder.n_layers), {});
    s.t_flushed = s.t_decoded = 0;
    s.token_history.clear();
    const auto & win = m->hp.encoder.sliding_windows;
    // Summed in 64 bits and held to a bound no stream reaches: windows from the file must not overflow.
    int64_t left = 0, right = 0;
    for (size_t i = 0; i + 1 < win.size(); i += 2) {
        // Layers are stacked, so their reaches add up: window pairs (16, 4) and (16, 4) give 30
        // frames on the left and 6 on the right. Entries below 1 add nothing.
        left += std::max(0, win[i] - 1);
        right += std::max(0, win[i + 1] - 1);
    }
    s.left_context_frames = static_cast<int32_t>(std::min<int64_t>(left, 1 << 24));
    s.right_lookahead_frames = static_cast<int32_t>(std::min<int64_t>(right, 1 << 24));
    s.stem_warmup_frames = 4;
    // Samples per encoder frame. The frame counters of the stream are in this unit, and
    // stream_feed takes a value of 0 or less to mean that no stream was begun.
    s.frame_samples = k_frames_per_encoder_frame * m->hp.encoder.frame_len;
    // Rounds the interval up to whole encoder frames at 16000 samples per second. With 320 samples
    // per frame D is 320000: 240 ms gives 3840000 / 320000 = 12 frames, and 250 ms gives 12.5,
    // rounded up to 13.
    const int64_t D = static_cast<int64_t>(s.frame_samples) * 1000;
    const int64_t frames = (D + static_cast<int64_t>(interval_ms) * 16000 - 1) / D;
    // At least one frame, so an interval of 0 decodes after each flush that commits something.
    s.decode_interval_frames = frames < 2 ? 1 : static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
    // The cache may hold another run's audio. Dropping cross_ready blocks decoding until this
    // stream has committed its own.
    s.kv.n_past = s.kv.n_used = 0;
    s.kv.cross_ready = false;
    s.frontend_us = s.encode_us = s.decode_us = 0;
    return HARKWELL_OK;
}

// Appends the samples, commits the frames whose lookahead has arrived, trims audio that is no
// longer needed, and decodes again once enough new frames are in. A call may well do no more than
// buffer.
harkwell_status stream_feed(harkwell_session * session, const float * pcm, int32_t n, harkwell_stream_update * update) {
    const MoonshineStreamingModel * m = model_of(session);
    if (m == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    // A negative count or missing samples would corrupt the stream's counters: refused with nothing changed.
    if (n < 0 || (pcm == nullptr && n > 0)) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    if (s.frame_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;  // no stream_begin
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    if (n > 0) s.pcm.insert(s.pcm.end(), pcm, pcm + n);
    s.stream_audio_us += static_cast<int64_t>(n) * 1000000 / 16000;
    // Trimmed samples count too, because frame numbers run from the start of the stream. The
    // division drops a partial frame, which waits for more audio.
    const int64_t available64 = (static_cast<int64_t>(s.pcm.size()) + s.pcm_start) / s.frame_samples;
    const int available = static_cast<int>(std::min<int64_t>(available64, INT32_MAX));
    // Negative while less audio than the lookahead has arrived, in which case nothing is flushed.
    // With 10 frames available and a lookahead of 6, frames 0 to 3 can be committed.
    const int stable_end = available - s.right_lookahead_frames;
    bool changed = false;
    if (s.t_flushed < stable_end) {
        if (harkwell_status st = flush_stable_frames(s, *m, std::max(0, s.t_flushed - s.left_context_frames), available,
                                                     s.t_flushed, stable_end);
            st != HARKWELL_OK)
            return st;
        s.stream_committed_us = static_cast<int64_t>(s.frame_samples) * s.t_flushed * 1000000 / 16000;
        // This is exactly where the next flush will start its slice: left context plus warmup
        // before t_flushed. Trimming further would make that flush fail its underrun check.
        const int64_t keep_from =
            static_cast<int64_t>(std::max(0, s.t_flushed - s.left_context_frames - s.stem_warmup_frames)) *
            s.frame_samples;
        // pcm_start moves by the number of samples erased, so the absolute position of the
        // buffer's end, and with it the available count, stays the same.
        if (s.pcm_start < keep_from && keep_from - s.pcm_start < static_cast<int64_t>(s.pcm.size())) {
            s.pcm.erase(s.pcm.begin(), s.pcm.begin() + (keep_from - s.pcm_start));
            s.pcm_start = keep_from;
        }
        // Each decode covers all committed audio and so costs more as the stream grows; the
        // interval limits how often that is paid. At 12 frames, 11 new ones wait and the twelfth
        // triggers it.
        if (s.t_flushed > s.t_decoded && s.t_flushed - s.t_decoded >= s.decode_interval_frames) {
            // A copy is needed because decode_partial clears full_text before it writes the new
            // one.
            const std::string before = s.full_text;
            if (harkwell_status st = decode_partial(s, *m, false); st != HARKWELL_OK) return st;
            std::vector<int32_t> ids;
            for (const TokenEntry & t : s.tokens) ids.push_back(t.id);
            // Taking the maximum keeps the reported count from falling when a later decode agrees
            // on fewer tokens.
            s.stream_stable_tokens = std::max<int64_t>(s.stream_stable_tokens, stable_token_prefix_from_history(s, ids));
            // The revision moves when the text differs, so a decode that repeats the same text is
            // reported as unchanged.
            if (s.full_text != before) {
                s.stream_revision += 1;
                changed = true;
            }
        }
    }
    report_stream_update(s, changed, update);
    return HARKWELL_OK;
}

// Commits the remaining frames without waiting for lookahead, decodes if needed and declares the
// whole result stable.
harkwell_status stream_finalize(harkwell_session * session, harkwell_stream_update * update) {
    const MoonshineStreamingModel * m = model_of(session);
    if (m == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    // Ends a stream that has nothing to decode: the audio counts as committed and the revision
    // still advances.
    auto nothing = [&]() {
        s.stream_committed_us = s.stream_audio_us;
        s.stream_revision += 1;
        report_stream_update(s, false, update);
        return HARKWELL_OK;
    };
    // An empty buffer alone is not proof of silence, since samples may have been trimmed;
    // pcm_start of 0 rules that out.
    if (s.pcm.empty() && s.pcm_start == 0) return nothing();
    if (s.frame_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    const int64_t F = m->hp.encoder.frame_len;
    // Looking at the buffer length alone is enough, because pcm_start is a multiple of
    // frame_samples and therefore of frame_len.
    if (static_cast<int64_t>(s.pcm.size()) % F != 0) s.pcm.resize((s.pcm.size() / F + 1) * F, 0.0f);
    const int available =
        static_cast<int>(std::min<int64_t>((static_cast<int64_t>(s.pcm.size()) + s.pcm_start) / s.frame_samples, INT32_MAX));
    if (s.t_flushed < available) {
        // The end of the range is available itself: no more audio will come, so no frames are held
        // back for lookahead.
        if (harkwell_status st = flush_stable_frames(s, *m, std::max(0, s.t_flushed - s.left_context_frames), available,
                                                     s.t_flushed, available);
            st != HARKWELL_OK) {
            // The flush does not touch the result, so the text of the last partial decode can
            // still be reported along with the error.
            report_stream_update(s, s.has_result, update);
            return st;
        }
    }
    if (s.t_flushed == 0) return nothing();
    // Skipped when the last partial decode already covered each committed frame and produced text;
    // decoding the same frames again would be wasted work.
    if (s.t_flushed > s.t_decoded || !s.has_result) {
        if (harkwell_status st = decode_partial(s, *m, true); st != HARKWELL_OK) {
            report_stream_update(s, s.has_result, update);
            return st;
        }
    }
    s.stream_committed_us = s.stream_audio_us;
    s.stream_stable_tokens = static_cast<int64_t>(s.tokens.size());
    s.stream_stable_words = static_cast<int64_t>(s.words.size());
    s.stream_stable_segments = static_cast<int64_t>(s.segments.size());
    // Agreement between partial decodes has no further use once the final one is in.
    s.token_history.clear();
    s.stream_revision += 1;
    report_stream_update(s, s.has_result, update);
    return HARKWELL_OK;
}

// Drops buffered audio and committed frames but keeps the frame size, context sizes and interval
// from stream_begin. The lists are emptied one by one, not removed, so their count still matches
// the layers and feeding can go on without a new begin.
harkwell_status stream_reset(harkwell_session * session) {
    if (session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    s.pcm.clear();
    s.pcm_start = 0;
    for (auto & k : s.cross_k_host) k.clear();
    for (auto & v : s.cross_v_host) v.clear();
    s.t_flushed = s.t_decoded = 0;
    s.token_history.clear();
    return HARKWELL_OK;
}

}  // namespace harkwell::moonshine_streaming
