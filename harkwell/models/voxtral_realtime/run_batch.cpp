// Voxtral Realtime batched run: one mel pass per utterance, one encoder graph over the padded batch, one batched
// prefill of the delay prompt, then one batched step per position until every utterance has used its audio or
// ended; or one single pass per utterance when the batched graphs cannot be used.
#include <algorithm>

#include "core/backend.h"
#include "core/batch.h"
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

// State of one lane. Status starts as an error, so a lane skipped at an early check reports
// HARKWELL_ERR_INVALID_ARGUMENT unless a check sets something more exact. Once decoding starts,
// last is the token to feed next and position is where it will be fed.
struct Utterance {
    bool active = false;
    harkwell_status status = HARKWELL_ERR_INVALID_ARGUMENT;
    // Band-major: band k of frame t sits at k * frames + t.
    std::vector<float> mel;
    int frames = 0;
    // Holds n_audio rows of hidden_size floats, only the lane's own rows without batch padding.
    std::vector<float> audio;
    int n_audio = 0;
    int32_t last = 0;
    int position = 0;
    bool done = true;
    std::vector<int32_t> generated;
};

// Each of the three graphs starts from a renewed context, so whatever a later stage needs from an
// earlier graph is first copied into host vectors or kept in the KV cache.
bool fresh_ctx(Session & s, size_t bytes) {
    if (scratch::renew_compute_ctx(s, bytes)) return true;
    log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return false;
}

