// Voxtral Realtime streaming: audio arrives in pieces; each pass advances the mel, the embedder (with its own
// left context), the encoder (keys and values in a ring) and the decoder as far as the audio allows, and
// publishes the whole text so far. Finalising adds the same right silence as the offline pass.
#include <algorithm>
#include <cstddef>

#include "core/audio_llm/audio_llm.h"
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/mask_values.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"
#include "models/voxtral_realtime/voxtral_realtime.h"

namespace harkwell::voxtral_realtime {

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Yields null for a null session, a session without a model, or a model without a backend; the
// public entry points below turn that null into HARKWELL_ERR_INVALID_ARGUMENT before touching the
// session.
const Model * model_of(harkwell_session * session) {
    if (session == nullptr) return nullptr;
    auto * m = static_cast<const Model *>(session->model);
    return m != nullptr && m->backend != nullptr ? m : nullptr;
}

// Every graph below is built in a context renewed here, so results of one graph must be copied to
// host vectors before the next renewal, as embed_and_encode does between the embedder and the
// encoder chunks.
bool fresh_ctx(Session & s, size_t bytes) {
    if (scratch::renew_compute_ctx(s, bytes)) return true;
    log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return false;
}

// The order is fixed: the scheduler must exist before the graph is allocated, and `set` runs after
// allocation because input tensors have no storage to write to until then. `elapsed` covers the
// compute call alone and stays untouched when an earlier step fails.
template <class SetInputs>
bool run_graph(Session & s, const Model & m, ggml_cgraph * graph, SetInputs && set, int64_t * elapsed) {
    if (!scratch::ensure_sched(s, m.weights.plan)) return false;
    if (!scratch::alloc_graph(s, graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime: stream graph allocation failed — out of memory.");
        return false;
    }
    set();
    const int64_t t0 = ggml_time_us();
    const bool ok = scratch::compute(s, graph) == GGML_STATUS_SUCCESS;
    if (elapsed != nullptr) *elapsed = ggml_time_us() - t0;
    return ok;
}

// Moves the newest `keep` of the `fill` occupied ring slots to the front, in every layer, keys and values.
void compact_enc_ring(Session & s, const Model & m, int keep, int fill) {
    // Bytes of one slot in one layer. The tensors hold the layers one after another, so layer l
    // starts at l * n_ctx * row.
    const size_t row = static_cast<size_t>(m.hp.enc_n_heads) * m.hp.enc_head_dim * sizeof(float);
    // The rows go through host memory because source and target may overlap: with fill 1000 and
    // keep 750, slots 250..999 move to 0..749.
    std::vector<char> buf(row * static_cast<size_t>(keep));
    for (int l = 0; l < m.hp.enc_n_layers; ++l)
        for (ggml_tensor * t : {s.enc_kv.k, s.enc_kv.v}) {
            const size_t region = static_cast<size_t>(l) * s.enc_kv.n_ctx * row;
            ggml_backend_tensor_get(t, buf.data(), region + static_cast<size_t>(fill - keep) * row, buf.size());
            ggml_backend_tensor_set(t, buf.data(), region, buf.size());
        }
}

// Replaces the previous result instead of appending to it: the text is the whole transcript so
// far, held in a single segment ending at `end_ms`.
void publish(Session & s, const std::string & text, int64_t end_ms) {
    s.full_text = text;
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = end_ms;
    s.segments.assign(1, std::move(seg));
}

// A field is written only if the caller's struct_size reaches past it, so a caller with a shorter
// struct gets the leading fields and nothing is written beyond its end. A null `u` means the
// caller wants no report.
void fill_update(harkwell_stream_update * u, bool changed, int32_t revision, int64_t audio_ms, int64_t committed_ms) {
    if (u == nullptr) return;
    if (u->struct_size >= offsetof(harkwell_stream_update, changed) + 1) u->changed = changed ? 1 : 0;
    if (u->struct_size >= offsetof(harkwell_stream_update, revision) + 4) u->revision = revision;
    if (u->struct_size >= offsetof(harkwell_stream_update, audio_ms) + 8) u->audio_ms = audio_ms;
    if (u->struct_size >= offsetof(harkwell_stream_update, committed_ms) + 8) u->committed_ms = committed_ms;
    if (u->struct_size >= offsetof(harkwell_stream_update, pending_ms) + 8) u->pending_ms = 0;
}

// Used as a divisor for times, so a rate of zero or below becomes 1 rather than dividing by zero.
int32_t rate_of(const Model & m) { return m.hp.sample_rate < 2 ? 1 : m.hp.sample_rate; }

// `ext` comes back null when no extension was given, which callers read as "use the defaults". It
// is already set when a range check fails, so the status has to be tested before `ext` is used.
harkwell_status check_stream(const harkwell_stream_params * stream, const StreamExt *& ext) {
    ext = nullptr;
    const void * raw = stream != nullptr ? stream->ext : nullptr;
    if (harkwell_status st = harkwell_ext_check(raw, HARKWELL_EXT_VRST, sizeof(StreamExt)); st != HARKWELL_OK)
        return st;
    ext = static_cast<const StreamExt *>(raw);
    if (ext == nullptr) return HARKWELL_OK;
    const int32_t d = ext->num_delay_tokens;
    // Accepts -1 (the model's default), 1 to 15, and 30; 0 and 16 to 29 are rejected.
    if (!(d == -1 || (d >= 1 && d <= 15) || d == 30)) return HARKWELL_ERR_INVALID_ARGUMENT;
    // Zero passes: the threshold in stream_feed is then 0 samples, so each feed runs a pass.
    if (ext->process_interval_ms < -1) return HARKWELL_ERR_INVALID_ARGUMENT;
    return HARKWELL_OK;
}

// Stages E: the embedder over `n_new` consumed mel frames and the encoder over its output, in chunks.
harkwell_status embed_and_encode(Session & s, const Model & m, int first_index, int n_new) {
    // `first_index` is the column in mel_buf of the first frame not yet consumed. The caller
    // rounds `n_new` to a multiple of 2 * downsample, so the stem's halving and the projector's
    // stacking both divide evenly.
    const HParams & hp = m.hp;
    const int M = hp.enc_num_mel_bins, d = hp.enc_d_model, ds = hp.downsample;
    const int64_t H = hp.dec.hidden_size;
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    const int64_t t_conv = ggml_time_us();
    if (!fresh_ctx(s, 64 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
    const EmbedderChunkBuild eg = build_embedder_chunk_graph(s.compute_ctx, m, n_new);
    if (eg.graph == nullptr || eg.output == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    // mel_buf is bin-major, so its stride is the number of frames it holds, including the overlap
    // frames and any incomplete tail, not n_new.
    const int n_frames = static_cast<int>(s.mel_buf.size() / static_cast<size_t>(M));
    std::vector<float> mel(static_cast<size_t>(n_new) * M);
    // Transposes to frame-major order for the graph: bin b of new frame t is read at b * n_frames
    // + first_index + t and written at t * M + b.
    for (int t = 0; t < n_new; ++t)
        for (int b = 0; b < M; ++b)
            mel[static_cast<size_t>(t) * M + b] = s.mel_buf[static_cast<size_t>(b) * n_frames + first_index + t];
    const auto set_embed = [&] {
        ggml_backend_tensor_set(eg.mel, mel.data(), 0, mel.size() * sizeof(float));
        ggml_backend_tensor_set(eg.conv0_cache, s.conv0_cache.data(), 0, s.conv0_cache.size() * sizeof(float));
        ggml_backend_tensor_set(eg.conv1_cache, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
    };
    if (!run_graph(s, m, eg.graph, set_embed, nullptr)) return HARKWELL_ERR_GGUF_LOAD;
    std::vector<float> frames(static_cast<size_t>(n_new / 2) * d);
    ggml_backend_tensor_get(eg.output, frames.data(), 0, frames.size() * sizeof(float));
    // The last two mel frames become the first convolution's left context for the next pass, so
    // the stem continues as if the audio had never been cut. The second convolution's context
    // comes out of the graph on the next line.
    std::copy(mel.end() - 2 * M, mel.end(), s.conv0_cache.begin());
    ggml_backend_tensor_get(eg.conv1_cache_next, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
    s.mel_frames_done += n_new;
    s.t_conv_us += ggml_time_us() - t_conv;

    const int64_t t_enc = ggml_time_us();
    const int total = n_new / 2;
    const int window = hp.enc_sliding_window;
    for (int done = 0; done < total;) {
        // `total` is a multiple of ds, and chunks are capped at 512. With ds = 4, 1100 frames
        // split into 512, 512 and 76, giving 128 + 128 + 19 = 275 tokens, the same as 1100 / 4.
        const int c = std::min(k_enc_chunk_max, total - done);
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        // Slots are filled front to back without wrapping, so when the chunk would run past the
        // end, the newest `window` slots move to the front. With 1536 slots full and a window of
        // 750, fill becomes 750 and ring_base grows by 786. A full chunk then fits as long as
        // window + 512 does not exceed the slot count.
        if (s.ring_fill + c > s.enc_kv.n_ctx) {
            const int keep = std::min(window, s.ring_fill);
            compact_enc_ring(s, m, keep, s.ring_fill);
            // ring_base is the absolute frame number held in slot 0. Compaction keeps ring_base +
            // ring_fill equal to enc_frames_done, which the mask below relies on.
            s.ring_base += s.ring_fill - keep;
            s.ring_fill = keep;
        }
        // Reading starts at the oldest slot the chunk's first frame can see and runs through the
        // chunk's own slots. With fill 1024, window 750 and c = 512, read is 275 and n_kv is 1261.
        const int write = s.ring_fill, read = std::max(s.ring_fill - window + 1, 0);
        const int n_kv = s.ring_fill + c - read;
        if (!fresh_ctx(s, 256 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
        const EncoderChunkBuild cg = build_encoder_chunk_graph(s.compute_ctx, m, s.enc_kv,
                                                               {c, write, read, n_kv, s.enc_use_flash});
        if (cg.graph == nullptr || cg.proj_out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        const auto set_chunk = [&] {
            ggml_backend_tensor_set(cg.embed, frames.data() + static_cast<size_t>(done) * d, 0,
                                    static_cast<size_t>(c) * d * sizeof(float));
            std::vector<int32_t> pos(static_cast<size_t>(c));
            std::vector<int64_t> slots(static_cast<size_t>(c));
            for (int i = 0; i < c; ++i) {
                // Positions are absolute frame numbers and keep growing after a compaction, while
                // the slots written on the next line are places in the ring.
                pos[static_cast<size_t>(i)] = s.enc_frames_done + i;
                slots[static_cast<size_t>(i)] = write + i;
            }
            // One row of n_kv entries per new frame. All start hidden, and the loop opens those
            // that are causal and inside the window.
            std::vector<ggml_fp16_t> mask(static_cast<size_t>(c) * n_kv, mask::hidden_f16());
            for (int i = 0; i < c; ++i)
                for (int j = 0; j < n_kv; ++j) {
                    // Query and key are compared as absolute frames, so moved slots keep their
                    // meaning. With window 750 and first new frame 1024, key 275 is 749 back and
                    // open; for frame 1025 it is 750 back and hidden.
                    const int64_t p = s.enc_frames_done + i, q = static_cast<int64_t>(s.ring_base) + read + j;
                    if (q <= p && p - q < window) mask[static_cast<size_t>(i) * n_kv + j] = mask::open_f16();
                }
            ggml_backend_tensor_set(cg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(cg.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
            ggml_backend_tensor_set(cg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        };
        int64_t compute_us = 0;
        if (!run_graph(s, m, cg.graph, set_chunk, &compute_us)) return HARKWELL_ERR_GGUF_LOAD;
        s.t_enc_compute_us += compute_us;
        const size_t rows = static_cast<size_t>(c / ds);
        const size_t at = s.stream_audio_embeds.size();
        s.stream_audio_embeds.resize(at + rows * H);
        ggml_backend_tensor_get(cg.proj_out, s.stream_audio_embeds.data() + at, 0, rows * H * sizeof(float));
        // The counters move once the chunk's embeddings have been appended, so audio_tokens_done
        // does not count a token whose row is absent, even if an abort stops the loop before the
        // next chunk.
        s.ring_fill += c;
        s.enc_frames_done += c;
        s.audio_tokens_done += c / ds;
        done += c;
    }
    s.t_enc_us += ggml_time_us() - t_enc;
    return HARKWELL_OK;
}

// The stream's dump table, written when the stream is finalised: the audio embeddings it kept and the logits
// kept by the prefill and the step at L + 7.
void dump_stream(const Session & s, const Model & m) {
    const int64_t H = m.hp.dec.hidden_size, V = m.hp.dec.vocab_size;
    // The table is written only when it still starts at token 0 and is complete; stream_process
    // keeps all rows while dumping for this reason.
    if (s.audio_tokens_done > 0 && s.embeds_base == 0 &&
        s.stream_audio_embeds.size() >= static_cast<size_t>(H) * static_cast<size_t>(s.audio_tokens_done)) {
        const int64_t shape[2] = {H, s.audio_tokens_done};
        debug::dump_host_f32("proj.out", s.stream_audio_embeds.data(), H * s.audio_tokens_done, shape, 2, "proj");
    }
    const int64_t shape[1] = {V};
    // A size other than V means these logits were not captured, for example because the audio
    // ended before the prompt was filled.
    if (static_cast<int64_t>(s.stream_dump_logits.size()) == V)
        debug::dump_host_f32("stream.logits_raw", s.stream_dump_logits.data(), V, shape, 1, "stream");
    if (static_cast<int64_t>(s.stream_dump_logits_gen8.size()) == V)
        debug::dump_host_f32("stream.logits_raw.gen8", s.stream_dump_logits_gen8.data(), V, shape, 1, "stream");
}

// Runs once per stream, when at least L audio tokens exist; the caller checks this, and the audio
// upload below reads L rows without checking again. It fills the decoder cache with the prompt and
// yields the first text token.
harkwell_status prefill(Session & s, const Model & m) {
    const HParams & hp = m.hp;
    // One bos plus the left and delay pads: a delay of 6 with 32 left pads gives 39 prompt
    // positions, each paired with the audio token of the same index.
    const int L = s.stream_delay + m.n_left_pad_tokens + 1;
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.head = s.kv.used = 0;
    if (!fresh_ctx(s, 64 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
    // The last argument turns off logits for all positions, so a single row of vocab_size is read
    // back below.
    const PrefillBuild pb = build_prefill_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, L, s.dec_use_flash, false);
    if (pb.graph == nullptr || pb.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    std::vector<int32_t> prompt(static_cast<size_t>(L), m.pad_id);
    prompt[0] = m.bos_id;
    const auto set = [&] {
        std::vector<int32_t> pos(static_cast<size_t>(L));
        for (int i = 0; i < L; ++i) pos[static_cast<size_t>(i)] = i;
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(L) * L);
        causal_lm::fill_prefill_chunk_mask(mask.data(), L, L, 0);
        ggml_backend_tensor_set(pb.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        // Nothing has been dropped before the prefill: row 0 is audio token 0.
        ggml_backend_tensor_set(pb.audio, s.stream_audio_embeds.data(), 0,
                                static_cast<size_t>(L) * hp.dec.hidden_size * sizeof(float));
        ggml_backend_tensor_set(pb.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    };
    if (!run_graph(s, m, pb.graph, set, nullptr)) return HARKWELL_ERR_GGUF_LOAD;
    // Positions 0 to L - 1 are now in the cache, so the next audio token to decode is number L.
    s.kv.head = s.kv.used = L;
    std::vector<float> logits(static_cast<size_t>(hp.dec.vocab_size));
    ggml_backend_tensor_get(pb.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (debug::enabled()) s.stream_dump_logits = logits;
    s.stream_last_token = audio_llm::argmax(logits.data(), hp.dec.vocab_size);
    s.stream_generated.push_back(s.stream_last_token);
    s.stream_dec_pos = L;
    s.stream_prefilled = true;
    if (s.stream_last_token == m.eos_id) s.stream_eos_seen = true;
    return HARKWELL_OK;
}

// Decodes greedily, one text token per audio token, until it catches up with the audio, reaches
// the position cap or meets end-of-stream. The graph is built and allocated once, spanning all C
// cache slots, so that the loop merely rewrites its inputs.
harkwell_status steps(Session & s, const Model & m, bool final) {
    const HParams & hp = m.hp;
    const int64_t H = hp.dec.hidden_size;
    const int C = s.kv.n_ctx;
    if (!fresh_ctx(s, 64 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
    const StepBuild sb = build_step_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, C, s.dec_use_flash);
    if (sb.graph == nullptr || sb.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::ensure_sched(s, m.weights.plan)) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, sb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime: stream step graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    int limit = s.audio_tokens_done;
    // The final pass can stop earlier than the encoder got: final_audio_tokens is the count
    // derived from the padded length. It is -1 until then, hence the test.
    if (final && s.final_audio_tokens >= 0) limit = std::min(s.final_audio_tokens, s.audio_tokens_done);
    const int stop = std::min(hp.dec.max_position_embeddings, limit);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(C));
    while (s.stream_dec_pos < stop) {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        const int pos = s.stream_dec_pos;
        // The decoder cache wraps. stream_begin makes C at least the sliding window, so the slot
        // being overwritten holds a position that has already left the window.
        const int64_t slot = pos % C;
        std::fill(mask.begin(), mask.end(), mask::hidden_f16());
        // Opens the slots of the last dec_sliding_window positions, including the current one.
        // With C = 10, a window of 4 and pos 12, positions 9 to 12 open slots 9, 0, 1 and 2. The
        // mask is refilled each step because the open slots move.
        for (int j = std::max(pos - hp.dec_sliding_window + 1, 0); j <= pos; ++j)
            mask[static_cast<size_t>(j % C)] = mask::open_f16();
        ggml_backend_tensor_set(sb.id, &s.stream_last_token, 0, sizeof(int32_t));
        // Rows of consumed tokens get dropped between passes, so the row index is relative to
        // embeds_base: position 50 with embeds_base 44 is row 6.
        ggml_backend_tensor_set(sb.audio, s.stream_audio_embeds.data() + static_cast<size_t>(pos - s.embeds_base) * H,
                                0, H * sizeof(float));
        ggml_backend_tensor_set(sb.position, &pos, 0, sizeof(int32_t));
        ggml_backend_tensor_set(sb.kv_idx, &slot, 0, sizeof slot);
        ggml_backend_tensor_set(sb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (scratch::compute(s, sb.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
        if (debug::enabled() && pos == s.stream_delay + m.n_left_pad_tokens + 1 + 7) {
            s.stream_dump_logits_gen8.resize(static_cast<size_t>(hp.dec.vocab_size));
            ggml_backend_tensor_get(sb.logits, s.stream_dump_logits_gen8.data(), 0,
                                    s.stream_dump_logits_gen8.size() * sizeof(float));
        }
        // The graph picks the token itself, so one integer is copied back per step instead of a
        // whole row of logits.
        int32_t next = 0;
        ggml_backend_tensor_get(sb.argmax, &next, 0, sizeof next);
        s.stream_last_token = next;
        // Last token and position advance together after a completed step, so a later pass resumes
        // at the next audio token after an abort. The position also moves past an end-of-stream
        // token, which is not added to the text.
        s.stream_dec_pos += 1;
        if (next == m.eos_id) {
            s.stream_eos_seen = true;
            break;
        }
        s.stream_generated.push_back(next);
    }
    // Warns only if audio remained beyond the cap and decoding did not end by itself; s.truncated
    // keeps later passes from repeating the warning.
    if (hp.dec.max_position_embeddings < limit && !s.stream_eos_seen && s.stream_dec_pos >= hp.dec.max_position_embeddings && !s.truncated) {
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
                "be incomplete.",
                hp.dec.max_position_embeddings);
    }
    return HARKWELL_OK;
}

}  // namespace

bool accepts_ext_kind(const harkwell_model *, harkwell_ext_slot slot, uint32_t kind) {
    return slot == HARKWELL_EXT_SLOT_STREAM && kind == HARKWELL_EXT_VRST;
}

// Makes the same checks as stream_begin but leaves the session unchanged.
harkwell_status stream_validate(harkwell_session * session, const harkwell_run_params *,
                                const harkwell_stream_params * stream) {
    if (model_of(session) == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const StreamExt * ext = nullptr;
    return check_stream(stream, ext);
}

harkwell_status stream_begin(harkwell_session * session, const harkwell_run_params *,
                             const harkwell_stream_params * stream) {
    const Model * mp = model_of(session);
    if (mp == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const Model & m = *mp;
    auto & s = static_cast<Session &>(*session);
    const StreamExt * ext = nullptr;
    // Parameters are checked before the reset, so a rejected call leaves a stream already in
    // progress as it was.
    if (harkwell_status st = check_stream(stream, ext); st != HARKWELL_OK) return st;
    const int delay = ext != nullptr && ext->num_delay_tokens != -1 ? ext->num_delay_tokens
                                                                     : m.hp.default_num_delay_tokens;
    const int interval = ext != nullptr && ext->process_interval_ms != -1 ? ext->process_interval_ms : 1000;
    // Must come before the delay is stored, since the reset sets stream_delay back to -1.
    stream_reset(session);
    s.stream_delay = delay;
    s.process_interval_ms = interval;
    // Zero context for the first pass: two mel frames for the first convolution and one frame of
    // enc_d_model values for the second.
    s.conv0_cache.assign(static_cast<size_t>(2) * m.hp.enc_num_mel_bins, 0.0f);
    s.conv1_cache.assign(static_cast<size_t>(m.hp.enc_d_model), 0.0f);
    s.t_mel_us = s.t_conv_us = s.t_enc_us = s.t_enc_compute_us = s.t_dec_us = 0;
    s.enc_kv.free();
    if (!causal_lm::kv_init(s.enc_kv, m.backend, k_enc_ring_slots, m.hp.enc_n_heads, m.hp.enc_head_dim,
                            m.hp.enc_n_layers, GGML_TYPE_F32)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_clear(s.enc_kv.buf, 0);
    // The decoder ring holds the sliding window, and at least the prompt.
    const int need = std::max(m.hp.dec_sliding_window, delay + m.n_left_pad_tokens + 1);
    // A decoder cache that is already big enough is kept and cleared below; a smaller one is
    // reallocated.
    if (s.kv.k == nullptr || s.kv.n_ctx < need) {
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m.backend, need, m.hp.dec.n_kv_heads, m.hp.dec.head_dim, m.hp.dec.n_layers,
                                family_setup::kv_element(s.kv_type))) {
            log_msg(HARKWELL_LOG_ERROR,
                    "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }
    ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.head = s.kv.used = 0;
    // The scales depend on the delay, so they have to match this stream's delay before any
    // decoding.
    if (harkwell_status st = compute_ada_scales(s, m, delay); st != HARKWELL_OK) return st;
    debug::init();
    // Set last: after any failure above the stream stays closed, and feed and finalize reject it.
    s.stream_open = true;
    return HARKWELL_OK;
}

// Appends the samples and runs a pass once enough new audio has gathered; otherwise it just
// reports the state. With null `pcm` or n <= 0 nothing is added, but the update is still filled.
harkwell_status stream_feed(harkwell_session * session, const float * pcm, int32_t n, harkwell_stream_update * update) {
    const Model * mp = model_of(session);
    if (mp == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<Session &>(*session);
    // Without a begun stream (after a reset or a finalize) there is nothing to feed.
    if (!s.stream_open) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    if (n > 0 && pcm != nullptr) s.stream_pcm.insert(s.stream_pcm.end(), pcm, pcm + n);
    const int64_t r = rate_of(*mp);
    s.stream_audio_us = (s.pcm_dropped + static_cast<int64_t>(s.stream_pcm.size())) * 1000000 / r;
    bool changed = false;
    const int64_t retained = static_cast<int64_t>(s.stream_pcm.size());
    // Counts samples added since the last pass: 1000 ms at 16000 Hz needs 16000. If the pass fails
    // the mark stays put, so the next feed tries again at once.
    if (retained - s.pcm_at_last_process >= static_cast<int64_t>(s.process_interval_ms) * r / 1000) {
        if (harkwell_status st = stream_process(s, *mp, false, changed); st != HARKWELL_OK) return st;
        // The size is read again because the pass may have trimmed the front of stream_pcm.
        s.pcm_at_last_process = static_cast<int64_t>(s.stream_pcm.size());
    }
    s.replace_nul_bytes();
    fill_update(update, changed, static_cast<int32_t>(s.stream_revision), s.stream_audio_us / 1000,
                s.stream_committed_us / 1000);
    return HARKWELL_OK;
}

harkwell_status stream_finalize(harkwell_session * session, harkwell_stream_update * update) {
    const Model * mp = model_of(session);
    if (mp == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<Session &>(*session);
    if (!s.stream_open) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    bool changed = false;
    // If this fails, the stream remains open, since stream_open is cleared only after success.
    if (harkwell_status st = stream_process(s, *mp, true, changed); st != HARKWELL_OK) return st;
    s.stream_open = false;
    const int64_t ms = (s.pcm_dropped + static_cast<int64_t>(s.stream_pcm.size())) * 1000 / rate_of(*mp);
    s.replace_nul_bytes();
    fill_update(update, true, static_cast<int32_t>(s.stream_revision), ms, ms);
    return HARKWELL_OK;
}

// Clears the stream's progress and frees the encoder ring, but keeps the decoder cache for
// stream_begin to reuse and leaves the published text in place.
harkwell_status stream_reset(harkwell_session * session) {
    if (session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<Session &>(*session);
    s.stream_open = false;
    s.stream_pcm.clear();
    s.pcm_at_last_process = 0;
    s.stream_delay = -1;
    s.enc_kv.free();
    s.enc_frames_done = s.ring_fill = s.ring_base = 0;
    s.conv0_cache.clear();
    s.conv1_cache.clear();
    s.mel_frames_done = 0;
    s.pcm_dropped = 0;
    s.embeds_base = 0;
    s.stream_audio_embeds.clear();
    s.stream_prefilled = s.stream_eos_seen = false;
    s.audio_tokens_done = s.stream_dec_pos = s.stream_last_token = 0;
    s.stream_generated.clear();
    s.stream_dump_logits.clear();
    s.stream_dump_logits_gen8.clear();
    s.final_audio_tokens = -1;
    return HARKWELL_OK;
}

// Works on a timeline where P samples of silence precede the audio, so fed sample k sits at P + k.
// Early returns with HARKWELL_OK mean there is not enough audio yet, and the published text stays
// as it was.
harkwell_status stream_process(Session & s, const Model & m, bool final, bool & changed) {
    changed = false;
    const HParams & hp = m.hp;
    const std::string before = s.full_text;
    if (m.mel == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (s.stream_pcm.empty() && !final) return HARKWELL_OK;
    // Samples per audio token: a hop of 160 and 8 frames per token give 1280, so 32 left pads make
    // P = 40960.
    const int64_t spt = static_cast<int64_t>(hp.hop_length) * hp.audio_length_per_tok;
    const int64_t P = m.n_left_pad_tokens * spt;
    const int64_t D = s.pcm_dropped;
    const int64_t T = D + static_cast<int64_t>(s.stream_pcm.size());
    const int F = s.mel_frames_done;
    // The mel is recomputed from four frames before the first new one, so that new frames are not
    // computed at the very edge of the buffer. embed_and_encode skips the overlap through F - Fp.
    const int Fp = std::max(F, 4) - 4;
    const int ds = hp.downsample;

    const int64_t ws = static_cast<int64_t>(Fp) * hp.hop_length;
    // The final window rounds the audio up to whole tokens, then adds the delay and right pads.
    // With spt 1280, P 40960, T 20000 and delay 6: 40960 + 20480 + 17 * 1280 = 83200.
    const int64_t we = final ? P + (T + spt - 1) / spt * spt + (s.stream_delay + k_right_pad_tokens) * spt : P + T;
    if (we <= ws) return HARKWELL_OK;
    // The mel front end takes its length as an int.
    if (we - ws > INT32_MAX) return HARKWELL_ERR_INPUT_TOO_LONG;
    int n_mels = 0, n_frames = 0;
    {
        std::vector<float> buf(static_cast<size_t>(we - ws), 0.0f);
        // Copies only the part of the window covered by retained PCM; the zeros left on either
        // side are the padding silence.
        for (int64_t v = std::max(ws, P + D); v < std::min(we, P + T); ++v)
            buf[static_cast<size_t>(v - ws)] = s.stream_pcm[static_cast<size_t>(v - P - D)];
        // The window start does not move back during a stream, so samples before it are finished
        // with. They are erased after the copy, whose indices use the old D.
        if (ws > P + D) {
            const int64_t drop = std::min<int64_t>(ws - (P + D), static_cast<int64_t>(s.stream_pcm.size()));
            s.stream_pcm.erase(s.stream_pcm.begin(), s.stream_pcm.begin() + drop);
            s.pcm_dropped += drop;
            // The mark is an index into the retained samples and shifts with them: a mark of 16000
            // after dropping 9600 becomes 6400.
            s.pcm_at_last_process = std::max<int64_t>(0, s.pcm_at_last_process - drop);
        }
        const int64_t t_mel = ggml_time_us();
        const int st = m.mel->compute(buf.data(), static_cast<int>(buf.size()), s.mel_buf, n_mels, n_frames, s.n_threads);
        s.t_mel_us += ggml_time_us() - t_mel;
        if (st != HARKWELL_OK) return st;
    }
    if (n_mels != hp.enc_num_mel_bins) return HARKWELL_ERR_GGUF_LOAD;

    int usable = 0;
    if (final) {
        usable = Fp + n_frames;
        if (usable < 5) return HARKWELL_OK;
        // Same formula as encoder_frames, divided by the stacking factor: 520 frames give (518 / 2
        // + 1) / 4 = 65 tokens with ds = 4.
        s.final_audio_tokens = ((usable - 2) / 2 + 1) / ds;
    } else {
        // Before the end, frame k counts only if k * hop + win_length fits in the audio so far,
        // because later frames could still change. With we = 56960, win 400 and hop 160, q / hop
        // is 353 and 354 frames are complete.
        const int64_t q = we - hp.win_length;
        const int64_t complete = (q < 0 ? -1 : q / hp.hop_length) + 1;
        usable = static_cast<int>(std::min<int64_t>(Fp + n_frames, complete));
        if (usable < 5) return HARKWELL_OK;
    }
    int n_new = usable - F;
    // Whole audio tokens only: 354 new frames with ds = 4 become 352, or 44 tokens. The 2 left
    // over are not counted as done and are computed again in the next pass.
    n_new -= n_new > 0 ? n_new % (2 * ds) : 0;
    if (n_new > 0)
        if (harkwell_status st = embed_and_encode(s, m, F - Fp, n_new); st != HARKWELL_OK) return st;

    const int64_t t_dec = ggml_time_us();
    const int L = s.stream_delay + m.n_left_pad_tokens + 1;
    if (!s.stream_prefilled && s.audio_tokens_done >= L)
        if (harkwell_status st = prefill(s, m); st != HARKWELL_OK) return st;
    // Also runs right after a prefill in the same pass: with 44 tokens ready and L = 39, positions
    // 39 to 43 are decoded at once.
    if (s.stream_prefilled && !s.stream_eos_seen && s.stream_dec_pos < s.audio_tokens_done)
        if (harkwell_status st = steps(s, m, final); st != HARKWELL_OK) return st;
    s.t_dec_us += ggml_time_us() - t_dec;

    const bool dumping = debug::enabled();
    // Embeddings behind the decoder position are not read again, so they are dropped and
    // embeds_base takes over their count. While dumping they are kept for dump_stream.
    if (!dumping && s.stream_dec_pos > s.embeds_base) {
        const int drop = std::min<int>(s.stream_dec_pos - s.embeds_base,
                                       static_cast<int>(s.stream_audio_embeds.size() / static_cast<size_t>(hp.dec.hidden_size)));
        s.stream_audio_embeds.erase(s.stream_audio_embeds.begin(),
                                    s.stream_audio_embeds.begin() + static_cast<int64_t>(drop) * hp.dec.hidden_size);
        s.embeds_base += drop;
    }
    if (final && dumping) dump_stream(s, m);
    if (final && env::flag("HARKWELL_VOXTRAL_REALTIME_STREAM_TIMING")) {
        const double mel = s.t_mel_us / 1e3, conv = s.t_conv_us / 1e3, enc = s.t_enc_us / 1e3,
                     comp = s.t_enc_compute_us / 1e3, dec = s.t_dec_us / 1e3;
        // The encoder's compute time is part of `enc`, so it is left out of the sum.
        const double sum = mel + conv + enc + dec;
        const auto pct = [&](double v) { return sum > 0 ? 100.0 * v / sum : 0.0; };
        log_msg(HARKWELL_LOG_DEBUG,
                "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
                "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
                mel, pct(mel), conv, pct(conv), enc, pct(enc), comp, enc - comp, dec, pct(dec), sum);
        log_msg(HARKWELL_LOG_DEBUG,
                "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
                s.stream_pcm.size(), static_cast<double>(s.stream_pcm.size()) / rate_of(m),
                s.stream_audio_embeds.size() / static_cast<size_t>(hp.dec.hidden_size), s.audio_tokens_done);
    }
    // The whole token list is turned into text each pass, so the published result replaces the
    // earlier one rather than extending it.
    const std::string text = detok_generated(m, s.stream_generated);
    publish(s, text, T * 1000 / rate_of(m));
    changed = text != before || final;
    return HARKWELL_OK;
}

}  // namespace harkwell::voxtral_realtime
