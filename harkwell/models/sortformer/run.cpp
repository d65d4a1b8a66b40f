// Sortformer run: mel features of the whole input, the streaming core, speaker segments; the diagnostic
// whole-utterance pass; the diariser embedded in another model's file.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/graph_util.h"
#include "core/backend.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/sortformer/sortformer.h"

namespace harkwell::sortformer {

namespace {

// Turns samples into speaker segments: mel features go through the streaming core, whose
// probabilities are cut to the input's length and thresholded per speaker. The session owns the
// mel buffer, the streaming scratch and one scheduler, which is created on first use here and then
// shared by the streaming core and the diagnostic whole-utterance pass. That pass builds a single
// graph over all frames and feeds only the debug dumps. For an embedded diariser,
// init_embedded_diarizer must bind the blocks before fuse_embedded_diar_bn can fold them.
harkwell_status ensure_sched(harkwell_session & s, const std::vector<ggml_backend *> & backends) {
    if (s.sched != nullptr) return HARKWELL_OK;
    s.sched = scratch::new_sched(s, backends, 8192);
    return s.sched != nullptr ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// The offline probabilities are only dumped: the result always comes from the streaming core.
harkwell_status offline_dump(SortformerSession & s, const SortformerModel & m, int32_t n_mels, int32_t N) {
    std::vector<float> probs;
    int32_t frames = 0;
    return offline_probs(s, m.hp, m.conf, m.w, m.weights.plan.backends, m.backend_name.c_str(), s.mel.data(), n_mels,
                         N, probs, frames);
}

}  // namespace

// Rounds up in 64 bits, so adding u - 1 cannot overflow: 1001 mel frames at u = 8 give (1001 + 7)
// / 8 = 126. A factor of zero or less counts as 1, which avoids a division by zero.
int32_t output_frames(const SortformerHParams & hp, int32_t n_mel_frames, int32_t out_frames) {
    const int64_t u = hp.enc_subsampling_factor > 0 ? hp.enc_subsampling_factor : 1;
    const int64_t ceil_n = (static_cast<int64_t>(n_mel_frames) + u - 1) / u;
    return static_cast<int32_t>(std::min<int64_t>(ceil_n, out_frames));
}

// Scans each speaker's column on its own, so segments of different speakers may overlap, and the
// list is ordered by speaker first and by time within a speaker. A probability equal to the
// threshold counts as silent.
void probs_to_speaker_segments(harkwell_session & session, const float * probs, int32_t n, int32_t S, double frame_ms,
                               float threshold) {
    // A null pointer is accepted when there are no frames; the result is then simply empty.
    if (S <= 0 || n < 0 || (probs == nullptr && n > 0)) return;
    for (int32_t s = 0; s < S; ++s) {
        int32_t open = -1;
        // Runs one step past the last frame, where active is false, so a segment still open at the
        // end gets closed.
        for (int32_t t = 0; t <= n; ++t) {
            const bool active = t < n && probs[static_cast<size_t>(t) * S + s] > threshold;
            if (active && open < 0) {
                open = t;
            } else if (!active && open >= 0) {
                // The end is exclusive: with 80 ms frames, activity in frames 2 to 4 closes at t =
                // 5 and gives 160 to 400 ms. Each bound is rounded from its own frame index, so
                // rounding errors do not add up.
                SpeakerSegmentEntry seg;
                seg.t0_ms = std::llround(open * frame_ms);
                seg.t1_ms = std::llround(t * frame_ms);
                // Speakers are numbered from 1 in the result. No score is computed for a segment,
                // which NaN marks.
                seg.speaker = s + 1;
                seg.score = std::numeric_limits<float>::quiet_NaN();
                session.speaker_segments.push_back(seg);
                open = -1;
            }
        }
    }
}

// Runs encoder and head over all N frames in one graph. The graph's descriptors stay in the
// session's compute_ctx until the next call frees them.
harkwell_status offline_probs(harkwell_session & s, const SortformerHParams & hp, const ConformerView & conf,
                              const SortformerWeights & w, const std::vector<ggml_backend *> & backends,
                              const char * backend_name, const float * mel, int32_t n_mels, int32_t N,
                              std::vector<float> & out, int32_t & out_frames) {
    if (mel == nullptr || N <= 0 || n_mels != conf.n_mels) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = graph::new_context(0x1000000);
    if (s.compute_ctx == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_context * ctx = s.compute_ctx;

    fastconformer::EncoderParams ep;
    ep.d_model = conf.dims.d_model;
    ep.n_heads = conf.dims.n_heads;
    ep.conv_kernel = conf.dims.conv_kernel;
    ep.xscaling = conf.xscaling;
    ep.policy = conformer::default_conv_policy(backend_name, false);
    bool use_flash = true, unused = true;
    flash::apply_env_overrides(use_flash, unused);
    ep.use_flash = use_flash;
    ep.label = "sortformer";
    const fastconformer::EncoderGraph eg =
        fastconformer::build_encoder(ctx, {conf.pre_encode, conf.blocks}, ep, N, n_mels);
    if (eg.mel_in == nullptr || eg.enc_final == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_tensor * probs = diar_head(ctx, w, hp, eg.enc_final);
    // Marked as an output so that the allocator does not reuse its memory before it is read back
    // below.
    ggml_set_output(probs);
    ggml_cgraph * gf = graph::new_graph(ctx, 8192);
    if (gf == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_build_forward_expand(gf, probs);
    // diar_head gives its tensors these names. They have to be marked before the graph is
    // allocated, because allocation decides which buffers are reused.
    for (const char * name : {"enc.encoder_proj.out", "enc.transformer.out"}) {
        if (ggml_tensor * t = ggml_get_tensor(ctx, name)) debug::mark_tensor_for_dump(t);
    }
    debug::mark_tensor_for_dump(probs);
    debug::mark_tensor_for_dump(eg.enc_final);
    if (ensure_sched(s, backends) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    // The scheduler may still hold an earlier graph, so it is reset first. Inputs can be written
    // only after allocation, when they have memory.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, gf)) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_tensor_set(eg.mel_in, mel, 0, static_cast<size_t>(N) * n_mels * sizeof(float));
    debug::dump_tensor("enc.mel.in", eg.mel_in, "frontend");
    if (eg.pos_emb != nullptr) {
        std::vector<float> table, freq;
        // The table length comes from the graph's own input tensor, so both sizes agree.
        fill_rel_pos_emb(table, freq, static_cast<int32_t>(eg.pos_emb->ne[1]), conf.dims.d_model);
        ggml_backend_tensor_set(eg.pos_emb, table.data(), 0, table.size() * sizeof(float));
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "sortformer offline forward: graph_compute failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    debug::dump_tensor("enc.fastconformer.out", eg.enc_final, "encoder");
    for (const char * name : {"enc.encoder_proj.out", "enc.transformer.out"}) {
        if (ggml_tensor * t = ggml_get_tensor(ctx, name)) debug::dump_tensor(name, t, "encoder");
    }
    debug::dump_tensor("diar.preds_offline", probs, "encoder");
    // probs is [S, frames] in ggml order, which reads back as rows of S values, one row per frame.
    out_frames = static_cast<int32_t>(probs->ne[1]);
    out.resize(static_cast<size_t>(out_frames) * static_cast<size_t>(hp.max_speakers));
    ggml_backend_tensor_get(probs, out.data(), 0, out.size() * sizeof(float));
    return HARKWELL_OK;
}

harkwell_status run(harkwell_session * session, const float * samples, int32_t n, const harkwell_run_params * params) {
    // The ops comparison is what makes the two static_casts below valid.
    if (session == nullptr || session->model == nullptr || session->model->ops != &arch)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<SortformerSession &>(*session);
    const auto & m = static_cast<const SortformerModel &>(*session->model);
    // Neither this return nor a bad extension has touched the session's previous result, which is
    // cleared only further down.
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    int32_t preset = 0;
    if (params != nullptr && params->ext != nullptr) {
        if (harkwell_status st = harkwell_ext_check(params->ext, HARKWELL_EXT_SFST, sizeof(harkwell_sortformer_stream_ext));
            st != HARKWELL_OK)
            return st;
        harkwell_sortformer_stream_ext ext;
        std::memcpy(&ext, params->ext, sizeof ext);
        // The range of mode is not tested here; resolve_stream_params applies a preset only for 1
        // to 3 and otherwise keeps the model's settings.
        preset = static_cast<int32_t>(ext.mode);
    }
    s.clear_result();
    debug::init();
    if (!m.frontend.has_value()) return HARKWELL_ERR_INVALID_ARGUMENT;

    int n_mels = 0, N = 0;
    if (int st = m.frontend->compute(samples, n, s.mel, n_mels, N, 0); st != 0) return static_cast<harkwell_status>(st);

    // Needs both debug mode and the variable. A failing diagnostic pass fails the whole run.
    if (debug::enabled() && std::getenv("HARKWELL_SORTFORMER_OFFLINE_DUMP") != nullptr) {
        if (offline_dump(s, m, n_mels, N) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    }
    const SortformerStreamParams sp = resolve_stream_params(m.hp, preset);
    // The streaming core uses the scheduler it is handed and rejects a null one, so it has to
    // exist by now.
    if (ensure_sched(s, m.weights.plan.backends) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const int64_t t0 = ggml_time_us();
    if (harkwell_status st = run_diar_streaming_core(s.scratch, m.hp, m.conf, m.w, m.backend_name.c_str(), s.sched,
                                                     s.n_threads, sp, s.mel.data(), n_mels, N, &s);
        st != HARKWELL_OK)
        return st;
    s.encode_us = ggml_time_us() - t0;

    const int32_t S = m.hp.max_speakers;
    // The core may emit more frames than the input's length accounts for; the surplus is left out
    // of the dump and the segments.
    const int32_t n_out = output_frames(m.hp, N, s.scratch.state.out_frames);
    if (debug::enabled()) {
        const int64_t shape[2] = {n_out, S};
        debug::dump_host_f32("diar.probs", s.scratch.state.out_preds.data(), static_cast<int64_t>(n_out) * S, shape, 2,
                             "diarize");
    }
    // frame_hop counts samples per output frame: 1280 samples at 16000 Hz make 80 ms.
    const double frame_ms = static_cast<double>(m.hp.frame_hop) * 1000.0 / static_cast<double>(m.hp.sample_rate);
    probs_to_speaker_segments(s, s.scratch.state.out_preds.data(), n_out, S, frame_ms, 0.5f);
    s.returned_timestamps = 0;
    // Set last, once every step that can fail has passed.
    s.has_result = true;
    return HARKWELL_OK;
}

// Follows the order of load_into: hparams, encoder view, then tensors. The prefix applies to
// tensor names only, not to the hparams read from gguf. emb merely points into ctx, so ctx must
// outlive it.
harkwell_status init_embedded_diarizer(const gguf_context * gguf, ggml_context * ctx, const std::string & prefix,
                                       SortformerEmbedded & emb) {
    if (gguf == nullptr || ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (harkwell_status s = read_sortformer_hparams(gguf, emb.hp); s != HARKWELL_OK) return s;
    fill_conformer_view(emb.hp, emb.conf);
    if (harkwell_status s = load_conformer_weights(ctx, emb.conf, prefix); s != HARKWELL_OK) return s;
    return build_sortformer_weights(ctx, emb.hp, emb.w, prefix);
}

// Call after init_embedded_diarizer has filled the blocks. The caller receives the new context and
// buffer and has to keep them while the diariser is in use.
harkwell_status fuse_embedded_diar_bn(SortformerEmbedded & emb, ggml_backend * backend, ggml_context *& out_ctx,
                                      ggml_backend_buffer *& out_buffer) {
    return fuse_conformer_bn_core(emb.conf.blocks, backend, out_ctx, out_buffer);
}

}  // namespace harkwell::sortformer