// One batched step per position; a lane ends at the end token or when its audio is used up.
harkwell_status step_loop(Session & s, const Model & m, const StepBuildBatched & g, int n, int T_kv,
                          std::vector<Utterance> & u) {
    const int64_t H = m.hp.dec.hidden_size;
    // One row of T_kv entries per lane. It lives outside the loop because each step opens just one
    // more slot per running lane.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_kv) * n, mask::hidden_f16());
    for (int b = 0; b < n; ++b) {
        Utterance & x = u[static_cast<size_t>(b)];
        // Prefill has already produced one token, so a lane can be finished before the first step
        // if that token is the end token.
        x.done = !x.active || x.last == m.eos_id || x.position >= x.n_audio;
        // Slot x.position is opened too, since the coming step writes its own key and value there
        // and must see them. With position 3, entries 0 to 3 are open.
        if (x.active && x.position >= 0)
            for (int j = 0; j <= std::min(x.position, T_kv - 1); ++j)
                mask[static_cast<size_t>(b) * T_kv + j] = mask::open_f16();
    }
    std::vector<int32_t> tokens(static_cast<size_t>(n)), positions(static_cast<size_t>(n)), best(static_cast<size_t>(n));
    std::vector<int64_t> slots(static_cast<size_t>(n));
    std::vector<float> audio(static_cast<size_t>(n) * H);
    while (true) {
        // Checked once per step, so an abort waits for at most one graph run. The whole batch then
        // returns without results.
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        std::fill(audio.begin(), audio.end(), 0.0f);
        for (int b = 0; b < n; ++b) {
            const Utterance & x = u[static_cast<size_t>(b)];
            tokens[static_cast<size_t>(b)] = x.last;
            // Lanes that ended ride along at a slot they may overwrite: their own last one.
            const int p = std::min(x.position, T_kv - 1);
            // The position stays unclamped while the slot is clamped. A lane with n_audio = T_kv =
            // 50 that used up its audio rests at position 50, slot 49 and audio row 49, which
            // keeps every index in range until the longer-running lanes finish.
            positions[static_cast<size_t>(b)] = x.position;
            slots[static_cast<size_t>(b)] = p;
            // The token and the audio row of the same position go in together. Inactive lanes have
            // no rows and feed zeros.
            if (x.active && x.n_audio > 0) {
                const int row = std::min(x.position, std::max(x.n_audio - 1, 0));
                std::copy_n(x.audio.begin() + static_cast<int64_t>(row) * H, H,
                            audio.begin() + static_cast<int64_t>(b) * H);
            }
        }
        ggml_backend_tensor_set(g.ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (scratch::compute(s, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run_batch: step compute failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_get(g.argmax, best.data(), 0, best.size() * sizeof(int32_t));
        bool running = false;
        for (int b = 0; b < n; ++b) {
            Utterance & x = u[static_cast<size_t>(b)];
            // Finished lanes are still computed, because the graph has a fixed lane count, but
            // their output is dropped here and their position stays put.
            if (!x.active || x.done) continue;
            x.last = best[static_cast<size_t>(b)];
            // Advance first: the new token is fed at the next position, so the audio check below
            // asks whether that position still has a row.
            x.position += 1;
            if (x.last == m.eos_id) {
                x.done = true;
                continue;
            }
            x.generated.push_back(x.last);
            // With P = 39 and n_audio = 42, the steps run at positions 39, 40 and 41, then the
            // lane ends at 42. Together with the prefill token that makes four tokens.
            if (x.position < x.n_audio) {
                if (x.position < T_kv) mask[static_cast<size_t>(b) * T_kv + x.position] = mask::open_f16();
                running = true;
            } else {
                x.done = true;
            }
        }
        // Only a lane that goes on sets running, so the loop lasts as long as the longest-running
        // lane.
        if (!running) return HARKWELL_OK;
    }
}

}  // namespace

// On the batched path the session gets either one result per utterance, in input order, or none at
// all. A bad utterance only marks its own result and the call still returns HARKWELL_OK; a failure
// of a shared graph or allocation returns an error before anything is pushed.
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (session == nullptr || pcm == nullptr || counts == nullptr || n <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const Model *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty() || mp->mel == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const Model & m = *mp;
    auto & s = static_cast<Session &>(*session);
    const HParams & hp = m.hp;
    if (!s.dec_use_flash || debug::enabled() || n == 1) return harkwell::run_serially(s, pcm, counts, n, run, params);
    debug::init();

    const int64_t t0 = ggml_time_us();
    // Samples per audio token; 8 mel frames per token with a hop of 160 would give 1280.
    const int64_t spt = static_cast<int64_t>(hp.audio_length_per_tok) * hp.hop_length;
    const int D = hp.default_num_delay_tokens;
    const int M = hp.enc_num_mel_bins;
    std::vector<Utterance> u(static_cast<size_t>(n));
    int F_mel = 0;
    for (int32_t i = 0; i < n; ++i) {
        Utterance & x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || counts[i] <= 0) continue;
        // Rounds the audio up to whole tokens, then adds the left, delay and right padding. With
        // spt = 1280, 3000 samples take 3 tokens, or 3840 samples, before padding. The sum is done
        // in 64 bits, so the limit check below sees the true length.
        const int64_t len = spt * ((counts[i] + spt - 1) / spt + k_left_pad_tokens + D + k_right_pad_tokens);
        if (len > INT32_MAX) continue;
        std::vector<float> buf(static_cast<size_t>(len), 0.0f);
        // Everything outside the copied samples stays zero, which forms the silence on both sides.
        std::copy_n(pcm[i], counts[i], buf.begin() + k_left_pad_tokens * spt);
        int n_mels = 0, frames = 0;
        if (m.mel->compute(buf.data(), static_cast<int>(len), x.mel, n_mels, frames, s.n_threads) != HARKWELL_OK ||
            n_mels != M)
            continue;
        x.active = true;
        x.frames = frames;
        F_mel = std::max(F_mel, frames);
    }
    const int64_t t1 = ggml_time_us();
    // Used when no lane can be decoded: each utterance still gets an empty result with its own
    // status, so results keep matching inputs.
    const auto status_only = [&] {
        for (const Utterance & x : u) s.batch_results.push_back(empty_result(x.status));
        return HARKWELL_OK;
    };
    // F_mel is zero when no utterance yielded a mel. At this point all lanes still carry their
    // initial error status.
    if (F_mel <= 4) return status_only();
    if (!scratch::ensure_sched(s, m.weights.plan)) return HARKWELL_ERR_GGUF_LOAD;

    const int64_t t2 = ggml_time_us();
    if (!fresh_ctx(s, 64 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
    const EncoderBuildBatched eb = build_encoder_graph_batched(s.compute_ctx, m, F_mel, n, s.enc_use_flash);
    if (eb.graph == nullptr || eb.output == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, eb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    {
        std::vector<float> mel(static_cast<size_t>(M) * F_mel * n, 0.0f);
        for (int b = 0; b < n; ++b) {
            const Utterance & x = u[static_cast<size_t>(b)];
            if (!x.active) continue;
            float * lane = mel.data() + static_cast<size_t>(b) * F_mel * M;
            // Transposes band-major to frame-major. With M = 128 and 500 frames, band 2 of frame 5
            // moves from index 1005 to 642. Frames past the lane's end stay zero.
            for (int t = 0; t < x.frames; ++t)
                for (int k = 0; k < M; ++k) lane[static_cast<size_t>(t) * M + k] = x.mel[static_cast<size_t>(k) * x.frames + t];
        }
        ggml_backend_tensor_set(eb.mel, mel.data(), 0, mel.size() * sizeof(float));
        // Positions and mask are built from the padded length alone. Lane lengths play no part
        // here; the surplus output rows are cut off after the run.
        set_encoder_inputs(eb.positions, eb.mask, eb.t_enc, hp.enc_sliding_window);
    }
    if (scratch::compute(s, eb.graph) != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run_batch: encoder compute failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int64_t H = hp.dec.hidden_size;
    const int T_tok = eb.n_audio_tokens;
    {
        std::vector<float> out(static_cast<size_t>(H) * T_tok * n);
        ggml_backend_tensor_get(eb.output, out.data(), 0, out.size() * sizeof(float));
        for (int b = 0; b < n; ++b) {
            Utterance & x = u[static_cast<size_t>(b)];
            if (!x.active) continue;
            // Counts from the lane's own frames, not the padded F_mel, and drops an incomplete
            // last group: 203 encoder frames with a downsample of 4 give 50 tokens.
            x.n_audio = std::min(encoder_frames(x.frames) / hp.downsample, T_tok);
            if (x.n_audio < 1) {
                x.active = false;
                continue;
            }
            const auto lane = out.begin() + static_cast<int64_t>(b) * T_tok * H;
            x.audio.assign(lane, lane + static_cast<int64_t>(x.n_audio) * H);
        }
    }
    const int64_t t3 = ggml_time_us();
    // Must come before the prefill and step graphs are built, as both take s.ada_scale_all.
    if (compute_ada_scales(s, m, D) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;

    // The begin token followed by pad tokens, the same for all lanes, so prefill needs no per-lane
    // length. With 32 left-pad tokens and a delay of 6, P would be 39.
    std::vector<int32_t> prompt(static_cast<size_t>(1 + k_left_pad_tokens + D), m.pad_id);
    prompt[0] = m.bos_id;
    const int P = static_cast<int>(prompt.size());
    int F = P;
    for (int b = 0; b < n; ++b) {
        Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) continue;
        // Prefill consumes P audio rows and at least one more must remain for the step loop, so a
        // lane with exactly P rows is dropped too.
        if (x.n_audio <= P) {
            x.active = false;
            continue;
        }
        if (hp.dec.max_position_embeddings > 0 && x.n_audio >= hp.dec.max_position_embeddings) {
            log_msg(HARKWELL_LOG_ERROR,
                    "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                    "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                    "harkwell_capabilities.max_audio_ms.",
                    b, x.n_audio, hp.dec.max_position_embeddings);
            x.active = false;
            x.status = HARKWELL_ERR_INPUT_TOO_LONG;
            continue;
        }
        x.status = HARKWELL_OK;
        F = std::max(F, x.n_audio);
    }
    // Each surviving lane has more than P rows, so F still equal to P means that none survived.
    if (F <= P) return status_only();

    // Doubles until strictly above F, so 1500 gives 2048 and 1024 also gives 2048. Coarse sizes
    // let later batches of similar length reuse the cache. The model cap may lower it, but it
    // stays above F because longer lanes were rejected.
    int64_t cap = 1024;
    while (cap <= F) cap *= 2;
    if (hp.dec.max_position_embeddings > 0 && hp.dec.max_position_embeddings < cap) cap = hp.dec.max_position_embeddings;
    const int c = static_cast<int>(cap);
    const int T_kv = std::min(c, F);
    // A cache with a different lane count cannot be reused, while a larger context can. The
    // recorded sizes are zeroed before allocating, so a failed attempt leaves no stale sizes
    // behind.
    if (!(s.kv_batched.k != nullptr && s.kv_batched_n == n && s.kv_batched_ctx >= c)) {
        s.kv_batched.free();
        s.kv_batched_n = s.kv_batched_ctx = 0;
        if (!causal_lm::kv_init_batched(s.kv_batched, m.backend, c, hp.dec.n_kv_heads, hp.dec.head_dim,
                                        hp.dec.n_layers, n,
                                        family_setup::kv_element(s.kv_type))) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        s.kv_batched_n = n;
        s.kv_batched_ctx = c;
    }
    ggml_backend_buffer_clear(s.kv_batched.buf, 0);

    // Inactive lanes get a valid position as well, since they pass through the graphs and need a
    // slot inside T_kv.
    for (Utterance & x : u) {
        x.last = 0;
        x.position = P;
        x.generated.clear();
    }
    const int64_t t4 = ggml_time_us();
    if (!fresh_ctx(s, 64 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
    const PrefillBuildBatched pg =
        build_prefill_graph_batched(s.compute_ctx, m, s.kv_batched, s.ada_scale_all, P, n, s.dec_use_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, pg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    {
        // Slots count from 0 within each lane, without a lane offset. The last index is P - 1 for
        // all lanes because the prompts are equally long.
        std::vector<int32_t> ids(static_cast<size_t>(P) * n), last(static_cast<size_t>(n), P - 1),
            positions(static_cast<size_t>(P));
        std::vector<float> audio(static_cast<size_t>(P) * n * H, 0.0f);
        std::vector<int64_t> slots(static_cast<size_t>(P) * n);
        for (int b = 0; b < n; ++b) {
            std::copy(prompt.begin(), prompt.end(), ids.begin() + static_cast<int64_t>(b) * P);
            for (int t = 0; t < P; ++t) slots[static_cast<size_t>(b) * P + t] = t;
            const Utterance & x = u[static_cast<size_t>(b)];
            // Reading P rows stays in bounds because active lanes have n_audio > P.
            if (x.active)
                std::copy_n(x.audio.begin(), static_cast<int64_t>(P) * H, audio.begin() + static_cast<int64_t>(b) * P * H);
        }
        for (int t = 0; t < P; ++t) positions[static_cast<size_t>(t)] = t;
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(P) * P);
        causal_lm::fill_prefill_chunk_mask(mask.data(), P, P, 0);
        ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ggml_backend_tensor_set(pg.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
        ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    }
    if (scratch::compute(s, pg.graph) != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run_batch: prefill compute failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    {
        std::vector<int32_t> first(static_cast<size_t>(n));
        ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
        for (int b = 0; b < n; ++b) {
            Utterance & x = u[static_cast<size_t>(b)];
            x.last = first[static_cast<size_t>(b)];
            if (x.active) x.generated.push_back(x.last);
        }
    }
    // The step graph is built once and run for every position. The prefill's keys and values
    // survive the renewed context because they live in s.kv_batched.
    if (!fresh_ctx(s, 32 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
    const StepBuildBatched sg =
        build_step_graph_batched(s.compute_ctx, m, s.kv_batched, s.ada_scale_all, T_kv, n, s.dec_use_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, sg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    if (harkwell_status st = step_loop(s, m, sg, n, T_kv, u); st != HARKWELL_OK) return st;
    const int64_t t5 = ggml_time_us();

    int64_t a = 0;
    for (const Utterance & x : u) a += x.active ? 1 : 0;
    // Stage times are shared evenly among the decoded lanes: 90 ms over 3 lanes reports 30 ms
    // each. The floor of 1 rules out a division by zero.
    a = std::max<int64_t>(a, 1);
    for (int b = 0; b < n; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) {
            s.batch_results.push_back(empty_result(x.status));
            continue;
        }
        harkwell_session::ResultSet r;
        r.full_text = detok_generated(m, x.generated);
        r.raw_text = m.tok.decode(x.generated.data(), static_cast<int>(x.generated.size()));
        r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
        r.has_result = true;
        r.status = HARKWELL_OK;
        SegmentEntry seg;
        seg.text = r.full_text;
        // Uses the caller's sample count, not the padded length: 48000 samples at 16 kHz end at
        // 3000 ms. The 64-bit cast keeps the product from overflowing on long audio.
        seg.t1_ms = static_cast<int64_t>(counts[b]) * 1000 / hp.sample_rate;
        r.segments.push_back(std::move(seg));
        r.frontend_us = (t1 - t0) / a;
        r.encode_us = (t3 - t2) / a;
        r.decode_us = (t5 - t4) / a;
        s.batch_results.push_back(std::move(r));
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::voxtral_realtime
