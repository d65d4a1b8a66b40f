// Moonshine streaming whole-utterance runs and the steps a stream shares with them: window encoding, adapter,
// cache sizing and greedy decoding over the cache.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/backend.h"
#include "core/encdec/encdec_loop.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/rope/rope_lockstep.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

namespace harkwell::moonshine_streaming {

namespace {

// Texts for the two ways preparing the adapter graph can fail: the first for the compute context,
// the second for allocating the graph.
constexpr scratch::GraphTexts kAdapter{
    "moonshine_streaming adapter: compute context allocation failed — out of memory.",
    "moonshine_streaming adapter: graph allocation failed — out of memory."};
constexpr scratch::GraphTexts kCross{
    "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.",
    "moonshine_streaming decode: cross_kv graph allocation failed — out of memory."};

// Creates the session's backend scheduler on first need and keeps it in s.sched, so later windows
// and decodes reuse it. The failure is logged here, which is why callers just return a status.
bool ensure_sched(MoonshineStreamingSession & s, const MoonshineStreamingModel & m) {
    if (s.sched != nullptr) return true;
    s.sched = scratch::new_sched(s, m.weights.plan.backends, 16384);
    if (s.sched == nullptr) log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming: ggml_backend_sched_new failed");
    return s.sched != nullptr;
}

// Not a pure query: a seen abort request is also latched in s.aborted, so the session still
// records the abort after the caller has returned HARKWELL_ERR_ABORTED.
bool aborted(MoonshineStreamingSession & s) {
    if (!s.abort_requested()) return false;
    s.aborted = true;
    return true;
}


}  // namespace

// Copies the samples and appends zeros up to the next multiple. With n = 1000 and multiple = 80
// the remainder is 40, so the result has (12 + 1) * 80 = 1040 samples. A length that already fits,
// or a multiple of 0 or less, gives a plain copy.
std::vector<float> right_pad_pcm(const float * pcm, int64_t n, int64_t multiple) {
    std::vector<float> out(pcm, pcm + n);
    if (multiple > 0 && n % multiple != 0) out.resize(static_cast<size_t>((n / multiple + 1) * multiple), 0.0f);
    return out;
}

// Runs the encoder over one window and copies its output to host memory as t_enc rows of
// encoder.d_model floats. Whole-utterance runs pass all their padded audio, a stream passes a
// slice with context around the new frames. rows and t_enc are written after the compute has
// succeeded, so on an error they keep their former contents.
harkwell_status encode_window_to_host(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                      const float * pcm, int n_samples, bool dump, std::vector<float> & rows,
                                      int & t_enc) {
    const MoonshineStreamingHParams & hp = m.hp;
    const int F = hp.encoder.frame_len;
    // The window must hold whole frames: callers either pad with right_pad_pcm or cut the slice on
    // frame boundaries before they come here.
    if (n_samples <= 0 || F <= 0 || n_samples % F != 0) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n_samples,
                F);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    if (!scratch::renew_compute_ctx(s, 16777216)) {
        log_msg(HARKWELL_LOG_ERROR,
                "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const EncoderBuild eb = build_encoder_graph(s.compute_ctx, m.w, hp, n_samples, s.flash_encoder);
    // The builder signals failure through null members rather than a status, so both are tested
    // before anything is allocated.
    if (eb.graph == nullptr || eb.output == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!ensure_sched(s, m)) return HARKWELL_ERR_GGUF_LOAD;
    // The scheduler still holds the allocation of the graph it ran last. It has to be reset before
    // another graph can be allocated on it.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const int64_t t0 = ggml_time_us();
    // Inputs can be filled from here on: before the graph was allocated its tensors had no backend
    // memory to write to.
    ggml_backend_tensor_set(eb.audio_in, pcm, 0, static_cast<size_t>(n_samples) * sizeof(float));
    const int T = eb.t_enc;
    // One T by T host buffer serves all masks. Each pass overwrites it, which works because
    // ggml_backend_tensor_set has taken the data by the time it returns.
    std::vector<float> mask(static_cast<size_t>(T) * T);
    for (size_t i = 0; i < eb.swa_masks.size(); ++i) {
        // sliding_windows is a flat list of pairs: mask 0 takes entries 0 and 1, mask 1 takes
        // entries 2 and 3. stream_begin sums the same pairs into the left and right context of a
        // stream, so the two readings must stay in step.
        build_sliding_window_mask(T, hp.encoder.sliding_windows[2 * i], hp.encoder.sliding_windows[2 * i + 1],
                                  mask.data());
        ggml_backend_tensor_set(eb.swa_masks[i], mask.data(), 0, mask.size() * sizeof(float));
    }
    // Applied before each encoder compute, so a changed s.n_threads takes effect with the next
    // window.
    configure_sched_n_threads(s.sched, s.n_threads);
    if (harkwell_status st = scratch::compute_or_log(s.sched, eb.graph,
                                                     "moonshine_streaming encode_window: encoder compute failed");
        st != HARKWELL_OK)
        return st;
    // Intermediate tensors have values to dump only once the graph has been computed. Batches and
    // stream flushes pass false.
    if (dump) {
        debug::dump_if(eb.dump_audio_in, "enc.audio.in", "encoder.audio.in");
        debug::dump_if(eb.dump_cmvn, "enc.embedder.cmvn.out", "encoder.embedder.cmvn");
        debug::dump_if(eb.dump_comp, "enc.embedder.comp.out", "encoder.embedder.comp");
        debug::dump_if(eb.dump_linear, "enc.embedder.linear.out", "encoder.embedder.linear");
        debug::dump_if(eb.dump_conv1, "enc.embedder.conv1.out", "encoder.embedder.conv1");
        debug::dump_if(eb.dump_conv2, "enc.embedder.conv2.out", "encoder.embedder.conv2");
        debug::dump_blocks(eb.dump_blocks, "enc", "encoder",
                           [&](size_t i) { return dump_block_index(static_cast<int>(i), hp.encoder.n_layers); });
        debug::dump_if(eb.dump_final, "enc.final", "encoder.final");
    }
    rows.resize(static_cast<size_t>(T) * hp.encoder.d_model);
    ggml_backend_tensor_get(eb.output, rows.data(), 0, rows.size() * sizeof(float));
    t_enc = T;
    // Adds to the timer instead of setting it, so several windows sum up. The entry points zero it
    // when a run, batch or stream begins.
    s.encode_us += ggml_time_us() - t0;
    return HARKWELL_OK;
}

// Turns t encoder rows into decoder-width rows with positions added. first_position is the
// absolute index of the first row in the audio: a whole utterance passes 0, a stream passes the
// number of frames already committed, so a frame gets the same position either way. rows must hold
// at least t * encoder.d_model floats; adapted is resized to t * decoder.d_model.
harkwell_status apply_adapter_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                     const std::vector<float> & rows, int t, int first_position, bool dump,
                                     std::vector<float> & adapted) {
    if (aborted(s)) return HARKWELL_ERR_ABORTED;
    if (t < 1) return HARKWELL_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingHParams & hp = m.hp;
    // Rows of the position table end at max_position_embeddings: later frames have no position.
    if (first_position < 0 || static_cast<int64_t>(first_position) + t > hp.decoder.max_position_embeddings) {
        // The end is exclusive in the test and inclusive in the message. With 4096 positions, 6
        // frames from 4090 pass because the sum is 4096; 7 frames are refused and reported as
        // 4090..4096.
        log_msg(HARKWELL_LOG_ERROR,
                "moonshine_streaming adapter: frames %d..%d reach past the %d positions of the model — the input is "
                "too long (see harkwell_capabilities.max_audio_ms)",
                first_position, first_position + t - 1, hp.decoder.max_position_embeddings);
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    // The compute further down runs on s.sched, so it has to exist before the graph is prepared.
    if (!ensure_sched(s, m)) return HARKWELL_ERR_GGUF_LOAD;
    AdapterBuild ab;
    // A build without an output is turned into one without a graph, so a single null field stands
    // for both failures.
    if (harkwell_status st = scratch::prepare_session_graph(s, 4194304, kAdapter, ab, [&](ggml_context * c) {
            AdapterBuild b = build_adapter_graph(c, m.w, hp, t);
            if (b.output == nullptr) b.graph = nullptr;
            return b;
        });
        st != HARKWELL_OK)
        return st;
    const int64_t t0 = ggml_time_us();
    ggml_backend_tensor_set(ab.encoder_in, rows.data(), 0, static_cast<size_t>(t) * hp.encoder.d_model * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(t));
    // Consecutive absolute positions: first_position = 40 and t = 3 give 40, 41, 42.
    for (int i = 0; i < t; ++i) pos[static_cast<size_t>(i)] = first_position + i;
    ggml_backend_tensor_set(ab.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (harkwell_status st = scratch::compute_or_log(s.sched, ab.graph, "moonshine_streaming adapter: compute failed");
        st != HARKWELL_OK)
        return st;
    if (dump) {
        debug::dump_if(ab.dump_pos_emb, "adapter.pos_emb", "adapter.pos_emb");
        debug::dump_if(ab.output, "adapter.out", "adapter.out");
    }
    adapted.resize(static_cast<size_t>(t) * hp.decoder.d_model);
    ggml_backend_tensor_get(ab.output, adapted.data(), 0, adapted.size() * sizeof(float));
    // Adapter time is booked under decoding, not encoding. The batch path measures its own wall
    // time over encoder and adapter together for its log line.
    s.decode_us += ggml_time_us() - t0;
    return HARKWELL_OK;
}

// Makes the session's cache fit t encoder frames for this model. It must run before a graph that
// writes cross keys and values into s.kv is built. A kv_type other than F16 gives 32-bit floats.
harkwell_status ensure_kv_cache_for_T(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int t) {
    const MoonshineStreamingHParams & hp = m.hp;
    const ggml_type type = s.kv_type == HARKWELL_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (!rope_stack::ensure_single_kv(s.kv, m.backend, hp.decoder.max_position_embeddings, t, hp.decoder.d_model,
                                      hp.decoder.n_layers, type, "moonshine_streaming")) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine_streaming: KV cache allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    return HARKWELL_OK;
}

// Greedy decoding shared by whole-utterance runs and streams. The cache must already hold the
// cross keys and values of t frames, which cross_ready vouches for. Tokens, text and one segment
// go into the session. If no token comes out, those fields stay as the caller left them, so
// callers clear the old result first.
harkwell_status decode_from_kv_cache(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int t,
                                     bool dump) {
    if (aborted(s)) return HARKWELL_ERR_ABORTED;
    if (t < 1 || !s.kv.cross_ready) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (!ensure_sched(s, m)) return HARKWELL_ERR_GGUF_LOAD;
    const MoonshineStreamingHParams & hp = m.hp;
    const int64_t t0 = ggml_time_us();
    const int32_t cap = hp.decoder.max_position_embeddings;
    // The position cap stands alone when frame_len gives no audio length to derive a budget from.
    int32_t limit = cap;
    if (hp.encoder.frame_len > 0) {
        // 6.5 tokens per second of committed audio, plus 24.
        const int64_t budget = 13 * (int64_t{4} * hp.encoder.frame_len * t) / 32000 + 24;
        // The smaller of budget and cap wins, and a cap of 0 or less counts as no cap. With
        // frame_len = 80 and t = 500, the audio is 4 * 80 * 500 = 160000 samples, so the budget is
        // 13 * 160000 / 32000 + 24 = 89 tokens.
        limit = budget <= 0 ? cap : (cap > 0 && budget >= cap ? cap : static_cast<int32_t>(budget));
    }
    rope_stack::HostDecoder::Setup setup;
    setup.prefix = "moonshine_streaming decode";
    setup.view = decoder_view(m.w, hp);
    setup.t_enc = t;
    setup.flash = s.flash_decoder;
    setup.full_first = dump;
    setup.dump_first = dump;
    setup.dump_gen = dump;
    rope_stack::HostDecoder dec(s, s.kv, setup);
    // The first step starts from the decoder start token; rest() continues from its state until
    // the end token or the limit. The order is fixed, and a failure in either leaves the result
    // fields unwritten.
    if (harkwell_status st = dec.first(hp.decoder_start_token_id, hp.eos_token_id); st != HARKWELL_OK) return st;
    if (harkwell_status st = dec.rest(hp.eos_token_id, limit); st != HARKWELL_OK) return st;
    const std::vector<int32_t> & tokens = dec.tokens;
    const int32_t last = dec.last;
    // Decoding that did not end on the end token was stopped by the limit. This is a warning, not
    // an error: the text so far is still stored below, and run() turns the flag into its own
    // status.
    if (last != hp.eos_token_id) {
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
                "transcript may be incomplete. See harkwell_capabilities.max_audio_ms.",
                static_cast<int>(tokens.size()), cap <= 0 || limit < cap ? "generation budget" : "position cap", limit);
    }
    s.decode_us += ggml_time_us() - t0;
    // raw_text keeps the tokenizer's exact output, while full_text and the segment carry it after
    // strip_one_space.
    if (!tokens.empty()) {
        const std::string raw = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
        s.raw_text = raw;
        s.full_text = strip_one_space(raw);
        s.tokens.clear();
        for (int32_t id : tokens) {
            TokenEntry e;
            e.id = id;
            // Each id is decoded again by itself, because the joint decode above yields no
            // per-token pieces.
            e.text = m.tok.decode(&id, 1);
            s.tokens.push_back(std::move(e));
        }
        SegmentEntry seg;
        seg.text = s.full_text;
        seg.n_tokens = static_cast<int32_t>(tokens.size());
        // The whole transcript is a single segment without timestamps, replacing segments from an
        // earlier decode.
        s.segments.assign(1, std::move(seg));
        s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
        s.has_result = true;
    }
    return HARKWELL_OK;
}

// Whole-utterance path: pad, encode, adapt, size the cache, write the cross keys and values into
// it, decode. Each step consumes what the one before left in the session or in the host buffers,
// so the order can't change.
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params *) {
    if (n_samples <= 0 || pcm == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const MoonshineStreamingModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel & m = *mp;
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    // Cleared after the argument checks: a refused call keeps the former result, while a run that
    // fails later leaves no stale text behind.
    s.clear_result();
    s.truncated = false;
    if (aborted(s)) return HARKWELL_ERR_ABORTED;
    debug::init();
    // The steps below add to these timers, so they must start from zero.
    s.frontend_us = s.encode_us = s.decode_us = 0;
    const bool dump = debug::enabled();
    const std::vector<float> padded = right_pad_pcm(pcm, n_samples, m.hp.encoder.frame_len);
    // The adapter has no position past max_position_embeddings: an input that reaches it is refused before the
    // encoder runs over all of it.
    const int64_t frames = encoder_frames(static_cast<int64_t>(padded.size()) / std::max(m.hp.encoder.frame_len, 1));
    if (frames > m.hp.decoder.max_position_embeddings) {
        log_msg(HARKWELL_LOG_ERROR,
                "moonshine_streaming run: %lld encoder frames reach past the %d positions of the model — the input is "
                "too long (see harkwell_capabilities.max_audio_ms)",
                static_cast<long long>(frames), m.hp.decoder.max_position_embeddings);
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    std::vector<float> rows, adapted;
    int T = 0;
    if (harkwell_status st = encode_window_to_host(s, m, padded.data(), static_cast<int>(padded.size()), dump, rows, T);
        st != HARKWELL_OK)
        return st;
    if (T <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (harkwell_status st = apply_adapter_window(s, m, rows, T, 0, dump, adapted); st != HARKWELL_OK) return st;
    s.t_enc = T;
    if (harkwell_status st = ensure_kv_cache_for_T(s, m, T); st != HARKWELL_OK) return st;
    if (aborted(s)) return HARKWELL_ERR_ABORTED;
    const int64_t t0 = ggml_time_us();
    DecoderBuild cb;
    // The graph writes into the tensors of s.kv, so ensure_kv_cache_for_T has to come first. The
    // frame count T must be the same in both.
    if (harkwell_status st = scratch::prepare_session_graph(s, 4194304, kCross, cb, [&](ggml_context * c) {
            return build_cross_kv_graph(c, m.w, m.hp, s.kv, T);
        });
        st != HARKWELL_OK)
        return st;
    ggml_backend_tensor_set(cb.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float));
    if (harkwell_status st = scratch::compute_or_log(s.sched, cb.graph,
                                                     "moonshine_streaming decode: cross_kv compute failed");
        st != HARKWELL_OK)
        return st;
    // Set after the compute succeeded, since decode_from_kv_cache takes the flag as proof that the
    // cache holds this audio.
    s.kv.cross_ready = true;
    s.decode_us += ggml_time_us() - t0;
    if (harkwell_status st = decode_from_kv_cache(s, m, T, dump); st != HARKWELL_OK) return st;
    // A truncated run still has its partial transcript in the session; the status tells the caller
    // that it may be incomplete.
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n,
                          const harkwell_run_params * params) {
    return rope_stack::run_batch_of<MoonshineStreamingModel>(session, pcm, n_samples, n, params, run, run_batch_lockstep);
}

// Encodes and adapts the items one after another, then decodes them together. An item with missing
// audio or a failed encode is skipped without its valid flag being set, so one bad input does not
// fail the batch.
harkwell_status run_batch_lockstep(harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n) {
    const auto * mp = rope_stack::batch_model<MoonshineStreamingModel>(session, pcm, n_samples, n);
    if (mp == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel & m = *mp;
    const MoonshineStreamingHParams & hp = m.hp;
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    debug::init();
    const auto N = static_cast<size_t>(n);
    s.encode_us = s.decode_us = 0;
    const int64_t t_enc0 = ggml_time_us();
    std::vector<rope_stack::EncodedItem> items(N);
    for (size_t i = 0; i < N; ++i) {
        // Polled per item because encode_window_to_host does not look at the abort request itself.
        if (aborted(s)) return HARKWELL_ERR_ABORTED;
        if (pcm[i] == nullptr || n_samples[i] <= 0) continue;
        const std::vector<float> padded = right_pad_pcm(pcm[i], n_samples[i], hp.encoder.frame_len);
        std::vector<float> rows;
        int T = 0;
        if (encode_window_to_host(s, m, padded.data(), static_cast<int>(padded.size()), false, rows, T) != HARKWELL_OK ||
            T <= 0)
            continue;
        // The adapted rows go straight into the item, where decode_lockstep picks them up.
        const harkwell_status st = apply_adapter_window(s, m, rows, T, 0, false, items[i].rows);
        // An abort has to leave the loop here; the next line would otherwise treat it as one more
        // failed item and go on.
        if (st == HARKWELL_ERR_ABORTED) return st;
        if (st != HARKWELL_OK) continue;
        items[i].t_enc = T;
        // Marked last, once both the rows and the frame count are in place.
        items[i].valid = true;
    }
    const int64_t enc_total = ggml_time_us() - t_enc0;
    rope_stack::LockstepFamily f = rope_stack::lockstep_family_of(m, "moonshine_streaming");
    // Holds the batch to 2048 positions even if the model has more: 4096 becomes 2048, while 448
    // stays 448.
    f.cap = std::min(hp.decoder.max_position_embeddings, 2048);
    f.n_ctx = f.cap;
    // The step graph starts 64 rows wide, or at the widest power of two the cap holds.
    f.window = 64;
    // With a cap of 40 the width doubles 1, 2, 4, 8, 16, 32 and stops, as 64 would exceed the cap.
    // A cap of 1 or less leaves it at 1.
    if (f.cap < 64) {
        f.window = 1;
        while (f.window * 2 <= f.cap) f.window *= 2;
    }
    f.kv_type = s.kv_type == HARKWELL_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    rope_stack::LockstepStats stats;
    if (harkwell_status st = rope_stack::decode_lockstep(s, s.kv, f, items, enc_total, stats); st != HARKWELL_OK)
        return st;
    if (env::flag("HARKWELL_PERF_DEBUG"))
        log_msg(HARKWELL_LOG_DEBUG,
                "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
                "x%d)  decode=%.1fms (batched)",
                n, stats.t_max, f.window, f.cap, enc_total / 1000.0, n, stats.decode_us / 1000.0);
    return HARKWELL_OK;
}

}  // namespace harkwell::moonshine_streaming
