// Qwen3-ASR batched run: one parallel front-end pass, one batched encoder graph, one batched prefill and the
// shared batched step loop; or run once per utterance when the batched graphs cannot be used.
#include <algorithm>
#include <cstdio>

#include "core/audio_llm/audio_llm_batch.h"
#include "core/backend.h"
#include "core/batch.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/qwen3_asr/qwen3_asr.h"
#include "models/qwen3_asr/run_steps.h"

namespace harkwell::qwen3_asr {

namespace {

// Transcribes several utterances together by sending them through one mel pass, one encoder graph
// and one shared decoding loop. run_batch checks its arguments, falls back to serial runs when
// lockstep is not wanted, and encodes the language hint once for the whole batch.
// encode_all_batched then fills one slot per utterance, and each active slot becomes a prompt plus
// its audio rows for run_lockstep, whose callbacks come from lockstep. Slot b means utterance b at
// each stage, so an utterance that cannot be encoded stays in place as an inactive slot instead of
// shifting the others.
struct Utterance {
    // Set once the mel is computed and withdrawn again if the timing yields no chunks; later steps
    // skip the slot while it is false.
    bool active = false;
    std::vector<float> mel;
    int n_frames = 0;
    EncoderTiming timing;
    int N = 0;               // audio rows
    std::vector<float> enc;  // [O, N]
};

// Microseconds. encoder_us covers the graph compute alone, while total_us also takes in the mel
// pass, graph building, upload and readback, and is written only when the whole pass succeeds.
struct EncodeTimes {
    int64_t frontend_us = 0;
    int64_t encoder_us = 0;
    int64_t total_us = 0;
};

harkwell_status encode_all_batched(QwenAsrSession & s, const QwenAsrModel & m, const float * const * pcm,
                                   const int32_t * counts, int32_t n, std::vector<Utterance> & u, EncodeTimes & times) {
    const QwenAsrHParams & hp = m.hp;
    const int64_t t0 = ggml_time_us();
    // Each worker writes only its own slot u[i], so the pass needs no lock. A null, empty or
    // over-budget input returns true like a good one and just leaves its slot inactive, so one bad
    // utterance does not fail the batch.
    parallel_for_all(n, batch_threads(s), [&](int i) {
        Utterance & x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || counts[i] <= 0 || check_encoder_budget(hp, counts[i]) != HARKWELL_OK) return true;
        int n_mels = 0, n_frames = 0;
        if (m.frontend->compute(pcm[i], counts[i], x.mel, n_mels, n_frames, 1) == 0) {
            x.n_frames = n_frames;
            x.active = true;
        }
        return true;
    });
    times.frontend_us = ggml_time_us() - t0;

    int chunks_max = 0;
    // Runs after the parallel pass because it reduces all slots to one shared maximum, the chunk
    // count every utterance is padded to in the graph.
    for (Utterance & x : u) {
        if (!x.active) continue;
        x.timing = compute_encoder_timing(x.n_frames, hp);
        if (x.timing.n_chunks > 0) {
            x.N = x.timing.total_tokens;
            chunks_max = std::max(chunks_max, x.timing.n_chunks);
        } else {
            x.active = false;
        }
    }
    // Nothing can be encoded, yet this is no error: the caller goes on with every slot inactive.
    if (chunks_max == 0) return HARKWELL_OK;

