// Granite Speech NAR run: features, encoder, first guess, projector, one text-model pass, collapse.
#include <algorithm>

#include "core/backend.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/granite_nar/granite_nar.h"

namespace harkwell::granite_nar {

namespace {

// Transcribes one utterance by running three ggml graphs in turn on a scheduler kept in the
// session: the encoder, the projector, then a single text-model pass over audio rows and a slotted
// first guess. Each stage builds its graph in a fresh compute context that replaces the previous
// one, so a stage's results are copied into host vectors before the next stage begins. Within a
// stage the order is fixed: build, reset the scheduler, allocate, upload inputs, compute, read
// back. Every path that returns HARKWELL_OK has gone through write_result, including those that
// end early with empty text.
harkwell_status new_ctx(GraniteNarSession & s, size_t bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = graph::new_context(bytes);
    return s.compute_ctx != nullptr ? HARKWELL_OK : HARKWELL_ERR_OUT_OF_MEMORY;
}

// Clearing the pointer matters: new_ctx frees whatever compute_ctx holds, so a stale value would
// be freed twice.
void free_ctx(GraniteNarSession & s) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
}

// Empty text is still a result: has_result is set and the old segments give way to a single one
// ending at duration_ms.
void write_result(GraniteNarSession & s, const std::string & text, int64_t duration_ms) {
    s.full_text = text;
    s.raw_text = text;
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = duration_ms;
    s.segments.assign(1, std::move(seg));
}

// The graph must already be allocated on s.sched and its inputs uploaded; `what` only names the
// stage in the log.
harkwell_status compute(GraniteNarSession & s, ggml_cgraph * g, const char * what) {
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g);
    if (st == GGML_STATUS_SUCCESS) return HARKWELL_OK;
    log_msg(HARKWELL_LOG_ERROR, "granite_nar run: %s compute failed (%d)", what, static_cast<int>(st));
    return HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params *) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    debug::init();
    auto * mp = static_cast<const GraniteNarModel *>(session->model);
    if (mp == nullptr || mp->mel == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar run: model has no MelFrontend");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const GraniteNarModel & m = *mp;
    const GraniteNarHParams & hp = m.hp;
    auto & s = static_cast<GraniteNarSession &>(*session);
    // Widened before the multiplication, because n_samples * 1000 would overflow 32 bits above
    // 2147483 samples. At 16000 Hz, 24000 samples give 1500 ms.
    const int64_t duration_ms = static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate;

    const int64_t tf = ggml_time_us();
    int T = 0;
    if (harkwell_status st = granite_conformer::stack_mel_frames(*m.mel, pcm, n_samples, s.n_threads, "granite_nar",
                                                                 s.mel_buf, T);
        st != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", harkwell_status_string(st));
        return st;
    }
    s.T = T;
    s.frontend_us = ggml_time_us() - tf;
    if (debug::enabled()) {
        const int64_t shape[2] = {T, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.mel_buf.data(), static_cast<int64_t>(s.mel_buf.size()), shape, 2, "encoder");
    }

    if (new_ctx(s, 32u << 20) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar run: compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const GraniteNarEncoderIO eg = build_encoder_graph(s.compute_ctx, m.w, hp, T, s.flash_enc);
    if (eg.graph == nullptr || eg.cat_out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    // Built only when the session has no scheduler yet, then used for all three graphs of this
    // run.
    if (s.sched == nullptr) {
        s.sched = scratch::new_sched(s, m.weights.plan.backends, 32768);
        if (s.sched == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "granite_nar run: sched_new failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    // new_ctx has freed the tensors of any earlier graph, so the scheduler must forget its old
    // assignments before it allocates this one.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar run: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // Graph inputs have backend memory only after the allocation above, so no upload can move
    // ahead of it.
    ggml_backend_tensor_set(eg.mel_in, s.mel_buf.data(), 0, ggml_nbytes(eg.mel_in));
    granite_conformer::EncGeometry geo;
    geo.context_size = hp.enc_context_size;
    geo.n_blocks = eg.n_blocks;
    geo.T = T;
    geo.dists = eg.attention_dists;
    geo.mask = eg.last_block_mask;
    geo.zero_pad = eg.zero_pad;
    granite_conformer::upload_inputs(geo, hp.enc_max_pos_emb);
    configure_sched_n_threads(s.sched, s.n_threads);
    int64_t t0 = ggml_time_us();
    if (harkwell_status st = compute(s, eg.graph, "encoder"); st != HARKWELL_OK) return st;
    s.encode_us = ggml_time_us() - t0;
    if (debug::enabled()) {
        for (ggml_tensor * t : eg.dumps) debug::dump_tensor(ggml_get_name(t), t, "encoder");
        if (eg.ctc_logits != nullptr) debug::dump_tensor("enc.ctc_logits", eg.ctc_logits, "encoder");
    }
    // A null tensor gives an empty vector, so an output the encoder did not build shows up later
    // as empty() instead of needing its own flag.
    auto read = [](ggml_tensor * t, std::vector<float> & out) {
        out.assign(t != nullptr ? static_cast<size_t>(ggml_nelements(t)) : 0, 0.0f);
        if (t != nullptr) ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    };
    // These copies have to finish before the projector stage, where new_ctx frees the tensors and
    // the scheduler reset gives up their memory.
    read(eg.cat_out, s.cat_layers);
    read(eg.ctc_logits, s.ctc_logits);
    read(eg.ctc_bpe_logits, s.bpe_logits);
    std::vector<float> importance;
    read(eg.mid_blank_probs, importance);
    // Turns the probability of blank into the weight of speech: a frame with blank at 0.9 counts
    // 0.1.
    for (float & v : importance) v = 1.0f - v;

    std::vector<int32_t> hypothesis;
    const int V = hp.bpe_output_dim;
    if (V >= 1 && !importance.empty())
        compute_bpe_ctc_initial_hypothesis(importance, s.bpe_logits.data(), V, T, hp.bpe_pool_window, hp.bpe_blank_id,
                                           hypothesis);
    // No first guess means no text to refine, so the projector and the text model are skipped.
    // This is also where a model without BPE classes or blank probabilities ends up.
    if (hypothesis.empty()) {
        write_result(s, "", duration_ms);
        return HARKWELL_OK;
    }

    if (new_ctx(s, 16u << 20) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar run: projector compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const GraniteNarProjectorIO pg = build_projector_graph(s.compute_ctx, m.w, hp, T);
    if (pg.graph == nullptr || pg.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar run: projector graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(pg.enc_in, s.cat_layers.data(), 0, s.cat_layers.size() * sizeof(float));
    // Allocated graph memory is not cleared, so the padding rows, when the graph has them, must be
    // written as zeros explicitly.
    if (pg.t_pad_zero != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.t_pad_zero)), 0.0f);
        ggml_backend_tensor_set(pg.t_pad_zero, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    t0 = ggml_time_us();
    if (harkwell_status st = compute(s, pg.graph, "projector"); st != HARKWELL_OK) return st;
    // Added rather than assigned: encode_us covers the encoder and the projector together.
    s.encode_us += ggml_time_us() - t0;
    if (debug::enabled()) {
        debug::dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
        debug::dump_tensor("proj.out", pg.out, "projector");
    }
    // The integer division leaves out a last partial group of frames. With T = 103 and a rate of 5
    // it gives 20, so 21 rows from the graph would be cut to 20.
    const int n_audio = std::min(pg.n_audio, T / hp.prj_downsample_rate);
    s.n_audio = n_audio;
    s.audio_embeds.resize(static_cast<size_t>(n_audio) * hp.prj_llm_dim);
    // Reads just the first n_audio rows of the output; audio_embeds was sized for exactly those.
    if (n_audio > 0)
        ggml_backend_tensor_get(pg.out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
    free_ctx(s);
    // Audio too short for one audio token has nothing to transcribe: the empty result, not a failure.
    if (n_audio < 1) {
        write_result(s, "", duration_ms);
        return HARKWELL_OK;
    }

    std::vector<int32_t> slotted;
    add_insertion_slots(hypothesis, hp.eos_id, slotted);
    // Counts the slots as well as the guessed tokens, so both use up context in the check below.
    const int n_text = static_cast<int>(slotted.size());
    // The session's n_ctx can only lower the limit. With text_max_pos = 4096, an n_ctx of 2048
    // gives 2048, while 0 or 5000 falls back to 4096.
    const int32_t C = s.n_ctx >= 1 && s.n_ctx <= hp.text_max_pos ? s.n_ctx : hp.text_max_pos;
    // Summed in 64 bits so that the check itself cannot overflow; an input of exactly C tokens
    // still fits.
    if (static_cast<int64_t>(n_audio) + n_text > C) {
        log_msg(HARKWELL_LOG_ERROR,
                "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten audio "
                "or see harkwell_capabilities.max_audio_ms.",
                n_audio, n_text, C);
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    // The text model scales its whole input; the audio rows enter unscaled.
    if (hp.text_embedding_multiplier > 0.0f)
        for (float & v : s.audio_embeds) v /= hp.text_embedding_multiplier;

    if (new_ctx(s, 128u << 20) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar run: decoder compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const GraniteNarForwardIO fg = build_forward_graph(s.compute_ctx, m, n_audio, n_text);
    if (fg.graph == nullptr || fg.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, fg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar run: decoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(fg.audio_in, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
    ggml_backend_tensor_set(fg.text_ids, slotted.data(), 0, slotted.size() * sizeof(int32_t));
    std::vector<int32_t> positions(static_cast<size_t>(fg.n_total));
    // Audio rows and text tokens share one position axis that runs without a gap from 0 to n_total
    // - 1.
    for (int i = 0; i < fg.n_total; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(fg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    t0 = ggml_time_us();
    if (harkwell_status st = compute(s, fg.graph, "decoder"); st != HARKWELL_OK) return st;
    s.decode_us = ggml_time_us() - t0;
    if (debug::enabled()) {
        debug::dump_tensor("dec.flat_embeds", fg.flat_embeds, "decoder");
        debug::dump_tensor("dec.text_logits", fg.logits, "decoder");
    }
    // One row of text_vocab_size values per text position; audio positions have no row here. The
    // cast keeps the product out of 32-bit arithmetic.
    std::vector<float> logits(static_cast<size_t>(hp.text_vocab_size) * n_text);
    ggml_backend_tensor_get(fg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The logits are in host memory by now, so the graph's context can go before decoding.
    free_ctx(s);
    std::vector<int32_t> tokens;
    // There is no token-by-token loop: each text position gives its best token from the one pass,
    // then repeats merge and eos_id, which marks unused slots, is dropped.
    argmax_collapse_drop_eos(logits.data(), hp.text_vocab_size, n_text, hp.eos_id, tokens);
    write_result(s, m.tok.decode(tokens.data(), static_cast<int>(tokens.size())), duration_ms);
    return HARKWELL_OK;
}

}  // namespace harkwell::granite_nar
