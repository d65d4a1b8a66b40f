// SenseVoice runs: one utterance, or several in padded encoder graphs (those whose padding pays).
#include <algorithm>
#include <functional>

#include "core/backend.h"
#include "core/batch.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/padded_batch.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/sensevoice/sensevoice.h"

namespace harkwell::sensevoice {

namespace {

// Both entry points call this before casting the session and model to their SenseVoice types, so a
// null session, a null model, or a model with no backend or frontend ends as an invalid argument
// instead of a null dereference.
bool usable(const harkwell_session * session) {
    if (session == nullptr) return false;
    const auto * m = static_cast<const SenseVoiceModel *>(session->model);
    return m != nullptr && m->backend != nullptr && m->frontend != nullptr;
}

// Widens before multiplying: 3,000,000 samples times 1000 is 3e9, which overflows 32 bits. The
// result is cut to whole milliseconds, and sample_rate must not be zero.
int64_t duration_ms(int32_t n_samples, int32_t sample_rate) {
    return static_cast<int64_t>(n_samples) * 1000 / sample_rate;
}

using debug::dump_if;

// Reads tensor contents, so it is called only once the compute has succeeded, and only for a
// single utterance with debugging on.
void dump_encoder(const EncoderGraph & g) {
    dump_if(g.features, "frontend.lfr.cmvn");
    dump_if(g.lid_emb, "encoder.prefix.lid");
    dump_if(g.event_emo_emb, "encoder.prefix.event_emo");
    dump_if(g.textnorm_emb, "encoder.prefix.textnorm");
    dump_if(g.with_prefix, "encoder.input.with_prefix");
    sanm::dump_taps(g);
    dump_if(g.logits, "ctc.logits.raw");
    dump_if(g.log_probs, "ctc.log_probs");
}

// What one encoder pass needs besides the features. T leaves the four query rows out while lengths
// counts them in, so an utterance of 100 frames has T = 100 and a length of 104. The language and
// text-normalisation rows are single values shared by the whole batch.
struct EncodeCall {
    const char * label = "";   // "sensevoice run" / "sensevoice run_batch"
    int T = 0;                 // rows per utterance (the longest one in a batch)
    int B = 1;
    bool masks = false;
    std::vector<int> lengths;  // valid rows per utterance, the four queries included
    int32_t lid = 0;
    int32_t textnorm = 0;
};

// Builds, fills and computes the encoder graph over `features` (B x T x d_input) in `slot`; then
// out(b, rows) receives item b's B x (T + 4) x vocab log-probabilities; compute_us the compute's time.
harkwell_status encode(const GraphSlot & slot, const SenseVoiceModel & m, const EncodeCall & c,
                       const std::vector<float> & features, int64_t & compute_us,
                       const std::function<void(ggml_tensor * log_probs)> & out) {
    const SenseVoiceHParams & hp = m.hp;
    const bool single = c.B == 1;
    EncoderGraph g;
    // The callback builds the graph inside the context it is given and returns null if the
    // features input or the log-probability output was not made, so a half-built graph is never
    // handed on.
    if (harkwell_status st = prepare_encoder_graph(slot.ctx, slot.sched, compute_ctx_bytes(hp), "sensevoice",
                                                   [&](ggml_context * ctx) {
                                                       g = build_encoder_graph(ctx, m.w, hp, c.T, c.B, c.masks);
                                                       return g.log_probs != nullptr && g.features != nullptr
                                                                  ? g.graph
                                                                  : nullptr;
                                                   });
        st != HARKWELL_OK)
        return st;

    // The byte count comes from the tensor, not the vector, so `features` must already hold B x T
    // x d_input floats, padding included.
    ggml_backend_tensor_set(g.features, features.data(), 0, ggml_nbytes(g.features));
    // The event and emotion queries use the same two table rows on every run; only the language
    // and text-normalisation rows depend on the caller.
    const int32_t event_emo[2] = {k_event_row, k_emotion_row};
    ggml_backend_tensor_set(g.lid_idx, &c.lid, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(g.textnorm_idx, &c.textnorm, 0, sizeof(int32_t));
    if (g.pe == nullptr) {
        if (single) log_msg(HARKWELL_LOG_ERROR, "sensevoice run: pe.in not found in graph");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The position table and both masks span the query rows as well as the frames: T = 100 gives L
    // = 104. One table serves the whole batch, since pe.in has no batch dimension.
    const int L = c.T + k_n_queries;
    std::vector<float> pe;
    sanm::build_sinusoidal_pe(pe, hp.d_input, L);
    ggml_backend_tensor_set(g.pe, pe.data(), 0, pe.size() * sizeof(float));
    // c.lengths already includes the queries and is therefore on the same scale as L. Passing bare
    // frame counts would mask the last four valid rows of each utterance.
    fill_keypad_mask(g.attn_mask, c.lengths, L, c.B);
    fill_valid_frame_mask(g.conv_mask, c.lengths, L, c.B);
    if (single) debug::dump_tensor("frontend.in", g.features, "frontend.in");

    // Only the compute is timed, not the building or filling of the graph. The time is stored
    // before the status is checked, so a failed compute reports its time too.
    const int64_t t0 = ggml_time_us();
    const harkwell_status st = compute_group(slot, g.graph, c.label);
    compute_us = ggml_time_us() - t0;
    if (st != HARKWELL_OK) return st;
    if (single && debug::enabled()) dump_encoder(g);
    // Reached only after a successful compute, so on failure the caller's log-probability buffer
    // is left as it was.
    out(g.log_probs);
    return HARKWELL_OK;
}

// A negative index means a single run; otherwise the message names the utterance. It only warns
// and never rejects. Exactly 30 s (30000 ms) stays silent, 30001 ms warns.
void warn_long(int64_t d_ms, int index) {
    if (d_ms <= int64_t{k_window_s} * 1000) return;
    const char * tail = "beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows "
                        "quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
                        "harkwell_capabilities.max_audio_ms.";
    // The text is formatted twice. The first pass turns %% into % and pastes the tail in through
    // %s, which leaves the tail's own two %d untouched. log_msg then fills them all, so its
    // arguments must follow this order: index if present, seconds, window, window.
    char fmt[512];
    if (index < 0) {
        std::snprintf(fmt, sizeof fmt, "sensevoice run: audio is %%.1f s, %s", tail);
        log_msg(HARKWELL_LOG_WARN, fmt, d_ms / 1000.0, k_window_s, k_window_s);
    } else {
        std::snprintf(fmt, sizeof fmt, "sensevoice run: utterance %%d: audio is %%.1f s, %s", tail);
        log_msg(HARKWELL_LOG_WARN, fmt, index, d_ms / 1000.0, k_window_s, k_window_s);
    }
}

// A node count of one block's graph, for choosing which items of a batch share a graph.
constexpr int64_t kNodesPerBlock = 40;
// The scheduler's graph size.
constexpr int kGraphSize = 8192;

}  // namespace

// Features, encoder and decoding for one utterance, with the session's buffers reused between
// calls. Each stage returns its own error, and the decoder runs only on a finished encode.
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params) {
    if (pcm == nullptr || n_samples <= 0 || !usable(session)) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<SenseVoiceSession &>(*session);
    const auto & m = static_cast<const SenseVoiceModel &>(*session->model);
    // Checked before the result is cleared, so a call aborted here leaves the previous result in
    // place.
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    s.clear_result();
    s.frontend_us = s.encode_us = s.decode_us = 0;
    warn_long(duration_ms(n_samples, m.frontend->params().sample_rate), -1);

    // The size check comes before the frontend so that an oversized input is refused before any
    // features are computed.
    if (const harkwell_status st = m.frontend->fits_budget(n_samples); st != HARKWELL_OK) return st;
    const int64_t tf = ggml_time_us();
    const int T = m.frontend->compute(pcm, n_samples, s.features, s.n_threads);
    s.frontend_us = ggml_time_us() - tf;
    if (T <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const char * language = params != nullptr ? params->language : nullptr;
    // One utterance has no padding, so masks stays false, lengths stays empty and B keeps its
    // default of 1.
    EncodeCall c;
    c.label = "sensevoice run";
    c.T = T;
    c.lid = resolve_lid_idx(m.hp, language);
    c.textnorm = resolve_textnorm_idx(m.hp, params);
    // Must come before the GraphSlot below, which takes s.sched as it stands at that moment.
    if (!scratch::ensure_sched(s, m.weights.plan, kGraphSize)) {
        log_msg(HARKWELL_LOG_ERROR, "sensevoice run: scheduler allocation failed — out of memory. %s", kSplitAudioAdvice);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const harkwell_status st = encode(GraphSlot{s.sched, s.compute_ctx, s.n_threads}, m, c, s.features, s.encode_us,
                                      [&](ggml_tensor * log_probs) {
                                          // Sized from the tensor itself, which for one utterance
                                          // is (T + 4) x vocab floats, so the copy that follows
                                          // cannot outrun the buffer.
                                          s.log_probs.resize(static_cast<size_t>(ggml_nelements(log_probs)));
                                          ggml_backend_tensor_get(log_probs, s.log_probs.data(), 0, ggml_nbytes(log_probs));
                                      });
    if (st != HARKWELL_OK) return st;
    // The row count includes the four query rows, which come first in the buffer, so the decoder
    // receives them along with the frames.
    return decode_and_populate(s, m, params, s.log_probs.data(), T + k_n_queries, m.hp.vocab_size, language, n_samples);
}

// Supplies the SenseVoice steps as callbacks and leaves grouping and order to run_padded_batch.
// The callbacks share feats, rows, L_all and s.log_probs by reference, so they are valid only
// while this call is running.
harkwell_status run_batch_planned(harkwell_session * session, const float * const * pcm, const int32_t * counts,
                                  int32_t n, const harkwell_run_params * params, const BatchPlan & plan,
                                  int lanes) {
    if (n < 1 || pcm == nullptr || counts == nullptr || !usable(session)) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<SenseVoiceSession &>(*session);
    const auto & m = static_cast<const SenseVoiceModel &>(*session->model);
    const SenseVoiceHParams & hp = m.hp;
    const char * language = params != nullptr ? params->language : nullptr;
    const int V = hp.vocab_size;
    // Sized up front so that a features call for item i writes only its own elements and never
    // moves those of another item.
    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int> rows(static_cast<size_t>(n), 0);
    int L_all = 0;  // the longest item's rows, the four queries included: the stride of its log-probabilities

    PaddedBatch b;
    b.run = run;
    b.backends = &m.weights.plan;
    b.graph_size = kGraphSize;
    // Both block stacks, n_blocks and tp_blocks, count towards the cost of a graph.
    b.cost = sanm_cost(hp.n_blocks + hp.tp_blocks, hp.d_model, hp.d_ff, hp.kernel_size, kNodesPerBlock);
    // False means the item is over the budget or too short to give a single row. Its row count is
    // kept for the length and encode steps.
    b.features = [&](int i, int threads) {
        if (m.frontend->fits_budget(counts[i]) != HARKWELL_OK) return false;
        rows[static_cast<size_t>(i)] = m.frontend->compute(pcm[i], counts[i], feats[static_cast<size_t>(i)], threads);
        return rows[static_cast<size_t>(i)] > 0;
    };
    // Needs the row counts from the features step, and must run before any encode because it fixes
    // L_all and allocates the shared output. Resizing that buffer later would invalidate the
    // offsets used by encode and install.
    b.lengths = [&](std::vector<int> & lengths) {
        for (int32_t i = 0; i < n; ++i) warn_long(duration_ms(counts[i], m.frontend->params().sample_rate), i);
        for (int32_t i = 0; i < n; ++i) lengths[static_cast<size_t>(i)] = rows[static_cast<size_t>(i)] + k_n_queries;
        L_all = *std::max_element(lengths.begin(), lengths.end());
        s.log_probs.assign(static_cast<size_t>(n) * L_all * V, 0.0f);  // item i's rows at i x L_all x V
        return HARKWELL_OK;
    };
    b.encode = [&](GraphSlot & slot, const std::vector<int> & group, const std::vector<int> & lengths) {
        EncodeCall c;
        c.label = "sensevoice run_batch";
        c.B = static_cast<int>(group.size());
        for (const int i : group) {
            // The group is padded to its own longest item, which may be shorter than the longest
            // item of the whole batch.
            c.T = std::max(c.T, rows[static_cast<size_t>(i)]);
            c.lengths.push_back(lengths[static_cast<size_t>(i)]);
        }
        // Masks are needed only if some item is shorter than the group: rows {50, 50} go without,
        // rows {50, 40} use them.
        c.masks = std::any_of(group.begin(), group.end(), [&](int i) { return rows[static_cast<size_t>(i)] != c.T; });
        c.lid = resolve_lid_idx(hp, language);
        c.textnorm = resolve_textnorm_idx(hp, params);
        // Zero-filled, so a shorter item's missing rows are zeros. Item k starts at k x T x
        // d_input whatever its own length.
        std::vector<float> features(static_cast<size_t>(c.B) * c.T * hp.d_input, 0.0f);
        for (int k = 0; k < c.B; ++k) {
            const auto & f = feats[static_cast<size_t>(group[static_cast<size_t>(k)])];
            std::copy(f.begin(), f.end(), features.begin() + static_cast<int64_t>(k) * c.T * hp.d_input);
        }
        int64_t compute_us = 0;
        const size_t L = static_cast<size_t>(c.T) + k_n_queries;
        return encode(slot, m, c, features, compute_us, [&](ggml_tensor * log_probs) {
            for (int k = 0; k < c.B; ++k) {
                // k is the place in this graph, i the place in the caller's batch; the two differ
                // as soon as a group is not the whole batch in order.
                const auto i = static_cast<size_t>(group[static_cast<size_t>(k)]);
                // The strides differ: the graph uses the group's L, the session buffer L_all. With
                // group {3, 1}, rows 100 and 60, and L_all = 124, item 1 is read from graph row
                // 104 and written at buffer row 124. Only its 64 valid rows are copied, so padding
                // never reaches the decoder.
                ggml_backend_tensor_get(log_probs, s.log_probs.data() + i * L_all * V, k * L * V * sizeof(float),
                                        static_cast<size_t>(lengths[i]) * V * sizeof(float));
            }
        });
    };
    b.install = [&](int i, int frames) {
        // The same i x L_all x V offset that encode wrote to; change one and the other must
        // follow.
        const float * slice = s.log_probs.data() + static_cast<size_t>(i) * L_all * V;
        if (debug::enabled()) {
            char name[64];
            std::snprintf(name, sizeof name, "ctc.log_probs.b%d", i);
            const int64_t shape[2] = {frames, V};
            debug::dump_host_f32(name, slice, static_cast<int64_t>(frames) * V, shape, 2, "ctc.log_probs");
        }
        return decode_and_populate(s, m, params, slice, frames, V, language, counts[i]);
    };
    return run_padded_batch(s, b, pcm, counts, n, params, plan, lanes);
}

}  // namespace harkwell::sensevoice