    if (scratch::reset_ctx(s, 16) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    // The batch size is n, not the number of active slots, which keeps graph slot b equal to u[b]
    // in the upload, the mask and the readback.
    const EncoderBatchedGraph g = build_encoder_graph_batched(s.compute_ctx, m.w, hp, chunks_max, n, s.enc_use_flash);
    if (g.graph == nullptr || g.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    // Input tensors have no storage until the scheduler has allocated the graph, so all the
    // uploads below must come after this call.
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return HARKWELL_ERR_GGUF_LOAD;

    const int64_t c = 2 * static_cast<int64_t>(hp.enc_n_window), M = hp.enc_num_mel_bins, Tm = g.T_max;
    const size_t window = static_cast<size_t>(c * M);
    // Zero filled, so inactive slots and the chunks a short utterance lacks reach the encoder as
    // zeros.
    std::vector<float> mel(window * static_cast<size_t>(chunks_max) * static_cast<size_t>(n), 0.0f);
    std::vector<float> packed;
    for (int32_t b = 0; b < n; ++b) {
        const Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) continue;
        pack_mel_chunks(x.mel.data(), static_cast<int>(M), x.n_frames, x.timing, packed);
        // Each utterance owns chunks_max windows whatever its own length. With chunks_max = 4,
        // utterance 2 starts at window 8 even if it fills only one.
        std::copy(packed.begin(), packed.end(), mel.begin() + static_cast<int64_t>(window) * chunks_max * b);
    }
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, g.tokens_per_chunk, k_pe_max_timescale);
    ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, pe.size() * sizeof(float));
    // Every row of utterance b sees its first N_b keys (at least one, so no row is all hidden).
    const size_t plane = static_cast<size_t>(Tm) * static_cast<size_t>(Tm);
    // The filler has to suit the mask's final type: -1e30 is finite in F32 but would turn into
    // minus infinity when converted to F16, whose lowest finite value is -65504.
    std::vector<float> mask(plane * static_cast<size_t>(n), s.enc_use_flash ? k_mask_hidden_f16 : k_mask_hidden_f32);
    for (int32_t b = 0; b < n; ++b) {
        // With Tm = 4 and N = 2, each of the four rows becomes 0, 0, hidden, hidden. An inactive
        // slot opens one key, which keeps its softmax finite.
        const int open = std::max(u[static_cast<size_t>(b)].active ? u[static_cast<size_t>(b)].N : 0, 1);
        for (int64_t r = 0; r < Tm; ++r)
            std::fill_n(mask.begin() + static_cast<int64_t>(plane) * b + r * Tm, open, 0.0f);
    }
    // Flash attention takes its mask as F16, so the values are converted and the byte count
    // follows the half-size elements.
    if (s.enc_use_flash) {
        std::vector<ggml_fp16_t> half(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
        ggml_backend_tensor_set(g.mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t1 = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    times.encoder_us = ggml_time_us() - t1;
    if (st != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;

    const int64_t O = hp.enc_output_dim;
    std::vector<float> out(static_cast<size_t>(O * Tm) * static_cast<size_t>(n));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    for (int32_t b = 0; b < n; ++b) {
        Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) continue;
        // Slots lie O * Tm floats apart, but only the first N rows are real. With O = 4, Tm = 10
        // and N = 7, utterance 2 starts at float 80 and copies 28, leaving the padding behind.
        const auto first = out.begin() + O * Tm * b;
        x.enc.assign(first, first + O * x.N);
    }
    times.total_us = ggml_time_us() - t0;
    return HARKWELL_OK;
}

// Builds one utterance's result from its generated ids. raw_text keeps the plain decoding; the
// parsed text is replaced by transcript_text unless special tokens are to be kept.
harkwell_session::ResultSet finalize_utterance(const QwenAsrModel & m, const std::vector<int32_t> & ids, bool hinted,
                                               bool keep_special, int32_t n_samples) {
    harkwell_session::ResultSet r;
    r.raw_text = m.tok.decode(ids.data(), static_cast<int>(ids.size()));
    ParsedOutput parsed = parse_output(r.raw_text, hinted);
    if (!keep_special) parsed.text = transcript_text(m.tok, ids, hinted);
    // Copied here because parsed.text is moved into the segment further down.
    r.full_text = parsed.text;
    // With a hint the language was given rather than detected, so detected_language is left unset.
    if (!hinted) r.detected_language = std::move(parsed.language);
    r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    r.has_result = true;
    r.status = HARKWELL_OK;
    SegmentEntry seg;
    seg.text = std::move(parsed.text);
    seg.t0_ms = 0;
    // One segment spans the whole clip: 48000 samples at 16000 Hz give 3000 ms. The cast comes
    // before the multiplication, which would overflow 32 bits after about 2.1 million samples.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / m.hp.sample_rate;
    r.segments.push_back(std::move(seg));
    return r;
}

// Ties the shared step loop to this model. The callbacks hold m by reference and counts as a bare
// pointer, so both must outlive the run_lockstep call.
audio_llm::LockstepFamily lockstep(QwenAsrSession & s, const QwenAsrModel & m, bool hinted, bool keep_special,
                                   const int32_t * counts, const EncodeTimes & times) {
    audio_llm::LockstepFamily f;
    f.texts = audio_llm::LockstepTexts::worded_for("qwen3_asr");
    // No arguments are given here, so the four %d must keep their number, types and order.
    f.texts.too_long = "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                       "%d-token context. See harkwell_capabilities.max_audio_ms.";
    f.use_model(m, s, k_max_new_tokens, build_prefill_graph_batched, build_step_graph_batched);
    f.finish = [&m, hinted, keep_special, counts](int32_t b, const std::vector<int32_t> & ids) {
        return finalize_utterance(m, ids, hinted, keep_special, counts[b]);
    };
    // total_us is copied when the callback is made, so encode_all_batched must have finished
    // before lockstep is called.
    f.report = [total_us = times.total_us](const audio_llm::LockstepStats & st) {
        if (!env::flag("HARKWELL_PERF_DEBUG")) return;
        char text[1024];
        // enc_pass can exceed the sum of its two parts because it includes graph setup and
        // transfers. The last figure divides by steps, 200 ms over 50 steps being 4.00 ms, and
        // prints 0 when no step ran.
        std::snprintf(text, sizeof text,
                      "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                      "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 "
                      "batched graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                      st.n, st.n_active, st.n_ctx, st.steps, st.n_active, total_us / 1000.0, st.frontend_us / 1000.0,
                      st.encode_us / 1000.0, st.prefill_us / 1000.0, st.step_us / 1000.0,
                      st.steps > 0 ? st.step_us / 1000.0 / st.steps : 0.0);
        log_text(HARKWELL_LOG_DEBUG, text);
    };
    return f;
}

}  // namespace

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (n <= 0 || pcm == nullptr || counts == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const QwenAsrModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty() || mp->frontend == nullptr)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    const QwenAsrModel & m = *mp;
    auto & s = static_cast<QwenAsrSession &>(*session);
    debug::init();
    if (!audio_llm::lockstep_wanted(s.dec_use_flash, n)) return harkwell::run_serially(s, pcm, counts, n, run, params);

    std::vector<int32_t> hint;
    // An empty language string counts as no hint, the same as null.
    const bool hinted = params != nullptr && params->language != nullptr && *params->language != '\0';
    // Done before any audio work, so an unsupported language fails the call without paying for the
    // encoder.
    if (hinted && encode_language_prefix(m.tok, params->language, hint) != HARKWELL_OK)
        return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;

    std::vector<Utterance> u(static_cast<size_t>(n));
    EncodeTimes times;
    if (harkwell_status st = encode_all_batched(s, m, pcm, counts, n, u, times); st != HARKWELL_OK) return st;

    std::vector<audio_llm::BatchItem> items(static_cast<size_t>(n));
    std::vector<int64_t> audio_positions;
    for (int32_t b = 0; b < n; ++b) {
        Utterance & x = u[static_cast<size_t>(b)];
        if (!x.active) continue;
        audio_llm::BatchItem & item = items[static_cast<size_t>(b)];
        // The prompt depends on x.N, since it reserves one position per audio row; the first of
        // those positions tells place_audio where the rows go.
        build_prompt_tokens(m.hp, m.chat, x.N, hinted ? &hint : nullptr, item.ids, audio_positions);
        item.place_audio(static_cast<int>(audio_positions.front()), x.N);
        // Moves the rows out instead of copying them; x.enc must not be read after this.
        item.audio = std::move(x.enc);
        item.active = true;
    }
    const bool keep_special = params != nullptr && params->keep_special_tokens;
    return audio_llm::run_lockstep(lockstep(s, m, hinted, keep_special, counts, times), s, items, times.frontend_us,
                                   times.encoder_us);
}

}  // namespace harkwell::qwen3_asr
