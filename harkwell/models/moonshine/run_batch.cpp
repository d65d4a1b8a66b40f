// Moonshine batch run: one by one through run() on CPU-like backends, else serial encoders and one lock-step
// batched decode whose cross mask hides each utterance's frames past its own length.
#include "core/backend.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/rope/rope_lockstep.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"
#include "models/moonshine/moonshine.h"

namespace harkwell::moonshine {

namespace {

// Encodes one utterance into `out` ([d, T] floats); false leaves it invalid (no message but the builders').
bool encode_one(MoonshineSession & s, const MoonshineModel & m, const float * pcm, int32_t n, std::vector<float> & out,
                int32_t & t_enc, int64_t & enc_us) {
    const MoonshineHParams & hp = m.hp;
    // Replaces the graph of the previous utterance, which is why the rows are copied into `out`
    // before returning.
    if (!scratch::renew_compute_ctx(s, 8u << 20)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine encode: compute context allocation failed — out of memory.");
        return false;
    }
    const EncoderBuild eb = build_encoder_graph(s.compute_ctx, m.w, hp, n, s.flash_encoder);
    if (eb.audio_in == nullptr || eb.output == nullptr || eb.graph == nullptr || eb.t_enc <= 0) return false;
    // Same lazy creation as in run(), so single and batched runs on a session use one scheduler.
    if (s.sched == nullptr) {
        s.sched = scratch::new_sched(s, m.weights.plan.backends, 16384);
        if (s.sched == nullptr) return false;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine encode: encoder graph allocation failed — out of memory.");
        return false;
    }
    ggml_backend_tensor_set(eb.audio_in, pcm, 0, static_cast<size_t>(n) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(eb.t_enc));
    for (int32_t i = 0; i < eb.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(eb.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    // Times the compute alone, without graph building or upload, and adds to the caller's total
    // across utterances.
    const int64_t t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, eb.graph) != GGML_STATUS_SUCCESS) return false;
    enc_us += ggml_time_us() - t0;
    out.resize(static_cast<size_t>(hp.decoder.d_model) * eb.t_enc);
    ggml_backend_tensor_get(eb.output, out.data(), 0, out.size() * sizeof(float));
    // Written only on success, so a failed utterance leaves the caller's frame count as it was.
    t_enc = eb.t_enc;
    return true;
}

}  // namespace

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n,
                          const harkwell_run_params * params) {
    // Hands both strategies to the shared dispatcher: run for one utterance at a time,
    // run_batch_lockstep for all together.
    return rope_stack::run_batch_of<MoonshineModel>(session, pcm, n_samples, n, params, run, run_batch_lockstep);
}

harkwell_status run_batch_lockstep(harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n) {
    const auto * mp = rope_stack::batch_model<MoonshineModel>(session, pcm, n_samples, n);
    if (mp == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const MoonshineModel & m = *mp;
    const MoonshineHParams & hp = m.hp;
    auto & s = static_cast<MoonshineSession &>(*session);
    debug::init();
    const auto N = static_cast<size_t>(n);
    int64_t longest = 0;
    // The budget check takes one length for all lanes, so the longest utterance stands for each of
    // them. Starting from 0 makes negative lengths drop out.
    for (size_t i = 0; i < N; ++i) longest = std::max<int64_t>(longest, n_samples[i]);
    if (harkwell_status st = check_run_budget(hp, longest, n); st != HARKWELL_OK) return st;
    std::vector<rope_stack::EncodedItem> items(N);
    int64_t enc_total = 0;
    for (size_t i = 0; i < N; ++i) {
        // Polled between encoders, so an abort waits for at most the utterance being encoded and
        // ends the batch before decoding starts.
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        // A null, empty or failed utterance doesn't stop the batch. Its slot stays in the list, so
        // items[i] still belongs to pcm[i].
        if (pcm[i] != nullptr && n_samples[i] > 0)
            items[i].valid = encode_one(s, m, pcm[i], n_samples[i], items[i].rows, items[i].t_enc, enc_total);
    }
    rope_stack::LockstepFamily f = rope_stack::lockstep_family_of(m, "moonshine");
    f.cap = hp.decoder.max_position_embeddings;
    // The cache is sized to the rounded width while the cap keeps its exact value: a cap of 194
    // gives 256 rows. The attention window spans all of these rows.
    f.n_ctx = step_width(f.cap);
    f.window = f.n_ctx;
    f.kv_type = kv_type_of(s.kv_type);
    rope_stack::LockstepStats stats;
    // Works on the session's own cache, the one run() also uses, and takes the encoder time
    // gathered above.
    if (harkwell_status st = rope_stack::decode_lockstep(s, s.kv, f, items, enc_total, stats); st != HARKWELL_OK)
        return st;
    if (env::flag("HARKWELL_PERF_DEBUG"))
        log_msg(HARKWELL_LOG_DEBUG,
                "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, stats.t_max, f.n_ctx, enc_total / 1000.0, n, stats.decode_us / 1000.0);
    return HARKWELL_OK;
}

}  // namespace harkwell::moonshine
