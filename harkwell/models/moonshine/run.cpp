// Moonshine single-utterance run: encoder, cross K/V, greedy decoding until the end token or the position cap.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/backend.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/run_budget.h"
#include "core/rope/rope_lockstep.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"
#include "models/moonshine/moonshine.h"

namespace harkwell::moonshine {

namespace {

// Turns one utterance of PCM into token ids and text held by the session. The stages run in a
// fixed order: budget check, encoder graph, cross K/V from the encoder rows, then greedy decoding
// over the cache. They share the session's scheduler and its renewable compute context, so the
// encoder rows are copied to host memory before the next graph is built. Decoding has two forms,
// one driven by the shared host decoder and one that recomputes a single fixed-width step graph.
// Failures return a status at once, while a cut-off decode still delivers its text.
constexpr scratch::GraphTexts kCross{
    "moonshine run: compute context allocation failed (cross_kv) — out of memory.",
    "moonshine run: cross_kv graph allocation failed — out of memory."};

using debug::dump_if;

void dump_encoder(const EncoderBuild & b) {
    dump_if(b.dump_audio_in, "enc.audio.in", "encoder.audio.in");
    dump_if(b.dump_conv1, "enc.conv1.out", "encoder.conv1");
    dump_if(b.dump_groupnorm, "enc.groupnorm.out", "encoder.groupnorm");
    dump_if(b.dump_conv2, "enc.conv2.out", "encoder.conv2");
    dump_if(b.dump_conv3, "enc.conv3.out", "encoder.conv3");
    debug::dump_blocks(b.dump_blocks, "enc", "encoder");
    dump_if(b.dump_final, "enc.final", "encoder.final");
}

// Creates the scheduler on first use and keeps it in the session, so later runs only reset it.
bool ensure_sched(MoonshineSession & s, const MoonshineModel & m) {
    if (s.sched != nullptr) return true;
    s.sched = scratch::new_sched(s, m.weights.plan.backends, 16384);
    return s.sched != nullptr;
}

// An unknown backend counts as a CPU, which sends it to the host decoder instead of the fixed step
// graph.
bool cpu_like(const MoonshineModel & m) {
    const BackendKind k = m.weights.plan.primary_kind;
    return k == BackendKind::Cpu || k == BackendKind::Accel || k == BackendKind::Unknown;
}

// raw_text keeps the leading space that full_text and the single segment lose. The text is copied
// into full_text before it is moved into the segment, so those two steps can't be swapped.
void install_result(MoonshineSession & s, const std::string & raw) {
    std::string text = strip_one_space(raw);
    s.raw_text = raw;
    s.full_text = text;
    SegmentEntry seg;
    seg.text = std::move(text);
    s.segments.assign(1, std::move(seg));
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
}

}  // namespace

// Doubles from 64 until the cap fits: a cap of 194 goes 64, 128, 256. The second test stops the
// doubling at 2^30, so the cast to int32_t can't overflow. A zero or negative cap gives 64.
int32_t step_width(int64_t cap) {
    int64_t w = 64;
    while (w < cap && w < (int64_t{1} << 30)) w *= 2;
    return static_cast<int32_t>(w);
}


// Every frame sees every frame in the encoder, so its scores grow with the square of the frames the stem's
// strides leave: strides of 1 make a ten-second clip 1.6e5 frames and 2e11 scores. The decoder's cache holds
// max_position_embeddings positions per lane and a decode may step through all of them: a file's 1e7 positions
// would size gigabytes for any clip.
harkwell_status check_run_budget(const MoonshineHParams & hp, int64_t n_samples, int64_t lanes) {
    return budget::check_run("moonshine", n_samples, 16000, [&](budget::RunCost & cost, int64_t samples) {
        // Costs are charged to the file key that drives them. The strides set the frame count, so
        // the stem, the encoder scores and the cross cache go under this key; the self cache and
        // the decoder's attention go under the position limit.
        constexpr const char * kStrides = "stt.moonshine.conv_stem.strides";
        const auto & c = hp.conv_stem;
        int64_t len = samples, width = 1;
        // Ends early on a missing or non-positive stride, which also keeps the division below from
        // dividing by zero, and on input shorter than the kernel. Kernel sizes and channels are
        // indexed without a size test, so they must be at least as long as the strides, up to
        // three.
        for (size_t i = 0; i < 3 && i < c.strides.size() && c.strides[i] > 0 && len >= c.kernel_sizes[i]; ++i) {
            // Output length without padding: 16000 samples with kernel 127 and stride 64 give
            // 15873 / 64 + 1 = 249.
            len = (len - c.kernel_sizes[i]) / c.strides[i] + 1;
            // The convolution's unfolded input and its output.
            cost.tensor(budget::mul(len, budget::add(budget::mul(c.kernel_sizes[i], width), c.channels[i])), 4, kStrides);
            // The next convolution unfolds this one's output channels; the first one reads a
            // single channel of samples.
            width = c.channels[i];
        }
        const auto & e = hp.encoder;
        const int64_t frames = encoder_frames(hp, samples);
        // One score per pair of frames, head and layer: 400 frames with 8 heads and 6 layers make
        // 160000 * 48 = 7.68e6.
        cost.work(budget::mul(budget::mul(budget::mul(frames, frames), e.n_heads), e.n_layers), kStrides);
        const auto & d = hp.decoder;
        // Cross keys and values, hence the factor 2, at 4 bytes an element even if the cache is
        // opened as F16. For one lane, 400 frames, width 288 and 6 layers this is 400 * 288 * 12 *
        // 4 = 5529600 bytes.
        cost.tensor(budget::mul(budget::mul(budget::mul(frames, lanes), d.d_model), 2 * int64_t{d.n_layers}), 4, kStrides);
        const int64_t positions = budget::mul(d.max_position_embeddings, lanes);
        cost.tensor(budget::mul(budget::mul(positions, d.d_model), 2 * int64_t{d.n_layers}), 4,
                    "stt.moonshine.decoder.max_position_embeddings");
        // Counts a decode that reaches the position limit, with the heads multiplied by the lanes
        // because all lanes step together.
        cost.attention(d.max_position_embeddings, d.max_position_embeddings, budget::mul(d.n_heads, lanes), 1, d.n_layers,
                       "stt.moonshine.decoder.max_position_embeddings");
    });
}

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params *) {
    if (n_samples <= 0 || pcm == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const MoonshineModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    const MoonshineModel & m = *mp;
    const MoonshineHParams & hp = m.hp;
    auto & s = static_cast<MoonshineSession &>(*session);
    // Polled before anything is cleared, so an abort here leaves the previous result in place.
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    s.clear_result();
    s.ids.clear();
    // A batch calls this once per utterance: one utterance's cut must not mark the next.
    s.truncated = false;
    s.frontend_us = s.encode_us = s.decode_us = 0;
    if (harkwell_status st = check_run_budget(hp, n_samples, 1); st != HARKWELL_OK) return st;
    const int64_t t_start = ggml_time_us();
    const int64_t d = hp.decoder.d_model;

    // Encoder.
    if (!scratch::renew_compute_ctx(s, 8u << 20)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine run: compute context allocation failed (encoder) — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const EncoderBuild eb = build_encoder_graph(s.compute_ctx, m.w, hp, n_samples, s.flash_encoder);
    if (eb.audio_in == nullptr || eb.output == nullptr || eb.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!ensure_sched(s, m)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine run: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Drops what the scheduler still holds for the previous graph. It has to come before the
    // allocation, and the inputs can be written only after it, since they have no memory until
    // then.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine run: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const int32_t T = eb.t_enc;
    ggml_backend_tensor_set(eb.audio_in, pcm, 0, static_cast<size_t>(n_samples) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(eb.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (harkwell_status st = scratch::compute_or_log(s.sched, eb.graph, "moonshine run: encoder compute failed");
        st != HARKWELL_OK)
        return st;
    if (debug::enabled()) dump_encoder(eb);
    s.t_enc = T;
    // Sized by the decoder's width although the rows come from the encoder, so the two widths must
    // be equal for this model. The host copy outlives the graph and feeds the cross K/V input
    // below.
    s.enc_out.resize(static_cast<size_t>(d) * T);
    ggml_backend_tensor_get(eb.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

    // Cache: kept while the encoder length, the lane count and the element type stay.
    if (!rope_stack::ensure_single_kv(s.kv, m.backend, hp.decoder.max_position_embeddings, T, static_cast<int>(d),
                                      hp.decoder.n_layers, kv_type_of(s.kv_type), "moonshine")) {
        log_msg(HARKWELL_LOG_ERROR, "moonshine run: KV cache allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }

    // Cross K/V.
    DecoderBuild cb;
    if (harkwell_status st = scratch::prepare_session_graph(s, 4u << 20, kCross, cb, [&](ggml_context * c) {
            return build_cross_kv_graph(c, m.w, hp, s.kv, T);
        });
        st != HARKWELL_OK)
        return st;
    ggml_backend_tensor_set(cb.encoder_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (harkwell_status st = scratch::compute_or_log(s.sched, cb.graph, "moonshine run: cross_kv compute failed");
        st != HARKWELL_OK)
        return st;
    // Reached only when the compute succeeded, so the flag isn't set here for cross rows that were
    // not written.
    s.kv.cross_ready = true;
    // Covers the encoder, the cache setup and the cross K/V together.
    s.encode_us = ggml_time_us() - t_start;

    // Decoding.
    const int64_t t_dec = ggml_time_us();
    const int32_t eos = hp.eos_token_id;
    const int32_t cap = hp.decoder.max_position_embeddings;
    rope_stack::HostDecoder::Setup setup;
    setup.prefix = "moonshine run";
    setup.view = decoder_view(m.w, hp);
    setup.t_enc = T;
    setup.flash = s.flash_decoder;
    setup.dump_first = debug::enabled();
    rope_stack::HostDecoder dec(s, s.kv, setup);
    // References into the host decoder, not copies: the step loop below carries on from the state
    // that first() left and updates it in place.
    std::vector<int32_t> & tokens = dec.tokens;
    int32_t & last = dec.last;
    int32_t & n_past = dec.n_past;
    if (harkwell_status st = dec.first(hp.decoder_start_token_id, eos); st != HARKWELL_OK) return st;

    // Debug runs take the host decoder on any backend, even with force_step_graph set. The other
    // branch builds one graph and recomputes it for every token, so its shapes must not depend on
    // the number of tokens so far.
    if ((cpu_like(m) && !s.force_step_graph) || debug::enabled()) {
        if (harkwell_status st = dec.rest(eos, cap); st != HARKWELL_OK) return st;
    } else {
        // The rounded width may exceed the rows the cache has: a cap of 194 rounds to 256, and a
        // cache of 194 rows brings it back to 194.
        const int32_t max_n_kv = std::min(step_width(cap), s.kv.n_ctx);
        if (!scratch::renew_compute_ctx(s, 8u << 20)) {
            log_msg(HARKWELL_LOG_ERROR, "moonshine run: compute context allocation failed (step) — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        const StepBuild sb = build_step_graph(s.compute_ctx, m.w, hp, s.kv, max_n_kv, T, s.flash_decoder);
        if (sb.graph == nullptr || sb.argmax == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "moonshine run: build_step_graph failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, sb.graph)) {
            log_msg(HARKWELL_LOG_ERROR, "moonshine run: step graph allocation failed — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
        // A large finite negative: a row with every key hidden stays finite.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-65504.0f));
        // Opens the rows already written by the first decoder call; the rest stay hidden until a
        // step fills them.
        for (int32_t i = 0; i < n_past; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        while (last != eos && n_past < cap) {
            if (s.abort_now()) return HARKWELL_ERR_ABORTED;
            // Row index and mask index must stay below the graph's width. This triggers only when
            // the cache limits that width to less than the cap, and the run then counts as
            // truncated.
            if (n_past >= max_n_kv) {
                log_msg(HARKWELL_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
                break;
            }
            // The cache index input is I64 while the position input is I32, so the same number is
            // uploaded from two variables of different size.
            const int64_t row = n_past;
            ggml_backend_tensor_set(sb.token_id, &last, 0, sizeof last);
            ggml_backend_tensor_set(sb.pos_id, &n_past, 0, sizeof n_past);
            ggml_backend_tensor_set(sb.kv_idx, &row, 0, sizeof row);
            // The row this step writes is opened before the compute, so the token can attend to
            // itself. With n_past = 5, rows 0 to 5 are visible. Rows are never hidden again, which
            // lets one mask vector serve the whole loop.
            mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (harkwell_status st = scratch::compute_or_log(s.sched, sb.graph,
                                                             "moonshine run: step compute failed (n_past=%d)", n_past);
                st != HARKWELL_OK)
                return st;
            n_past += 1;
            s.kv.n_past = s.kv.n_used = n_past;
            ggml_backend_tensor_get(sb.argmax, &last, 0, sizeof last);
            // Leaves before the push, which keeps the end token out of the ids and the text.
            if (last == eos) break;
            tokens.push_back(last);
        }
    }
    // Covers both ways of stopping without an end token, the position cap and the step graph's
    // width.
    if (last != eos) {
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
                "harkwell_capabilities.max_audio_ms.",
                static_cast<int>(tokens.size()), cap);
    }
    s.decode_us = ggml_time_us() - t_dec;
    s.ids = tokens;
    // With no tokens, as when the end token comes first, nothing is installed and the cleared
    // result stands, yet the status is still OK.
    if (!tokens.empty()) install_result(s, m.tok.decode(tokens.data(), static_cast<int>(tokens.size())));
    // The partial text is already installed at this point, so a caller can read it despite the
    // error status.
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

}  // namespace harkwell::moonshine
