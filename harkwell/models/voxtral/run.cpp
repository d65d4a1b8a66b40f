// Voxtral single run: windows, mel, encoder per window, prompt, prefill (whole or in chunks), greedy steps.
#include <algorithm>

#include "core/audio_llm/audio_llm_run.h"
#include "core/backend.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/run_budget.h"
#include "core/session_scratch.h"
#include "core/unicode.h"
#include "ggml-backend.h"
#include "models/voxtral/voxtral.h"

namespace harkwell::voxtral {

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Encoder and projector of every window into s.audio_embeds; compute time into enc_us.
harkwell_status encode_windows(VoxtralSession & s, const VoxtralModel & m, const WindowGeometry & g, int64_t W,
                               int n_frames, bool dumping) {
    const VoxtralHParams & hp = m.hp;
    const int64_t h = hp.dec.hidden_size;
    // Holds one window in frame order and is overwritten for each window.
    std::vector<float> frames(static_cast<size_t>(g.frames) * hp.encoder_num_mel_bins);
    for (int64_t w = 0; w < W; ++w) {
        // An abort is noticed between windows here, so a window already being computed is finished
        // first.
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        // Each window gets its own graph in a renewed context, which is why the output is copied
        // out at the end of the same pass and no tensor is kept for the next one.
        if (!scratch::renew_compute_ctx(s, 32 * kMiB)) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral run: ggml_init (encoder) failed — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        const EncoderBuild eb = build_encoder_graph(s.compute_ctx, m.w, hp, g.frames, s.enc_use_flash);
        if (eb.graph == nullptr || eb.output == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        if (!scratch::alloc_graph(s, eb.graph)) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral run: encoder graph allocation failed — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        // Window w begins at frame w * g.frames of the whole mel; with 3000 frames per window,
        // window 2 begins at frame 6000.
        frames_major(s.mel, hp.encoder_num_mel_bins, n_frames, static_cast<int>(w * g.frames), g.frames, frames.data());
        ggml_backend_tensor_set(eb.input, frames.data(), 0, frames.size() * sizeof(float));
        const int64_t t0 = ggml_time_us();
        const int st = scratch::compute(s, eb.graph);
        // The time adds up over the windows and covers the compute call alone, not graph building
        // or uploads. The caller sets the counter to zero beforehand.
        s.encode_us += ggml_time_us() - t0;
        if (st != GGML_STATUS_SUCCESS) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral run: encoder compute failed (%d)", st);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        // Only the first window is dumped, because the tensor names carry no window number and
        // later windows would repeat them.
        if (w == 0 && dumping) {
            for (size_t i = 0; i < eb.blocks.size(); ++i) {
                char name[64];
                std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
                debug::dump_tensor(name, eb.blocks[i], "enc.block");
            }
            debug::dump_tensor("enc.out", eb.enc_out, "enc");
            debug::dump_tensor("proj.out", eb.proj_out, "proj");
        }
        // Windows are laid end to end in audio_embeds, which the caller must have sized for all of
        // them. With 375 tokens of width 3072, window 1 starts at float 1152000.
        ggml_backend_tensor_get(eb.output, s.audio_embeds.data() + static_cast<size_t>(w * g.tokens * h), 0,
                                static_cast<size_t>(g.tokens * h) * sizeof(float));
    }
    return HARKWELL_OK;
}

// Runs the entire prompt through one graph and leaves the next-token scores in logits. The caller
// must have renewed the compute context and cleared the cache, and logits must already have the
// size of the vocabulary, since that size decides how much is read back.
harkwell_status prefill_whole(VoxtralSession & s, const VoxtralModel & m, const std::vector<int> & ids, int A,
                              int suffix, bool dumping, std::vector<float> & logits) {
    const int T = static_cast<int>(ids.size());
    const audio_llm::PrefillSpec spec{.T = T, .N = A, .prefix_len = k_audio_start, .suffix_len = suffix,
                                      .use_flash = s.dec_use_flash, .last_only = !dumping};
    const PrefillBuild pb = build_prefill_graph(s.compute_ctx, m, s.kv, spec);
    if (pb.graph == nullptr || pb.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, pb.graph)) {
        log_msg(HARKWELL_LOG_ERROR,
                "voxtral run: prefill graph allocation failed — out of memory. Lower harkwell_session_params.n_ctx or "
                "shorten the audio.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // The ids are a vector of int copied as int32_t, which relies on int being 32 bits wide.
    ggml_backend_tensor_set(pb.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pb.audio_in, s.audio_embeds.data(), 0,
                            static_cast<size_t>(A) * m.hp.dec.hidden_size * sizeof(float));
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pb.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    // The mask grows with the square of the prompt: 1000 tokens need a million half floats, about
    // 2 MB. Chunked prefill keeps one side of it down to the chunk size.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(pb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const int st = scratch::compute(s, pb.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run: prefill compute failed (%d)", st);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (dumping) {
        audio_llm::dump_prefill(pb, "dec.logits_raw", true);
    }
    ggml_backend_tensor_get(pb.logits, logits.data(), 0, logits.size() * sizeof(float));
    return HARKWELL_OK;
}

}  // namespace

// Turns the front end's layout, where all frames of a bin lie together, into one where all bins of
// a frame lie together. With 128 bins, 6000 frames and first = 3000, the value for t = 1 and b = 2
// is read from mel[15001] and written to out[130]. Nothing is checked here: first + count must not
// exceed n_frames, or the read runs into the next bin's row or past the buffer.
void frames_major(const std::vector<float> & mel, int n_mels, int n_frames, int first, int count, float * out) {
    for (int t = 0; t < count; ++t)
        for (int b = 0; b < n_mels; ++b)
            out[static_cast<size_t>(t) * n_mels + b] = mel[static_cast<size_t>(b) * n_frames + first + t];
}

// Feeds the prompt through the cache K tokens at a time, each chunk attending to the slots written
// by those before it, so the chunks must run in order. The audio embeddings take the place of
// positions a to a + A - 1. K must be positive, and only the last chunk writes logits.
harkwell_status prefill_chunked(VoxtralSession & s, const VoxtralModel & m, const std::vector<int> & ids,
                                int a, int A, int K, std::vector<float> & logits) {
    const int T = static_cast<int>(ids.size());
    const int64_t h = m.hp.dec.hidden_size;
    // Rounds up, so a remainder gets a shorter chunk of its own: 1000 tokens in chunks of 400 make
    // three.
    const int n_chunks = (T + K - 1) / K;
    log_msg(HARKWELL_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, n_chunks, K);
    // No chunk has more than min(T, K) rows or more than T columns, so this one allocation serves
    // all of them.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * std::min(T, K));
    std::vector<int32_t> positions(static_cast<size_t>(K));
    std::vector<int64_t> kv_idx(static_cast<size_t>(K));
    for (int i = 0; i < n_chunks; ++i) {
        // The chunk covers positions p up to but not including k. Take T = 1000, K = 400, a = 3
        // and A = 990: chunk 0 has b = 3 and u = 397, chunk 1 has b = 0 and u = 400, and chunk 2
        // has c = 200, b = 0 and u = 193, which leaves 7 text tokens after the audio.
        const int p = i * K;
        const int c = std::min(T - p, K);
        const int k = p + c;
        // Text tokens ahead of the audio; the outer max gives zero for chunks that start beyond
        // it.
        const int b = std::max(0, std::min(k, a) - p);
        // Audio positions in the chunk, taken as the overlap of two ranges; the max turns an empty
        // overlap into zero.
        const int u = std::max(0, std::min(a + A, k) - std::max(a, p));
        const bool last = i == n_chunks - 1;
        if (!scratch::renew_compute_ctx(s, 64 * kMiB)) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral prefill: ggml_init failed — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        // The counts b, u and c - u - b split the chunk into text before, audio, and text after,
        // and always add up to c.
        const PrefillChunkBuild cb =
            build_prefill_chunk_graph(s.compute_ctx, m, s.kv, {c, k, b, u, c - u - b, s.dec_use_flash, last});
        if (cb.graph == nullptr || (last && cb.logits == nullptr)) return HARKWELL_ERR_GGUF_LOAD;
        if (!scratch::alloc_graph(s, cb.graph)) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.", i + 1,
                    n_chunks);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        // A graph may come without an id input, so the upload depends on it. When there is one, it
        // takes all c ids, audio placeholders included.
        if (cb.input_ids != nullptr)
            ggml_backend_tensor_set(cb.input_ids, ids.data() + p, 0, static_cast<size_t>(c) * sizeof(int32_t));
        // The offset counts from the start of the audio and not of the prompt: in the example
        // above chunk 2 starts at embedding 800 - 3 = 797.
        if (u > 0)
            ggml_backend_tensor_set(cb.audio_in, s.audio_embeds.data() + static_cast<size_t>(std::max(a, p) - a) * h, 0,
                                    static_cast<size_t>(u) * h * sizeof(float));
        for (int j = 0; j < c; ++j) {
            // Position and cache slot are the same number because the prompt fills the cache from
            // slot 0 without gaps.
            positions[static_cast<size_t>(j)] = p + j;
            kv_idx[static_cast<size_t>(j)] = p + j;
        }
        ggml_backend_tensor_set(cb.positions, positions.data(), 0, static_cast<size_t>(c) * sizeof(int32_t));
        ggml_backend_tensor_set(cb.kv_idx, kv_idx.data(), 0, static_cast<size_t>(c) * sizeof(int64_t));
        // The mask has c rows of k columns, since a chunk sees every slot up to its own end. It is
        // repacked from the start of the buffer each time, so the upload size must use k and c as
        // well.
        causal_lm::fill_prefill_chunk_mask(mask.data(), k, c, p);
        ggml_backend_tensor_set(cb.mask, mask.data(), 0, static_cast<size_t>(k) * c * sizeof(ggml_fp16_t));
        const int st = scratch::compute(s, cb.graph);
        if (st != GGML_STATUS_SUCCESS) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral prefill: chunk %d/%d compute failed (%d)", i + 1, n_chunks, st);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        if (last) {
            if (debug::enabled()) debug::dump_tensor("dec.logits_raw", cb.logits, "dec.logits_raw");
            ggml_backend_tensor_get(cb.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return HARKWELL_OK;
}

// Every window is padded to the file's window length: a window of 2^31 samples makes a second of audio
// gigabytes of front end and encoder before anything could refuse it.
harkwell_status check_window_budget(const VoxtralHParams & hp, const WindowGeometry & g, int64_t n) {
    // Costs are charged on the padded length, not on n, because that is what the front end and
    // encoder really process: a short clip costs a full window.
    return budget::check_run("voxtral", n, hp.sample_rate, [&](budget::RunCost & cost, int64_t samples) {
        const int64_t windows = window_count(samples, g.samples);
        const int64_t total = budget::mul(windows, g.samples);
        cost.tensor(total, 4, "stt.frontend.n_samples");
        cost.frontend(total, hp.n_fft, hp.hop_length, hp.num_mels, "stt.frontend.n_samples");
        cost.tensor(budget::mul(budget::mul(windows, g.frames), hp.encoder_d_model), 4, "stt.frontend.nb_max_frames");
        // Attention is charged for each window by itself, as windows are encoded separately, so
        // this cost grows linearly with the audio. A window of 3000 frames counts as 1500
        // positions.
        cost.attention(g.frames / 2, g.frames / 2, hp.encoder_n_heads, 1, windows, "stt.frontend.nb_max_frames");
    });
}

// Takes the audio from padding to text: mel, encoder, prompt, cache, prefill, then greedy steps,
// with each stage checking its sizes before the next allocates. The embeddings, mel and cache live
// in the session and are overwritten by the next run, so one session cannot serve two runs at the
// same time.
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n, const harkwell_run_params * params) {
    if (session == nullptr || pcm == nullptr || n <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const VoxtralModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const VoxtralModel & m = *mp;
    auto & s = static_cast<VoxtralSession &>(*session);
    const VoxtralHParams & hp = m.hp;
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    const bool dumping = debug::enabled();
    if (m.mel == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run: model has no MelFrontend");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }

    const WindowGeometry g = window_geometry(hp);
    const int64_t W = window_count(n, g.samples);
    // The front end takes its sample count as an int, so the padded length is tested in 64 bits
    // before it is narrowed.
    if (W * g.samples > INT32_MAX) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run: %lld windows of %lld samples exceed the front end's reach",
                static_cast<long long>(W), static_cast<long long>(g.samples));
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    // This has to come before the padded buffer is allocated, as the buffer's size follows from
    // the window length in the model file.
    if (const harkwell_status st = check_window_budget(hp, g, n); st != HARKWELL_OK) return st;
    std::vector<float> padded(static_cast<size_t>(W * g.samples), 0.0f);
    std::copy_n(pcm, n, padded.begin());
    const int64_t t_mel = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    const int ms = m.mel->compute(padded.data(), static_cast<int>(padded.size()), s.mel, n_mels, n_frames, s.n_threads);
    s.frontend_us = ggml_time_us() - t_mel;
    if (ms != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", harkwell_status_string(ms));
        return ms;
    }
    padded = {};
    if (n_mels != hp.encoder_num_mel_bins) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run: mel bins %d != %d", n_mels, hp.encoder_num_mel_bins);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Too few frames would send frames_major past the end of a row. Surplus frames are accepted
    // and left unread, which is why n_frames, and not W * g.frames, is passed on as the row
    // length.
    if (n_frames < W * g.frames) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run: mel frames %d < %lld*%d", n_frames, static_cast<long long>(W),
                g.frames);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (dumping) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }

    const int64_t h = hp.dec.hidden_size;
    const int64_t A64 = W * g.tokens;
    // Stopping at half the int range also leaves room for the later int sums of audio, prompt text
    // and reserve.
    if (A64 > INT32_MAX / 2) return HARKWELL_ERR_INPUT_TOO_LONG;  // far beyond any context
    const int A = static_cast<int>(A64);
    // encode_windows writes straight into this buffer, so it needs its full size first.
    s.audio_embeds.assign(static_cast<size_t>(A64 * h), 0.0f);
    if (!scratch::ensure_sched(s, m.weights.plan)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // encode_windows only adds to this counter, so a value from an earlier run must be cleared.
    s.encode_us = 0;
    if (harkwell_status st = encode_windows(s, m, g, W, n_frames, dumping); st != HARKWELL_OK) return st;

    std::vector<int> ids;
    int audio_start = 0, suffix = 0;
    if (harkwell_status st = build_run_prompt(m, params, A, ids, audio_start, suffix); st != HARKWELL_OK) return st;
    const int T = static_cast<int>(ids.size());
    const int32_t C = audio_llm::context_cap(s, hp.dec);
    // The prompt must leave at least k_gen_reserve slots free, or the run is refused before any
    // cache is allocated.
    if (static_cast<int64_t>(T) + k_gen_reserve > C) {
        log_msg(HARKWELL_LOG_ERROR,
                "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d incl. "
                "generation reserve). Shorten the audio (see harkwell_capabilities.max_audio_ms) or split it into "
                "segments.",
                A, T - A, C, T + k_gen_reserve);
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    // Room for output follows the audio length, but never drops below the reserve, which the check
    // above guarantees to fit. With a reserve of 256, A = 1500, T = 1505 and C = 4096, G is 1500
    // and N is 3005; with C = 2000 only 495 slots remain, so G is 495.
    const int G = std::min(std::max(k_gen_reserve, A), C - T);
    const int N = T + G;
    const int kv_ctx = causal_lm::pick_kv_cache_context(N, C);
    // The cache is kept between runs and only replaced when it is too small. The old one is freed
    // first, so the two never take up memory together.
    if (s.kv.k == nullptr || s.kv.n_ctx < kv_ctx) {
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m.backend, kv_ctx, hp.dec.n_kv_heads, hp.dec.head_dim,
                                hp.dec.n_layers, family_setup::kv_element(s.kv_type))) {
            log_msg(HARKWELL_LOG_ERROR,
                    "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                    "harkwell_session_params.n_ctx or shorten the audio.",
                    kv_ctx);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }

    // The decode time starts after the cache is allocated, and covers prefill as well as the
    // steps.
    const int64_t t_dec = ggml_time_us();
    // A reused cache still holds the previous run's keys and values, so it is wiped before the
    // prompt goes in.
    ggml_backend_buffer_clear(s.kv.buf, 0);
    if (!scratch::renew_compute_ctx(s, 64 * kMiB)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run: ggml_init (prefill) failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> logits(static_cast<size_t>(hp.dec.vocab_size));
    const int K = causal_lm::prefill_chunk_size();
    // A prompt of exactly K tokens still takes the single graph.
    if (K >= T) {
        if (harkwell_status st = prefill_whole(s, m, ids, A, suffix, dumping, logits); st != HARKWELL_OK) return st;
    } else {
        if (dumping)
            log_msg(HARKWELL_LOG_WARN,
                    "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                    "(per-chunk hidden states have no single-shot counterpart)",
                    T, K);
        configure_sched_n_threads(s.sched, s.n_threads);
        if (harkwell_status st = prefill_chunked(s, m, ids, audio_start, A, K, logits); st != HARKWELL_OK) return st;
    }
    // The prompt now fills slots 0 to T - 1, so the first generated token is written at slot T.
    s.kv.head = s.kv.used = T;
    // The first output token comes from the prefill's logits; the step graph only produces the
    // ones after it.
    const int32_t first = audio_llm::argmax(logits.data(), hp.dec.vocab_size);

    // One step graph is built and reused for every token, so its cache window must be wide enough
    // for the longest output from the start. N is rounded up to a power of two of at least 1024
    // and then held to the cache size: N = 3005 gives 4096, or n_ctx if that is smaller.
    int64_t k = 1024;
    while (k < N) k *= 2;
    const int max_n_kv = static_cast<int>(std::min<int64_t>(k, s.kv.n_ctx));
    if (!scratch::renew_compute_ctx(s, 16 * kMiB)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run: ggml_init (step) failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const StepBuild sb = build_step_graph(s.compute_ctx, m, s.kv, max_n_kv, s.dec_use_flash);
    if (sb.graph == nullptr || sb.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, sb.graph)) {
        log_msg(HARKWELL_LOG_ERROR,
                "voxtral run: step graph allocation failed — out of memory. Lower harkwell_session_params.n_ctx or "
                "shorten the audio.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    audio_llm::StepRunner runner(s.sched, sb);
    // greedy_decode calls this for each further token, so an abort is noticed between tokens and
    // ends the run without a result.
    const auto step = [&](int32_t token, int32_t position, int j, int32_t & next) -> harkwell_status {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        if (runner(token, position, next) != HARKWELL_OK) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral run: step compute failed (%d)", runner.compute_status());
            return HARKWELL_ERR_GGUF_LOAD;
        }
        if (dumping && j == 7) debug::dump_tensor("dec.logits_raw.gen8", sb.logits, "dec.step");
        return HARKWELL_OK;
    };
    audio_llm::GreedyResult gen;
    // Slots left behind the prompt in the step graph's window, such as 4096 - 1505 = 2591. The max
    // makes it zero instead of negative. This limit is separate from cap, which comes from G and
    // the session.
    const int budget = std::max(T, max_n_kv) - T;
    const int cap = audio_llm::run_token_cap(s, G);
    if (harkwell_status st = audio_llm::greedy_decode(first, T, hp.eos_id, cap, budget, step, gen); st != HARKWELL_OK)
        return st;
    s.decode_us = ggml_time_us() - t_dec;
    std::vector<int32_t> & out = gen.ids;
    // A last token other than the end id means that decoding stopped on a limit. A real end id is
    // removed so that it does not reach the text.
    if (out.back() != hp.eos_id) {
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "voxtral run: output truncated at %d tokens — decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(out.size()));
    } else {
        out.pop_back();
    }

    s.raw_text = m.tok.decode(out.data(), static_cast<int>(out.size()));
    s.full_text = unicode::trim_ascii(s.raw_text);
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    SegmentEntry seg;
    seg.text = s.full_text;
    seg.t0_ms = 0;
    // The end time uses the caller's n, so padding is not counted. The cast matters: in 32 bits n
    // * 1000 would overflow above 2147483 samples, about 134 seconds at 16 kHz.
    seg.t1_ms = static_cast<int64_t>(n) * 1000 / hp.sample_rate;
    s.segments.assign(1, std::move(seg));
    // A truncated run still stores its text and segment, so the caller can read the partial
    // transcript despite the error status.
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

}  // namespace harkwell::voxtral
