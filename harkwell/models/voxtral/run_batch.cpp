// Voxtral batched run: every window of every utterance through one encoder graph, every prompt through one
// batched prefill, the greedy steps of all utterances together; or one single run per utterance when the
// batched graphs cannot be used.
#include <algorithm>

#include "core/audio_llm/audio_llm_batch.h"
#include "core/backend.h"
#include "core/batch.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "core/unicode.h"
#include "ggml-backend.h"
#include "models/voxtral/voxtral.h"

namespace harkwell::voxtral {

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Front end result of one utterance. The windows field is set last, after all checks have passed,
// so a failure at any point leaves it at 0 and later stages pass the utterance over.
struct Utterance {
    std::vector<float> mel;
    int windows = 0;  // 0: takes no further part
    int frames = 0;
};

// Ties a slot of the batched encoder to the utterance and window it came from, so that the output
// can be handed back.
struct WindowRef {
    int utterance = 0;
    int window = 0;
};

// Gathers what the shared batch decoder needs from this family: messages, limits, graph builders
// and two callbacks. The finish callback keeps a reference to m and the bare counts pointer, so
// both must stay valid until run_lockstep returns.
audio_llm::LockstepFamily lockstep(VoxtralSession & s, const VoxtralModel & m, const int32_t * counts) {
    const VoxtralHParams & hp = m.hp;
    audio_llm::LockstepFamily f;
    f.texts.too_long = "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the "
                       "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
                       "harkwell_capabilities.max_audio_ms) or split it into segments.";
    f.texts.kv_alloc = "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
                       "harkwell_session_params.n_ctx or shorten the audio.";
    f.texts.prefill_ctx = "voxtral run_batch: ggml_init (prefill) failed — out of memory.";
    f.texts.prefill_alloc = "voxtral run_batch: prefill graph allocation failed — out of memory.";
    f.texts.step_ctx = "voxtral run_batch: ggml_init (step) failed — out of memory.";
    f.texts.step_alloc = "voxtral run_batch: step graph allocation failed — out of memory.";
    f.use_decoder(m.weights.plan, m.decoder_view(), hp.eos_id);
    f.context = audio_llm::context_cap(s, hp.dec);
    f.reserve = k_gen_reserve;
    f.prefill_ctx_mib = 64;
    f.step_ctx_mib = 32;
    f.ctx_failed = HARKWELL_ERR_OUT_OF_MEMORY;
    f.alloc_failed = HARKWELL_ERR_OUT_OF_MEMORY;
    f.decode_counts_prefill = true;
    // C is captured by value because f is a local that is returned. The output room follows the
    // same rule as a single run, using A_max for the audio length. With T = 400, A_max = 375, a
    // reserve of 256 and C = 4096, G is 375 and the cache gets 1024 slots, the first power of two
    // to hold 775.
    f.cache_plan = [C = f.context](int T, int A_max) {
        const int G = std::min(std::max(k_gen_reserve, A_max), C - T);
        int64_t kctx = 1024;
        while (kctx < static_cast<int64_t>(T) + G) kctx *= 2;
        return audio_llm::CachePlan{static_cast<int32_t>(std::min<int64_t>(kctx, C)), G};
    };
    f.use_graphs(m, s.dec_use_flash, build_prefill_graph_batched, build_step_graph_batched);
    // The trimmed text has to be made before raw is moved into the result. The duration comes from
    // the unpadded sample count.
    f.finish = [&m, counts](int32_t b, const std::vector<int32_t> & tokens) {
        std::string raw = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
        harkwell_session::ResultSet r =
            audio_llm::text_result(unicode::trim_ascii(raw), static_cast<int64_t>(counts[b]) * 1000 / m.hp.sample_rate);
        r.raw_text = std::move(raw);
        return r;
    };
    return f;
}

}  // namespace

