// Multi-talker transcription: the embedded diariser finds who speaks when, every active speaker gets a
// whole-utterance pass that follows them (speaker kernels, or masked features), and the per-speaker
// transcripts are merged by start time with their speaker numbers.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/parakeet/parakeet.h"
#include "models/sortformer/sortformer.h"

namespace harkwell::parakeet {

namespace {

constexpr float kFill = -16.6355f;

// The thinning of a finished result to the caller's granularity (1 means the model's).
int32_t thin(harkwell_session & s, int32_t g, int32_t model_default) {
    if (g == 1) g = model_default;
    if (g == 0 || g == 2 || g == 3) {
        s.tokens.clear();
        for (SegmentEntry & seg : s.segments) {
            seg.token_begin = seg.n_tokens = 0;
            if (g != 3) seg.word_begin = seg.n_words = 0;
            if (g == 0) seg.t0_ms = seg.t1_ms = 0;
        }
        if (g == 3) {
            for (WordEntry & w : s.words) w.token_begin = w.n_tokens = 0;
        } else {
            s.words.clear();
        }
    }
    return g;
}

}  // namespace

ParakeetSession::ParakeetSession() = default;
ParakeetSession::~ParakeetSession() { caches.release(); }

std::vector<int32_t> kept_frames(const std::vector<float> & spk_probs, int32_t E, int32_t J) {
    std::vector<int32_t> frames;
    if (E <= 0 || J <= 0) return frames;
    const int32_t K = (J + E - 1) / J;
    for (int32_t n = 0; n < K; ++n) {
        const int32_t lo = std::max(J * (n - 1), 0), hi = std::min(E, J * (n + 1));
        if (lo >= hi) continue;
        float peak = -1.0f;
        for (int32_t t = lo; t < hi && static_cast<size_t>(t) < spk_probs.size(); ++t) peak = std::max(peak, spk_probs[static_cast<size_t>(t)]);
        if (!(peak > 0.5f)) continue;
        const int32_t h = n == K - 1 ? hi + 1 : hi;
        for (int32_t f = n * J; f < h; ++f) frames.push_back(f);
    }
    return frames;
}

void merge_speaker_decodes(ParakeetSession & s, const std::vector<SpeakerDecode> & decodes) {
    s.clear_result();
    struct SegRef {
        const SpeakerDecode * d;
        int32_t segment;
    };
    std::vector<SegRef> refs;
    for (const SpeakerDecode & d : decodes)
        for (size_t i = 0; i < d.segments.size(); ++i) refs.push_back({&d, static_cast<int32_t>(i)});
    std::stable_sort(refs.begin(), refs.end(), [](const SegRef & a, const SegRef & b) {
        return a.d->segments[static_cast<size_t>(a.segment)].t0_ms < b.d->segments[static_cast<size_t>(b.segment)].t0_ms;
    });
    std::string full, raw;
    for (const SegRef & r : refs) {
        const SegmentEntry & seg = r.d->segments[static_cast<size_t>(r.segment)];
        const int32_t tb = static_cast<int32_t>(s.tokens.size()), wb = static_cast<int32_t>(s.words.size()),
                      sb = static_cast<int32_t>(s.segments.size());
        for (int32_t i = seg.token_begin; i < seg.token_begin + seg.n_tokens && static_cast<size_t>(i) < r.d->tokens.size(); ++i) {
            TokenEntry t = r.d->tokens[static_cast<size_t>(i)];
            t.segment_index = sb;
            t.word_index = t.word_index + wb - seg.word_begin;
            s.tokens.push_back(std::move(t));
        }
        for (int32_t i = seg.word_begin; i < seg.word_begin + seg.n_words && static_cast<size_t>(i) < r.d->words.size(); ++i) {
            WordEntry w = r.d->words[static_cast<size_t>(i)];
            w.segment_index = sb;
            w.token_begin = w.token_begin + tb - seg.token_begin;
            s.words.push_back(std::move(w));
        }
        SegmentEntry copy = seg;
        copy.word_begin = wb;
        copy.token_begin = tb;
        copy.speaker = r.d->speaker + 1;
        s.segments.push_back(copy);
        if (!seg.text.empty()) {
            if (!full.empty()) full += ' ';
            full += seg.text;
        }
        if (r.segment == 0 && !r.d->raw_text.empty()) {
            if (!raw.empty()) raw += ' ';
            raw += r.d->raw_text;
        }
    }
    s.full_text = std::move(full);
    s.raw_text = std::move(raw);
}

harkwell_status multitalker_from_probs(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                                       const harkwell_run_params & params, const std::vector<float> & probs,
                                       int32_t E, int32_t n_spk, double frame_ms, uint8_t mode) {
    const int64_t w = static_cast<int64_t>(frame_ms);
    // Times are remapped through whole milliseconds of one frame.
    if (w < 1 || E < 0 || n_spk < 0 || probs.size() < static_cast<size_t>(E) * static_cast<size_t>(n_spk)) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet multitalker: diariser frames of %.3f ms are not supported", frame_ms);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const auto p = [&](int32_t t, int32_t spk) { return probs[static_cast<size_t>(t) * n_spk + spk]; };
    std::vector<int32_t> active;
    for (int32_t spk = 0; spk < n_spk; ++spk) {
        float peak = -1.0f;
        for (int32_t t = 0; t < E; ++t) peak = std::max(peak, p(t, spk));
        if (peak > 0.5f) active.push_back(spk);
    }
    const int64_t diar_us = s.encode_us;
    if (active.empty()) {
        s.clear_result();
        s.frontend_us = s.decode_us = 0;
        s.encode_us = diar_us;
        s.returned_timestamps = 0;
        s.has_result = true;
        return HARKWELL_OK;
    }
    const int32_t J = m.hp.att_context_right + 1 > 0 ? m.hp.att_context_right + 1 : 1;
    std::vector<SpeakerDecode> decodes;
    int64_t front = 0, enc = 0, dec = 0;
    for (int32_t spk : active) {
        MultitalkerPass pass;
        pass.mode = mode;
        pass.fill_value = kFill;
        pass.spk_probs.resize(static_cast<size_t>(E));
        pass.bg_probs.assign(static_cast<size_t>(E), 0.0f);
        for (int32_t t = 0; t < E; ++t) {
            pass.spk_probs[static_cast<size_t>(t)] = p(t, spk);
            for (int32_t o : active)
                if (o != spk && p(t, o) > 0.5f) pass.bg_probs[static_cast<size_t>(t)] = 1.0f;
        }
        if (mode == 1) {
            pass.frames = kept_frames(pass.spk_probs, E, J);
            if (pass.frames.empty()) continue;
        }
        harkwell_run_params copy = params;
        copy.timestamps = 1;
        s.clear_result();
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "mt.spk%d", spk);
        debug::push_name_prefix(prefix);
        const harkwell_status st = run_one_shot_inner(s, m, pcm, n, copy, &pass);
        debug::pop_name_prefix();
        if (st != HARKWELL_OK) return st;
        front += s.frontend_us;
        enc += s.encode_us;
        dec += s.decode_us;
        SpeakerDecode d;
        d.speaker = spk;
        d.tokens = s.tokens;
        d.words = s.words;
        d.segments = s.segments;
        d.text = std::move(s.full_text);
        d.raw_text = std::move(s.raw_text);
        if (!pass.frames.empty()) {
            // Times of the gathered frames back onto the input's time line.
            const int64_t L = static_cast<int64_t>(pass.frames.size()) - 1;
            const auto at = [&](int64_t v) { return static_cast<int64_t>(pass.frames[static_cast<size_t>(std::min(v, L))]); };
            const auto remap = [&](int64_t & t0, int64_t & t1) {
                const int64_t a = at(std::max<int64_t>(t0, 0) / w) * w;
                const int64_t b = (at(std::max<int64_t>(t1 - 1, 0) / w) + 1) * w;
                t0 = a;
                t1 = b;
            };
            for (TokenEntry & t : d.tokens) remap(t.t0_ms, t.t1_ms);
            for (WordEntry & x : d.words) remap(x.t0_ms, x.t1_ms);
            for (SegmentEntry & x : d.segments) remap(x.t0_ms, x.t1_ms);
        }
        decodes.push_back(std::move(d));
    }
    merge_speaker_decodes(s, decodes);
    sortformer::probs_to_speaker_segments(s, probs.data(), E, n_spk, frame_ms, 0.5f);
    s.returned_timestamps = thin(s, params.timestamps, m.caps.timestamps);
    s.frontend_us = front;
    s.encode_us = diar_us + enc;
    s.decode_us = dec;
    s.has_result = true;
    return HARKWELL_OK;
}

