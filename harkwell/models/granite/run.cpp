// Granite Speech single run: features, encoder, projector, prompt, prefill, greedy steps, result.
#include <algorithm>
#include <cmath>

#include "core/audio_llm/audio_llm.h"
#include "core/audio_llm/audio_llm_run.h"
#include "core/backend.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

using debug::dump_if;

// Carries one recording from samples to a finished result on a single session. encode_and_project
// runs the encoder and projector graphs and leaves the audio embeddings in the session; run then
// builds the prompt around them, prefills the decoder cache and decodes greedily. All graphs share
// one scheduler, created on first use here, so encode_and_project must come before any decoder
// graph. They also share one compute context, which each stage replaces, so results are copied to
// host memory before the next stage starts.
harkwell_status ensure_sched(GraniteSession & s, const GraniteModel & m) {
    if (s.sched != nullptr) return HARKWELL_OK;
    s.sched = scratch::new_sched(s, m.weights.plan.backends, 32768);
    return s.sched != nullptr ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace

// Rounds prompt plus output budget up to a multiple of 256: a need of 700 gives (700 + 255) / 256
// = 3 blocks, or 768. Prompts of similar length thus share a size, which lets run keep its cache.
// The sum is 64-bit so that it cannot overflow.
int32_t kv_positions(int32_t T_prompt) {
    const int64_t need = static_cast<int64_t>(T_prompt) + k_max_new_tokens;
    return static_cast<int32_t>((need + 255) / 256 * 256);
}

// Doubles from 1024 until need fits, then applies the cap: 3000 gives 4096, or 4000 under a cap of
// 4000. When need exceeds cap the result is smaller than need, so the caller has to compare them.
int32_t batched_lane_positions(int32_t need, int32_t cap) {
    int64_t p = 1024;
    while (p < need) p *= 2;
    return static_cast<int32_t>(std::min<int64_t>(p, cap));
}

// A null tag silences the error messages here. Time is added to enc_us rather than assigned, so
// the caller sets its starting value. On success n_audio_tokens and audio_embeds are filled and
// the compute context is released; on failure the context may remain until the next reset_ctx_g.
harkwell_status encode_and_project(GraniteSession & s, const GraniteModel & m, int T, const char * tag, int64_t & enc_us,
                                   std::vector<float> * enc_out) {
    const GraniteHParams & hp = m.hp;
    const bool quiet = tag == nullptr;
    const bool dumping = debug::enabled();
    if (reset_ctx_g(&s, 32) != HARKWELL_OK) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "%s: compute context allocation failed — out of memory.", tag);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const GraniteEncoderIO eg = build_encoder_graph(s.compute_ctx, m.w, hp, T, s.enc_use_flash);
    if (eg.graph == nullptr || eg.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != HARKWELL_OK) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "granite run: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The scheduler still holds the previous graph's allocation, so it is reset before each new
    // graph is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "%s: encoder graph allocation failed — out of memory.", tag);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // Input tensors have no memory until the graph is allocated, so filling them cannot move above
    // that step.
    fill_encoder_inputs(eg, hp, s.mel_buf);
    configure_sched_n_threads(s.sched, s.n_threads);
    int64_t t0 = ggml_time_us();
    ggml_status st = ggml_backend_sched_graph_compute(s.sched, eg.graph);
    enc_us += ggml_time_us() - t0;
    if (st != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "granite run: encoder graph compute failed (%d)", static_cast<int>(st));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (dumping)
        for (ggml_tensor * t : {eg.dbg_input, eg.dbg_block0, eg.dbg_mid, eg.dbg_last, eg.dbg_out}) dump_if(t, "encoder");
    std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
    // The encoder output goes through host memory because the reset below frees the context that
    // owns eg.out.
    ggml_backend_tensor_get(eg.out, enc.data(), 0, enc.size() * sizeof(float));
    if (enc_out != nullptr) *enc_out = enc;

    if (reset_ctx_g(&s, 16) != HARKWELL_OK) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "%s: projector compute context allocation failed — out of memory.", tag);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const GraniteProjectorIO pg = build_projector_graph(s.compute_ctx, m.w, hp, T);
    if (pg.graph == nullptr || pg.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "%s: projector graph allocation failed — out of memory.", tag);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // enc_in was built for T frames, so the encoder must have produced exactly T rows of the
    // projector's input width.
    ggml_backend_tensor_set(pg.enc_in, enc.data(), 0, enc.size() * sizeof(float));
    // Padding completes the last window; its memory is not cleared by allocation, so the zeros are
    // written explicitly.
    if (pg.enc_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
        ggml_backend_tensor_set(pg.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    t0 = ggml_time_us();
    st = ggml_backend_sched_graph_compute(s.sched, pg.graph);
    enc_us += ggml_time_us() - t0;
    if (st != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(HARKWELL_LOG_ERROR, "granite run: projector graph compute failed (%d)", static_cast<int>(st));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (dumping) {
        dump_if(pg.qformer_out, "projector");
        dump_if(pg.out, "projector");
    }
    s.n_audio_tokens = pg.n_audio;
    s.audio_embeds.resize(static_cast<size_t>(ggml_nelements(pg.out)));
    ggml_backend_tensor_get(pg.out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
    ggml_free(s.compute_ctx);
    // Nulled so that the next reset_ctx_g does not free the same context again.
    s.compute_ctx = nullptr;
    return HARKWELL_OK;
}

// On success or truncation the session holds the result; other errors return before has_result is
// set. The session must be a GraniteSession on a GraniteModel, as init_context makes them, because
// both are downcast without a check.
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params) {
    if (pcm == nullptr || n_samples <= 0 || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    debug::init();
    auto * mp = static_cast<const GraniteModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (mp->mel == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "granite run: model has no MelFrontend");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const GraniteModel & m = *mp;
    const GraniteHParams & hp = m.hp;
    auto & s = static_cast<GraniteSession &>(*session);

    const int64_t tf = ggml_time_us();
    int T = 0;
    if (harkwell_status st = compute_mel_encoder_input(*m.mel, pcm, n_samples, s.n_threads, s.mel_buf, T);
        st != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "granite run: mel/stack failed (%s)", harkwell_status_string(st));
        return st;
    }
    s.frontend_us = ggml_time_us() - tf;
    if (debug::enabled()) {
        const int64_t shape[2] = {T, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.mel_buf.data(), static_cast<int64_t>(s.mel_buf.size()), shape, 2, "encoder");
    }
    // Cleared first because encode_and_project adds to it.
    s.encode_us = 0;
    if (harkwell_status st = encode_and_project(s, m, T, "granite run", s.encode_us); st != HARKWELL_OK) return st;
    const int n_audio = s.n_audio_tokens;

    std::vector<int> prefix, suffix;
    if (harkwell_status st = build_granite_affixes(&m, params, prefix, suffix); st != HARKWELL_OK) return st;
    std::vector<int> ids(prefix);
    // Zeros only reserve positions for the audio. The prefill spec below gives their start and
    // count, so the ids must keep the order prefix, audio, suffix.
    ids.insert(ids.end(), static_cast<size_t>(n_audio), 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    const int T_prompt = static_cast<int>(ids.size());

    const int32_t G = audio_llm::context_cap(s, hp.dec);
    // Demands room for the whole output budget before decoding, so an accepted prompt cannot run
    // out of context midway. The sum is widened to 64 bits before it is compared.
    if (static_cast<int64_t>(T_prompt) + k_max_new_tokens > G) {
        log_msg(HARKWELL_LOG_ERROR,
                "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see harkwell_capabilities.max_audio_ms) or split it "
                "into segments.",
                n_audio, T_prompt - n_audio, G, T_prompt + k_max_new_tokens);
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    const int32_t K = kv_positions(T_prompt);
    // A cache that is large enough is reused. A smaller one is freed before the new one is
    // allocated, so the two never occupy memory together.
    if (s.kv.k == nullptr || s.kv.n_ctx < K) {
        s.kv.free();
        if (harkwell_status st = family_setup::alloc_decoder_kv(s.kv, m.backend, K, hp.dec.n_kv_heads,
                                                                hp.dec.head_dim, hp.dec.n_layers, s.kv_type,
                                                                "granite run", true);
            st != HARKWELL_OK)
            return st;
    }
    if (s.kv.n_ctx < T_prompt) {
        log_msg(HARKWELL_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T_prompt, s.kv.n_ctx);
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }

    // The embeddings already sit in host memory, so the context can be replaced for the decoder.
    if (reset_ctx_g(&s, 64) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "granite run: decoder compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const audio_llm::PrefillSpec spec{.T = T_prompt, .N = n_audio, .prefix_len = static_cast<int>(prefix.size()),
                                      .suffix_len = static_cast<int>(suffix.size()), .use_flash = s.dec_use_flash};
    const audio_llm::PrefillGraph pg = build_prefill_graph(s.compute_ctx, m, s.kv, spec);
    if (pg.graph == nullptr || pg.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "granite run: decoder prefill graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    audio_llm::upload_prompt(pg.input_ids, pg.audio_in, pg.positions, pg.mask, ids.data(), T_prompt,
                             s.audio_embeds.data(), ggml_nelements(pg.audio_in));
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t tp = ggml_time_us();
    if (ggml_status st = ggml_backend_sched_graph_compute(s.sched, pg.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "granite run: decoder prefill compute failed (%d)", static_cast<int>(st));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    s.decode_us = ggml_time_us() - tp;
    // Prefill has written the first T_prompt cache rows, and the step loop continues from there.
    s.kv.head = s.kv.used = T_prompt;
    if (debug::enabled())
        for (ggml_tensor * t : {pg.token_emb, pg.with_audio, pg.first_block, pg.mid_block, pg.last_block, pg.normed,
                                pg.logits})
            dump_if(t, "decoder");
    std::vector<float> logits(static_cast<size_t>(hp.dec.vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // Prefill already yields the first output token; the loop feeds it back to get the second.
    int32_t token = audio_llm::argmax(logits.data(), hp.dec.vocab_size);

    const int n_new = std::min(s.kv.n_ctx - T_prompt, G - T_prompt);
    const int limit = std::min(n_new, k_max_new_tokens);
    std::vector<int32_t> out;
    int32_t last = token;
    // An immediate end token skips decoding, giving empty text that is not marked as truncated.
    if (n_new > 0 && token != hp.eos_id) {
        if (reset_ctx_g(&s, 32) != HARKWELL_OK) return HARKWELL_ERR_OUT_OF_MEMORY;
        // Built and allocated once, then computed for every token. Its shape covers the full
        // cache, so only the input values change between steps.
        const audio_llm::StepGraph sg = build_step_graph(s.compute_ctx, m, s.kv, s.kv.n_ctx, s.dec_use_flash);
        if (sg.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
            log_msg(HARKWELL_LOG_ERROR, "granite run: decode step graph allocation failed — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        // Minus infinity hides cache rows that have not been written yet, and zero opens them. The
        // prompt rows are opened first, then one more per step.
        std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(sg.max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
        for (int c = 0; c < T_prompt; ++c) step_mask[static_cast<size_t>(c)] = open;
        while (static_cast<int>(out.size()) < limit) {
            // The token is stored at the row after everything written so far: with T_prompt = 300
            // the first step uses 300, the next 301.
            const int32_t pos = T_prompt + static_cast<int32_t>(out.size());
            // Stored before its successor is computed. The loop breaks on an end token before
            // coming back here, so that token never reaches the text.
            out.push_back(token);
            // The row index is uploaded as 64 bits while the position is 32 bits, although both
            // hold the same number.
            const int64_t row = pos;
            step_mask[static_cast<size_t>(pos)] = open;
            ggml_backend_tensor_set(sg.input_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
            if (ggml_status st = ggml_backend_sched_graph_compute(s.sched, sg.graph); st != GGML_STATUS_SUCCESS) {
                log_msg(HARKWELL_LOG_ERROR, "granite run: step compute failed (%d)", static_cast<int>(st));
                return HARKWELL_ERR_GGUF_LOAD;
            }
            ggml_backend_tensor_get(sg.argmax, &token, 0, sizeof token);
            last = token;
            s.kv.head = s.kv.used = pos + 1;
            if (token == hp.eos_id) break;
        }
        ggml_free(s.compute_ctx);
        s.compute_ctx = nullptr;
    }
    // last is the newest prediction, which may not be in out. With a limit of 2 and predictions a,
    // b, c, out holds a and b, and c decides: an end token means complete, anything else means
    // truncated.
    if (last != hp.eos_id) {
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "granite run: output truncated at %d tokens — decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(out.size()));
    }
    // Replaces the prefill-only figure with the time from prefill through the last step.
    s.decode_us = ggml_time_us() - tp;
    const std::string text = m.tok.decode(out.data(), static_cast<int>(out.size()));
    // Widened before multiplying, since n_samples * 1000 can exceed 32 bits. 24000 samples at
    // 16000 Hz give 1500 ms.
    const int64_t duration_ms = static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate;
    s.has_result = true;
    finalize_granite_result(&m, params, text, duration_ms, s);
    // Truncation is reported as an error status, yet the partial transcript is already stored and
    // can be read.
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

}  // namespace harkwell::granite