// Null or empty arguments fail the whole call, while a bad utterance only fails itself. Mel runs
// in parallel, the windows of all usable utterances share one encoder pass, and the prompts and
// embeddings then go to run_lockstep as items in the caller's order.
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (session == nullptr || pcm == nullptr || counts == nullptr || n <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const VoxtralModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr || mp->mel == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const VoxtralModel & m = *mp;
    auto & s = static_cast<VoxtralSession &>(*session);
    const VoxtralHParams & hp = m.hp;
    debug::init();
    // The batched path needs flash attention in the encoder as well as a yes from lockstep_wanted;
    // otherwise each utterance goes through run.
    if (!s.enc_use_flash || !audio_llm::lockstep_wanted(s.dec_use_flash, n))
        return harkwell::run_serially(s, pcm, counts, n, run, params);

    const WindowGeometry g = window_geometry(hp);
    const int K = causal_lm::prefill_chunk_size();
    // The batched prefill is not split into chunks, so a single utterance that is too long sends
    // the whole batch down the serial path. Only audio tokens are counted, as the prompt is not
    // built yet: two windows of 375 tokens exceed a chunk size of 512.
    for (int32_t i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || counts[i] <= 0 || g.tokens <= 0) continue;
        const int64_t tokens = window_count(counts[i], g.samples) * g.tokens;
        if (tokens > K) {
            log_msg(HARKWELL_LOG_WARN,
                    "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially so "
                    "prefill can chunk",
                    i, static_cast<long long>(tokens), K);
            return harkwell::run_serially(s, pcm, counts, n, run, params);
        }
    }

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int threads = batch_threads(s);
    const int64_t t_mel = ggml_time_us();
    // Each worker writes only to its own element of u, so no lock is needed. A failed item also
    // returns true and is recognised later by its zero windows. The front end gets one thread per
    // call because the parallel work is across utterances.
    parallel_for_all(n, threads, [&](int i) {
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        const int64_t W = window_count(counts[i], g.samples);
        if (W * g.samples > INT32_MAX || check_window_budget(hp, g, counts[i]) != HARKWELL_OK) return true;
        std::vector<float> padded(static_cast<size_t>(W * g.samples), 0.0f);
        std::copy_n(pcm[i], counts[i], padded.begin());
        int n_mels = 0, n_frames = 0;
        Utterance & x = u[static_cast<size_t>(i)];
        if (m.mel->compute(padded.data(), static_cast<int>(padded.size()), x.mel, n_mels, n_frames, 1) != HARKWELL_OK)
            return true;
        if (n_mels != hp.encoder_num_mel_bins || n_frames < W * g.frames) return true;
        x.windows = static_cast<int>(W);
        x.frames = n_frames;
        return true;
    });
    const int64_t frontend_total = ggml_time_us() - t_mel;

    std::vector<WindowRef> windows;
    for (int32_t i = 0; i < n; ++i) {
        const Utterance & x = u[static_cast<size_t>(i)];
        for (int w = 0; w < x.windows; ++w) windows.push_back({i, w});
    }
    // With nothing to encode, the call itself succeeds and each utterance gets a result of its own
    // that carries the error.
    if (windows.empty()) {
        for (int32_t i = 0; i < n; ++i) s.batch_results.push_back(empty_result(HARKWELL_ERR_INVALID_ARGUMENT));
        return HARKWELL_OK;
    }
    if (!scratch::ensure_sched(s, m.weights.plan)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run_batch: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int64_t h = hp.dec.hidden_size;
    // Items keep the caller's indices, so a dropped utterance stays in place as an empty, inactive
    // entry and the results do not shift.
    std::vector<audio_llm::BatchItem> items(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const Utterance & x = u[static_cast<size_t>(i)];
        if (x.windows > 0)
            items[static_cast<size_t>(i)].audio.assign(static_cast<size_t>(x.windows) * g.tokens * h, 0.0f);
    }

    // Encoder over every window at once.
    if (!scratch::renew_compute_ctx(s, 64 * kMiB)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const int n_windows = static_cast<int>(windows.size());
    const EncoderBuildBatched eb =
        build_encoder_graph_batched(s.compute_ctx, m.w, hp, g.frames, n_windows, s.enc_use_flash);
    if (eb.graph == nullptr || eb.output == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, eb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral run_batch: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const size_t per_window = static_cast<size_t>(g.frames) * hp.encoder_num_mel_bins;
    {
        // The inner scope frees this host copy of every window before the encoder starts
        // computing.
        std::vector<float> in(per_window * windows.size());
        for (size_t j = 0; j < windows.size(); ++j) {
            const Utterance & x = u[static_cast<size_t>(windows[j].utterance)];
            // The row length is the utterance's own frame count, which varies across the batch.
            frames_major(x.mel, hp.encoder_num_mel_bins, x.frames, windows[j].window * g.frames, g.frames,
                         in.data() + j * per_window);
        }
        ggml_backend_tensor_set(eb.input, in.data(), 0, in.size() * sizeof(float));
    }
    const int64_t t_enc = ggml_time_us();
    if (scratch::compute(s, eb.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    const int64_t enc_total = ggml_time_us() - t_enc;
    const size_t window_floats = static_cast<size_t>(g.tokens) * h;
    for (size_t j = 0; j < windows.size(); ++j) {
        audio_llm::BatchItem & x = items[static_cast<size_t>(windows[j].utterance)];
        // The read offset follows the slot in the batch, the write offset the window within its
        // utterance. If utterance 0 has two windows and utterance 1 has one, slot 2 is written to
        // the start of utterance 1's audio.
        ggml_backend_tensor_get(eb.output, x.audio.data() + windows[j].window * window_floats,
                                j * window_floats * sizeof(float), window_floats * sizeof(float));
    }

    // Prompts.
    for (int32_t i = 0; i < n; ++i) {
        const Utterance & x = u[static_cast<size_t>(i)];
        if (x.windows <= 0) continue;
        audio_llm::BatchItem & item = items[static_cast<size_t>(i)];
        const int A = x.windows * g.tokens;
        int audio_start = 0, suffix = 0;
        // An utterance whose prompt fails is left inactive, and the others go on.
        if (build_run_prompt(m, params, A, item.ids, audio_start, suffix) != HARKWELL_OK) continue;
        item.place_audio(k_audio_start, A);
        item.active = true;
    }
    return audio_llm::run_lockstep(lockstep(s, m, counts), s, items, frontend_total, enc_total);
}

}  // namespace harkwell::voxtral