harkwell_status run_multitalker(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                                const harkwell_run_params & params) {
    if (!m.diarizer || !m.diar_mel || !m.mel) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) {
        s.aborted = true;
        return HARKWELL_ERR_ABORTED;
    }
    debug::init();
    const char * mode_env = std::getenv("HARKWELL_MULTITALKER_MODE");
    const uint8_t mode = mode_env != nullptr && std::strcmp(mode_env, "masked") == 0 ? 0 : 1;
    std::vector<float> dmel;
    int n_mels = 0, n_dm = 0;
    if (const int st = m.diar_mel->compute(pcm, n, dmel, n_mels, n_dm, 0); st != 0) return static_cast<harkwell_status>(st);
    if (s.sched == nullptr) {
        std::vector<ggml_backend *> list = m.weights.plan.backends;
        s.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
        if (s.sched == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "parakeet multitalker: ggml_backend_sched_new failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    const sortformer::SortformerEmbedded & d = *m.diarizer;
    const ParakeetHParams & hp = m.hp;
    sortformer::SortformerStreamParams sp = sortformer::resolve_stream_params(d.hp, 0);
    sp.chunk_len = hp.att_context_right + 1;
    sp.chunk_left_context = 0;
    sp.chunk_right_context = 0;
    sp.fifo_len = 188;
    sp.spkcache_len = 188;
    sp.spkcache_update_period = 188;
    // A file without a first-chunk size takes one subsampling step, as the streaming API does, so the first
    // chunk is never empty.
    const int32_t first = hp.sampling_frames_first > 0 ? hp.sampling_frames_first : hp.subsampling_factor;
    sp.first_chunk_frames = first + hp.att_context_right * hp.subsampling_factor;
    sp.chunk_overlap_frames = hp.pre_encode_cache_size;
    sp.drop_leading_frames = hp.drop_extra_pre_encoded;
    if (!s.diar_scratch) s.diar_scratch = std::make_unique<sortformer::DiarStreamScratch>();
    const int64_t t0 = ggml_time_us();
    debug::push_name_prefix("mt.diar");
    const harkwell_status st = sortformer::run_diar_streaming_core(*s.diar_scratch, d.hp, d.conf, d.w, m.backend_name.c_str(),
                                                                   s.sched, s.n_threads, sp, dmel.data(), n_mels, n_dm, &s);
    debug::pop_name_prefix();
    if (st != HARKWELL_OK) return st;
    s.encode_us = ggml_time_us() - t0;
    const auto & state = s.diar_scratch->state;
    const int32_t n_spk = d.hp.max_speakers;
    const int32_t E = sortformer::output_frames(d.hp, n_dm, state.out_frames);
    std::vector<float> probs(state.out_preds.begin(),
                             state.out_preds.begin() + static_cast<std::ptrdiff_t>(std::max(E, 0)) * n_spk);
    const double frame_ms = static_cast<double>(d.hp.frame_hop) * 1000.0 / d.hp.sample_rate;
    return multitalker_from_probs(s, m, pcm, n, params, probs, E, n_spk, frame_ms, mode);
}

}  // namespace harkwell::parakeet
