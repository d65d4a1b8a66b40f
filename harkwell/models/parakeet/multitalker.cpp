// Multi-talker transcription: the embedded diariser finds who speaks when, every active speaker gets a
// whole-utterance pass that follows them (speaker kernels, or masked features), and the per-speaker
// transcripts are merged by start time with their speaker numbers.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"
#include "models/parakeet/parakeet.h"
#include "models/sortformer/sortformer.h"

namespace harkwell::parakeet {

namespace {

// Turns a recording with several voices into one transcript whose segments carry speaker numbers.
// A diariser run yields a frame-by-speaker probability table, and speakers rising above 0.5 in it
// are decoded through the session, over the whole recording or chunk by chunk. The session is a
// shared workspace: a pass leaves its result there, and it is taken out into a SpeakerDecode
// before the next pass clears it. The chunked route also swaps a speaker's caches and decoder in
// and out around a chunk. Merging rebuilds the session's result, and thinning must follow it
// because it erases times and index ranges that merging needs.
constexpr float kFill = -16.6355f;

// The thinning of a finished result to the caller's granularity (1 means the model's).
int32_t thin(harkwell_session & s, int32_t g, int32_t model_default) {
    if (g == 1) g = model_default;
    // Level 3 keeps words without tokens, 2 keeps timed segments alone, and 0 also zeroes the
    // segment times. Other levels leave the result whole. Index ranges into a cleared list are
    // zeroed with it, so no entry points at something gone.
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

// One whole-utterance pass per active speaker; the first failure ends them all.
harkwell_status offline_passes(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                               const harkwell_run_params & params, const std::vector<float> & probs, int32_t E,
                               int32_t n_spk, const std::vector<int32_t> & active, int64_t w, uint8_t mode,
                               std::vector<SpeakerDecode> & decodes, int64_t & front, int64_t & enc, int64_t & dec) {
    const auto p = [&](int32_t t, int32_t spk) { return probs[static_cast<size_t>(t) * n_spk + spk]; };
    // The chunk length in encoder frames, the right context plus the frame itself. It is held at 1
    // or more because kept_frames returns nothing for a smaller value.
    const int32_t J = m.hp.att_context_right + 1 > 0 ? m.hp.att_context_right + 1 : 1;
    for (int32_t spk : active) {
        MultitalkerPass pass;
        pass.mode = mode;
        pass.fill_value = kFill;
        pass.spk_probs.resize(static_cast<size_t>(E));
        pass.bg_probs.assign(static_cast<size_t>(E), 0.0f);
        for (int32_t t = 0; t < E; ++t) {
            pass.spk_probs[static_cast<size_t>(t)] = p(t, spk);
            // Background is a hard 0 or 1, not a probability. Only speakers from the active list
            // count, so a weak voice that never passes 0.5 cannot mark a frame.
            for (int32_t o : active)
                if (o != spk && p(t, o) > 0.5f) pass.bg_probs[static_cast<size_t>(t)] = 1.0f;
        }
        if (mode == 1) {
            pass.frames = kept_frames(pass.spk_probs, E, J);
            if (pass.frames.empty()) continue;
        }
        harkwell_run_params copy = params;
        // The pass asks for the model's own granularity whatever the caller wanted, since merging
        // sorts by segment times. The caller's choice is applied once, to the merged result.
        copy.timestamps = 1;
        s.clear_result();
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "mt.spk%d", spk);
        debug::push_name_prefix(prefix);
        const harkwell_status st = run_one_shot_inner(s, m, pcm, n, copy, &pass);
        // Popped before the status is looked at, so a failing pass does not leave its prefix on
        // later debug names.
        debug::pop_name_prefix();
        if (st != HARKWELL_OK) return st;
        front += s.frontend_us;
        enc += s.encode_us;
        dec += s.decode_us;
        SpeakerDecode d;
        d.speaker = spk;
        // Copied out now because the next speaker's pass starts by clearing the session's result.
        d.tokens = s.tokens;
        d.words = s.words;
        d.segments = s.segments;
        d.text = std::move(s.full_text);
        d.raw_text = std::move(s.raw_text);
        // With gathered frames the pass saw a shortened recording, so its times count kept frames
        // only. Without them, as in masked mode, the times already fit the input and stay as they
        // are.
        if (!pass.frames.empty()) {
            // Times of the gathered frames back onto the input's time line.
            const int64_t L = static_cast<int64_t>(pass.frames.size()) - 1;
            // Indexes past the last gathered frame are clamped to it, so a time running over the
            // end still maps to a real entry.
            const auto at = [&](int64_t v) { return static_cast<int64_t>(pass.frames[static_cast<size_t>(std::min(v, L))]); };
            const auto remap = [&](int64_t & t0, int64_t & t1) {
                const int64_t a = at(std::max<int64_t>(t0, 0) / w) * w;
                // The end is exclusive, so the frame holding its last millisecond is mapped and
                // one frame added. With w 80 and kept frames 0 to 3 then 8 onwards, an end of 320
                // gives 319 / 80 = 3, frame 3, and so 320 again. Mapping 320 itself would land on
                // frame 8 and stretch the entry across the gap to 720.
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
    return HARKWELL_OK;
}


// The streaming passes' own per-speaker state.
struct Inst {
    int32_t speaker = 0;
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    std::vector<TdtToken> raw_tokens;
    // Needed because chunks without the speaker are skipped: the decoder's frame count runs on
    // without gaps, while the recording's does not.
    std::vector<int32_t> frame_map;  // the diariser frame each decoded frame stands for
    std::vector<float> spk_probs;
    std::vector<float> bg_probs;
    // False until the speaker's first decoded chunk, when the caches are created and the decoder
    // is reset.
    bool ready = false;
};

bool ref_bg_compat() {
    // Read once per process, at the first call; later changes to the environment have no effect.
    // Being set is enough, whatever the value.
    static const bool on = std::getenv("HARKWELL_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return on;
}

// Swaps the per-speaker streaming state with the session's for the length of one chunk.
void swap_state(ParakeetSession & s, Inst & in) {
    // Calls must come in pairs. The first parks the session's own stream state in the Inst and the
    // second brings it back, with the speaker's updated state returned to the Inst. The swap
    // exchanges buffer handles, so no cache contents are copied.
    std::swap(s.caches, in.caches);
    std::swap(s.decoder, in.decoder);
    std::swap(s.raw_tokens, in.raw_tokens);
}

}  // namespace

harkwell_status run_streaming_passes(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                                     const harkwell_run_params & params, const std::vector<float> & probs, int32_t E,
                                     int32_t n_spk, const std::vector<int32_t> & active, bool kernel_mode,
                                     std::vector<SpeakerDecode> & out, int64_t & front_us, int64_t & encoder_us,
                                     int64_t & decoder_us) {
    const ParakeetHParams & hp = m.hp;
    int64_t t0 = ggml_time_us();
    std::vector<float> feats;
    int n_mels = 0, N = 0;
    // Leaves before any session state has been replaced, so there is nothing to restore here.
    if (const int st = m.mel->compute(pcm, n, feats, n_mels, N, 0); st != 0) return static_cast<harkwell_status>(st);
    front_us += ggml_time_us() - t0;

    const auto p = [&](int64_t t, int32_t spk) { return probs[static_cast<size_t>(t) * n_spk + spk]; };
    std::vector<Inst> insts(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
        Inst & in = insts[i];
        in.speaker = active[i];
        in.spk_probs.resize(static_cast<size_t>(E));
        in.bg_probs.assign(static_cast<size_t>(E), 0.0f);
        for (int32_t t = 0; t < E; ++t) {
            in.spk_probs[static_cast<size_t>(t)] = p(t, in.speaker);
            for (int32_t o : active)
                if (o != in.speaker && p(t, o) > 0.5f) in.bg_probs[static_cast<size_t>(t)] = 1.0f;
        }
    }

    // Chunks laid out as the diariser's: the first of F1 mel frames, then Fk each behind P re-read frames.
    const int64_t sf = hp.subsampling_factor, R = hp.att_context_right, D = R + 1;
    const int64_t first = hp.sampling_frames_first > 0 ? hp.sampling_frames_first : sf;
    // For example, with sf 8, R 6, a first size of 1 and P 9, F1 is 1 + 48 = 49 and Fk is 56.
    // Chunk 1 then covers mel frames 49 to 104 and is handed over from frame 40, 65 frames in all,
    // of which 56 are new.
    const int64_t F1 = first + R * sf, Fk = D * sf, P = hp.pre_encode_cache_size, X = hp.drop_extra_pre_encoded;
    // The session's own stream keeps its language; a chunk's prompt reads this run's.
    const harkwell_run_params saved_params = s.stream_run_params;
    const std::string saved_language = s.stream_language;
    s.stream_run_params = params;
    s.stream_language = params.language != nullptr ? params.language : "";
    // The pointer must refer to the session's own string, which was filled just above, and not to
    // the caller's buffer.
    if (params.language != nullptr) s.stream_run_params.language = s.stream_language.c_str();

    harkwell_status status = HARKWELL_OK;
    t0 = ggml_time_us();
    std::vector<float> chunk, spk_mask, bg_mask;
    // A chunk size of zero or less, as when the right context is -1, would never advance, so the
    // loop is not entered and no speaker gets tokens.
    for (int64_t k = 0; N >= 1 && status == HARKWELL_OK && F1 > 0 && Fk > 0; ++k) {
        const int64_t sk = k == 0 ? 0 : F1 + (k - 1) * Fk;
        const int64_t ek = std::min<int64_t>(N, sk + (k == 0 ? F1 : Fk));
        const int64_t ak = k == 0 ? 0 : sk - P;
        const int64_t W = ek - ak, A = ek - sk;
        if (W <= 0 || A <= 0) break;
        const int64_t drop = k == 0 ? 0 : X, cache_cols = k == 0 ? 0 : P;
        // The window to listen in is the previous chunk and this one, cut to the diariser's
        // frames. With D 7 and k 2 it is frames 7 to 20. A speaker is therefore still decoded for
        // one chunk after falling silent.
        const int64_t lo = std::max<int64_t>((k - 1) * D, 0), hi = std::min<int64_t>(E, (k + 1) * D);
        // Diariser frames that belong to this chunk. It can be zero or less when the mel frames
        // outlast the probabilities, and then no masks are passed.
        const int64_t M = std::min<int64_t>(D, E - k * D);
        for (Inst & in : insts) {
            if (lo >= hi) break;
            float peak = -1.0f;
            for (int64_t t = lo; t < hi; ++t) peak = std::max(peak, p(t, in.speaker));
            // Skipping leaves the speaker's caches and decoder exactly as they were, so the next
            // chunk they are heard in continues from their last decoded one.
            if (!(peak > 0.5f)) continue;
            // A window reaching before the first frame reads silence there.
            chunk.assign(static_cast<size_t>(n_mels * W), 0.0f);
            for (int64_t r = 0; r < n_mels; ++r)
                for (int64_t j = 0; j < W; ++j)
                    if (ak + j >= 0) chunk[static_cast<size_t>(r * W + j)] = feats[static_cast<size_t>(r * N + ak + j)];
            if (!kernel_mode) {
                for (int64_t j = 0; j < W; ++j) {
                    // Maps a new mel column to its diariser frame: with D 7, sf 8 and 9 re-read
                    // columns, column 25 of chunk 2 is 14 + 16 / 8 = 16. Re-read columns are never
                    // kept, and the test on cache_cols comes first so that their t is not used as
                    // an index.
                    const int64_t t = k * D + (j - cache_cols) / sf;
                    const bool kept = j >= cache_cols && t < E && in.spk_probs[static_cast<size_t>(t)] > 0.5f;
                    for (int64_t r = 0; r < n_mels; ++r) {
                        float & v = chunk[static_cast<size_t>(r * W + j)];
                        // Exact zeros take the fill value in kept and dropped columns alike, which
                        // covers the silence padded in before the first frame. Other values in
                        // dropped columns become zero.
                        if (v == 0.0f) v = kFill;
                        else if (!kept) v = 0.0f;
                    }
                }
            }
            const float * sm = nullptr;
            const float * bm = nullptr;
            int n_mask = 0;
            if (kernel_mode && M > 0) {
                spk_mask.assign(in.spk_probs.begin() + k * D, in.spk_probs.begin() + k * D + M);
                if (ref_bg_compat()) {
                    // Under the switch the background is read from speaker ids 0 to q - 1, where q
                    // is how many active speakers are heard in this window. Since q cannot exceed
                    // the number of speakers, the ids stay inside the table.
                    int64_t q = 0;
                    for (const Inst & o : insts) {
                        float pk = -1.0f;
                        for (int64_t t = lo; t < hi; ++t) pk = std::max(pk, p(t, o.speaker));
                        if (pk > 0.5f) ++q;
                    }
                    bg_mask.assign(static_cast<size_t>(M), 0.0f);
                    for (int64_t j = 0; j < M; ++j)
                        for (int64_t u = 0; u < q; ++u)
                            if (u != in.speaker && p(k * D + j, static_cast<int32_t>(u)) > 0.5f) bg_mask[static_cast<size_t>(j)] = 1.0f;
                } else {
                    bg_mask.assign(in.bg_probs.begin() + k * D, in.bg_probs.begin() + k * D + M);
                }
                sm = spk_mask.data();
                bm = bg_mask.data();
                n_mask = static_cast<int>(M);
            }
            // From here to the matching swap the session holds this speaker's state, so the shared
            // streaming functions work on it without knowing about speakers.
            swap_state(s, in);
            if (!in.ready) {
                // Creates the tensors inside the speaker's own caches, which are swapped in at
                // this point. They start cleared and with no valid frames, so nothing from the
                // session's stream reaches the speaker.
                status = init_streaming_caches(s, m);
                if (status == HARKWELL_OK) {
                    clear_streaming_caches(s.caches);
                    reset_streaming_decoder_state(s, m);
                    s.caches.att_right = hp.att_context_right;
                    s.caches.att_left = hp.att_context_left;
                    s.caches.channel_len = 0;
                    s.caches.chunk_index = 0;
                }
            }
            if (status == HARKWELL_OK) {
                // The growth of frame_offset tells how many frames the chunk really decoded. With
                // D 7, a speaker first heard in chunk 3 gets decoded frame 0 mapped to frame 21.
                const int64_t before = s.decoder.frame_offset;
                status = emit_streaming_chunk(s, m, chunk.data(), static_cast<int>(W), static_cast<int>(drop),
                                              static_cast<int>(A), sm, bm, n_mask);
                if (status == HARKWELL_OK)
                    for (int64_t f = 0; f < s.decoder.frame_offset - before; ++f)
                        in.frame_map.push_back(static_cast<int32_t>(k * D + f));
            }
            // Runs on failure too, before the loop is left, so the session gets its own stream
            // back and the caches return to the Inst that releases them.
            swap_state(s, in);
            in.ready = true;
            if (status != HARKWELL_OK) break;
        }
        // F1 + k * Fk is where this chunk would end uncut, so reaching N means the last mel frame
        // has been consumed.
        if (F1 + k * Fk >= N) break;
    }
    // Covers the whole chunk loop, including the greedy decoding done inside emit_streaming_chunk;
    // the decoder time below holds only the building of the transcripts.
    encoder_us += ggml_time_us() - t0;
    s.stream_run_params = saved_params;
    s.stream_language = saved_language;
    // The saved pointer may refer to a buffer that the assignments above replaced, so it is taken
    // again from the restored string.
    if (s.stream_run_params.language != nullptr) s.stream_run_params.language = s.stream_language.c_str();

    t0 = ggml_time_us();
    // Walks all speakers even after a failure, because the caches have to be released either way.
    // A speaker without tokens adds no decode.
    for (Inst & in : insts) {
        if (status == HARKWELL_OK && !in.raw_tokens.empty()) {
            const int64_t last = static_cast<int64_t>(in.frame_map.size()) - 1;
            // Token frames index the speaker's decoded frames and are turned into recording frames
            // before the result is built, so the times come out right without a later remap. The
            // clamp keeps a stray index inside the map.
            for (TdtToken & t : in.raw_tokens)
                t.frame = last < 0 ? 0 : in.frame_map[static_cast<size_t>(std::clamp<int64_t>(t.frame, 0, last))];
            harkwell_run_params copy = params;
            copy.timestamps = 1;
            s.clear_result();
            s.raw_tokens = std::move(in.raw_tokens);
            build_result_from_raw_tokens(s, m, copy);
            SpeakerDecode d;
            d.speaker = in.speaker;
            d.tokens = s.tokens;
            d.words = s.words;
            d.segments = s.segments;
            d.text = std::move(s.full_text);
            d.raw_text = std::move(s.raw_text);
            out.push_back(std::move(d));
        }
        in.caches.release();
    }
    decoder_us += ggml_time_us() - t0;
    return status;
}

// Defined here rather than in the header, where DiarStreamScratch is only declared: the unique_ptr
// member needs the complete type to destroy it.
ParakeetSession::ParakeetSession() = default;
// The caches record has no destructor that frees its buffers, so the session does it explicitly.
ParakeetSession::~ParakeetSession() { caches.release(); }

std::vector<int32_t> kept_frames(const std::vector<float> & spk_probs, int32_t E, int32_t J) {
    std::vector<int32_t> frames;
    if (E <= 0 || J <= 0) return frames;
    // E / J rounded up, so a short last chunk counts as one.
    const int32_t K = (J + E - 1) / J;
    for (int32_t n = 0; n < K; ++n) {
        // Looks at the chunk before and the chunk itself, the same window as the streaming passes
        // use. With E 20, J 7 and speech at frame 8 alone, chunk 0 is dropped while chunks 1 and 2
        // are kept, giving frames 7 to 20.
        const int32_t lo = std::max(J * (n - 1), 0), hi = std::min(E, J * (n + 1));
        if (lo >= hi) continue;
        float peak = -1.0f;
        // Frames beyond the end of spk_probs count as silent.
        for (int32_t t = lo; t < hi && static_cast<size_t>(t) < spk_probs.size(); ++t) peak = std::max(peak, spk_probs[static_cast<size_t>(t)]);
        if (!(peak > 0.5f)) continue;
        // The extra frame has index E, one past the last probability, so whoever uses the list
        // must not index a table of E frames with it unchecked.
        const int32_t h = n == K - 1 ? hi + 1 : hi;
        for (int32_t f = n * J; f < h; ++f) frames.push_back(f);
    }
    return frames;
}

void merge_speaker_decodes(ParakeetSession & s, const std::vector<SpeakerDecode> & decodes) {
    s.clear_result();
    struct SegRef {
        // Points into the caller's decodes, which must stay unchanged until the merge is done.
        const SpeakerDecode * d;
        int32_t segment;
    };
    std::vector<SegRef> refs;
    for (const SpeakerDecode & d : decodes)
        for (size_t i = 0; i < d.segments.size(); ++i) refs.push_back({&d, static_cast<int32_t>(i)});
    // Stable, so segments starting together keep the order of the decodes, and one speaker's
    // segments with equal starts stay in sequence.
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
            // Indexes are moved from the speaker's lists to the merged ones. If the segment's
            // words began at 5 and 12 words are already merged, word 6 becomes 6 + 12 - 5 = 13.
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
        // Speaker numbers in the result start at 1, while the diariser's columns start at 0.
        copy.speaker = r.d->speaker + 1;
        s.segments.push_back(copy);
        if (!seg.text.empty()) {
            if (!full.empty()) full += ' ';
            full += seg.text;
        }
        // The raw text belongs to the whole decode, so it is added once, with the speaker's first
        // segment. It is not interleaved by time as the full text is.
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
                                       int32_t E, int32_t n_spk, double frame_ms, uint8_t mode, bool offline) {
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
    // The caller leaves the diariser's time in encode_us. It is saved before the passes overwrite
    // it and added back to the total at the end.
    const int64_t diar_us = s.encode_us;
    // Nobody above the threshold is a success with an empty result, not an error.
    if (active.empty()) {
        s.clear_result();
        s.frontend_us = s.decode_us = 0;
        s.encode_us = diar_us;
        s.returned_timestamps = 0;
        s.has_result = true;
        return HARKWELL_OK;
    }
    std::vector<SpeakerDecode> decodes;
    int64_t front = 0, enc = 0, dec = 0;
    const harkwell_status st = offline ? offline_passes(s, m, pcm, n, params, probs, E, n_spk, active, w, mode, decodes,
                                                        front, enc, dec)
                                       : run_streaming_passes(s, m, pcm, n, params, probs, E, n_spk, active, mode == 1,
                                                              decodes, front, enc, dec);
    if (st != HARKWELL_OK) return st;
    merge_speaker_decodes(s, decodes);
    // Comes after the merge, which begins by clearing the session's result. It gets the exact
    // frame_ms, not the truncated w.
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
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    const char * mode_env = std::getenv("HARKWELL_MULTITALKER_MODE");
    // Only the exact value "masked" selects masked features; an unset or different value means
    // speaker kernels.
    const uint8_t mode = mode_env != nullptr && std::strcmp(mode_env, "masked") == 0 ? 0 : 1;
    std::vector<float> dmel;
    int n_mels = 0, n_dm = 0;
    if (const int st = m.diar_mel->compute(pcm, n, dmel, n_mels, n_dm, 0); st != 0) return static_cast<harkwell_status>(st);
    // Created on first need and kept on the session, so later runs reuse it.
    if (s.sched == nullptr) {
        s.sched = scratch::new_sched(s, m.weights.plan.backends, 8192);
        if (s.sched == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "parakeet multitalker: ggml_backend_sched_new failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    const sortformer::SortformerEmbedded & d = *m.diarizer;
    const ParakeetHParams & hp = m.hp;
    sortformer::SortformerStreamParams sp = sortformer::resolve_stream_params(d.hp, 0);
    // The diariser is given the encoder's own chunk layout, without extra context on either side.
    // The passes rely on this when they use a probability row's index as an encoder frame index.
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
    // Handed on through the session: multitalker_from_probs reads this field as the diariser's
    // share of the encoder time.
    s.encode_us = ggml_time_us() - t0;
    const auto & state = s.diar_scratch->state;
    const int32_t n_spk = d.hp.max_speakers;
    const int32_t E = sortformer::output_frames(d.hp, n_dm, state.out_frames);
    // A negative E gives an empty copy here and is then refused by multitalker_from_probs.
    std::vector<float> probs(state.out_preds.begin(),
                             state.out_preds.begin() + static_cast<std::ptrdiff_t>(std::max(E, 0)) * n_spk);
    // For example, a hop of 1280 at 16000 samples a second gives 80 ms per frame.
    const double frame_ms = static_cast<double>(d.hp.frame_hop) * 1000.0 / d.hp.sample_rate;
    // Being set to anything selects the whole-utterance passes. Unset means streaming passes,
    // although the header's default argument for direct callers is offline.
    const bool offline = std::getenv("HARKWELL_MULTITALKER_OFFLINE") != nullptr;
    return multitalker_from_probs(s, m, pcm, n, params, probs, E, n_spk, frame_ms, mode, offline);
}

}  // namespace harkwell::parakeet
