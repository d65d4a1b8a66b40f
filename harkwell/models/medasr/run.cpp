// MedASR runs: one utterance, or several in padded encoder graphs (those whose padding pays);
// the CTC logits are decoded on the host.
#include <algorithm>
#include <cstdio>

#include "core/backend.h"
#include "core/batch.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/padded_batch.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/medasr/medasr.h"

namespace harkwell::medasr {

namespace {

// Takes PCM through the front end, a ggml encoder graph and a greedy CTC decode, and leaves text
// and timed tokens in the session. run does this for one utterance with a graph built for its
// exact length. run_batch_planned hands the same stages to run_padded_batch as callbacks, which
// meet in the local mels, frame counts and T_all and in the session's logits buffer. Features must
// therefore exist before lengths are taken, and lengths before any group is encoded or installed.
// Both paths upload the graph inputs after the graph is prepared and before it is computed, and
// both end in decode_rows.
bool usable(const harkwell_session * session) {
    return session != nullptr && session->model != nullptr && session->model->backend != nullptr;
}

// Mel-major front-end output -> frame-major (the M values of a frame contiguous) at `dst`.
void to_frame_major(const std::vector<float> & mel, int M, int F, float * dst) {
    // The source keeps one mel band's frames together, the destination one frame's bands. With M =
    // 2 and F = 3, band 1 of frame 0 moves from index 3 to index 1. `dst` must hold F * M floats
    // and must not overlap `mel`.
    for (int m = 0; m < M; ++m)
        for (int t = 0; t < F; ++t) dst[static_cast<size_t>(t) * M + m] = mel[static_cast<size_t>(m) * F + t];
}

// Only warns, the run goes on. A negative `item` marks the single-utterance path, any other value
// is the index in the batch. At 40 ms a frame, 600 encoder frames are reported as 24.0 s.
void warn_rope_range(const MedAsrHParams & hp, int T_enc, int item) {
    if (T_enc <= hp.max_pos_emb) return;
    const double seconds = static_cast<double>(T_enc) * static_cast<double>(medasr_ms_per_encoder_frame(hp)) / 1000.0;
    if (item < 0)
        log_msg(HARKWELL_LOG_WARN,
                "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained "
                "on; transcription may be degraded past this point. See harkwell_capabilities.max_audio_ms.",
                seconds, T_enc, hp.max_pos_emb);
    else
        log_msg(HARKWELL_LOG_WARN,
                "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model "
                "was trained on; transcription may be degraded past this point. See harkwell_capabilities.max_audio_ms.",
                item, seconds, T_enc, hp.max_pos_emb);
}

// Positions 0 .. T2 - 1 and every layer's folded batch norm.
void upload_inputs(const EncoderBuild & g, const MedAsrModel & m) {
    // A graph may come without a position input. The count is read from the tensor itself, so it
    // follows the padded length of whatever graph was built.
    if (g.positions != nullptr) {
        std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    // The folded norms are graph inputs rather than weights, so each newly prepared graph needs
    // them again. Stopping at the shorter list keeps both indexings in range.
    for (size_t i = 0; i < g.bn_scale.size() && i < m.w.bn_scale.size(); ++i) {
        ggml_backend_tensor_set(g.bn_scale[i], m.w.bn_scale[i].data(), 0, m.w.bn_scale[i].size() * sizeof(float));
        ggml_backend_tensor_set(g.bn_shift[i], m.w.bn_shift[i].data(), 0, m.w.bn_shift[i].size() * sizeof(float));
    }
}

using debug::dump_if;

// ids and frames run in parallel: frames[i] is the encoder frame at which ids[i] was emitted, so
// both must have the same length. The previous result in the session is overwritten, and empty
// lists give an empty text that still counts as a result.
void install(MedAsrSession & s, const MedAsrModel & m, const std::vector<int32_t> & ids, const std::vector<int32_t> & frames) {
    const std::string text = m.tok.decode(ids.data(), static_cast<int>(ids.size()));
    s.raw_text = text;
    // One leading space is dropped from the public text, so " hello" becomes "hello", while
    // raw_text keeps it.
    s.full_text = !text.empty() && text.front() == ' ' ? text.substr(1) : text;
    s.has_result = true;
    s.returned_timestamps = HARKWELL_TIMESTAMPS_TOKEN;
    s.tokens.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        TokenEntry e;
        e.id = ids[i];
        e.text = m.tok.token(ids[i]);
        // Widened to 64 bits before the multiplication, so a long recording does not overflow. A
        // token spans exactly one frame, however long its run of repeats was.
        e.t0_ms = int64_t{frames[i]} * k_ms_per_token_frame;
        e.t1_ms = e.t0_ms + k_ms_per_token_frame;
        s.tokens.push_back(std::move(e));
    }
}

// Decodes T rows of vocab logits and installs the result.
void decode_rows(MedAsrSession & s, const MedAsrModel & m, const float * logits, int T) {
    // decode_us covers the CTC search alone, not the detokenizing in install.
    const int64_t t0 = ggml_time_us();
    std::vector<int32_t> ids, frames;
    decode_ctc_greedy(logits, m.hp.vocab_size, T, m.hp.blank_id, ids, frames);
    s.decode_us = ggml_time_us() - t0;
    install(s, m, ids, frames);
}

// A node count of one block's graph, for choosing which items of a batch share a graph.
constexpr int64_t kNodesPerBlock = 60;

// The items of `group` (indices into the frame-major mels and their frame counts F) as one graph in `slot`,
// padded to its longest and masked when their lengths differ; each item's valid rows of logits go to its
// slice of `logits` (T_all x vocab floats an item, T_all the longest item's length).
harkwell_status encode_group(const GraphSlot & slot, const MedAsrModel & m, const std::vector<int> & group,
                             const std::vector<std::vector<float>> & mels, const std::vector<int> & F,
                             const std::vector<int> & lengths, int T_all, std::vector<float> & logits) {
    const MedAsrHParams & hp = m.hp;
    const int n = static_cast<int>(group.size()), M = hp.num_mels;
    // The graph is as long as the group's own longest item, which may be shorter than the longest
    // of the whole batch.
    int F_max = 0;
    for (const int i : group) F_max = std::max(F_max, F[static_cast<size_t>(i)]);
    // Masks are needed as soon as one mel length differs from the longest, even if subsampling
    // rounds the encoder lengths to the same value.
    const bool masks = std::any_of(group.begin(), group.end(), [&](int i) { return F[static_cast<size_t>(i)] != F_max; });
    // Zero-filled, so whatever a shorter item does not cover is padding. With F = {100, 80}, item
    // 1 starts at float 100 * M and its frames 80 to 99 stay zero.
    std::vector<float> packed(static_cast<size_t>(n) * F_max * M, 0.0f);
    for (int b = 0; b < n; ++b) {
        const auto & mel = mels[static_cast<size_t>(group[static_cast<size_t>(b)])];
        std::copy(mel.begin(), mel.end(), packed.begin() + static_cast<int64_t>(b) * F_max * M);
    }

    EncoderBuild g;
    if (harkwell_status st = prepare_family_encoder(slot.ctx, slot.sched, m, "medasr", F_max, n, masks, g);
        st != HARKWELL_OK)
        return st;
    // `packed` has to match the input tensor's n * F_max * M floats, as the byte count is taken
    // from the tensor.
    ggml_backend_tensor_set(g.mel_in, packed.data(), 0, ggml_nbytes(g.mel_in));
    upload_inputs(g, m);
    // From here on `valid` is in group order, while mels, F, lengths and logits are indexed by the
    // item's place in the batch. group[b] translates between the two.
    std::vector<int> valid;
    for (const int i : group) valid.push_back(lengths[static_cast<size_t>(i)]);
    const int T_graph = *std::max_element(valid.begin(), valid.end());
    if (masks) {
        fill_keypad_mask(g.attn_pad_mask, valid, T_graph, n);
        fill_valid_frame_mask(g.conv_pad_mask, valid, T_graph, n);
    }
    if (harkwell_status st = compute_group(slot, g.graph, "medasr run_batch"); st != HARKWELL_OK) return st;
    // Reading the encoder output back costs a copy from the backend, so it happens only while
    // dumping. Each dump is named after the item's batch index, not its place in the group, and
    // includes the padded frames.
    if (debug::enabled() && g.out_norm != nullptr) {
        const int64_t d = g.out_norm->ne[0], T = g.out_norm->ne[1];
        std::vector<float> enc_out(static_cast<size_t>(ggml_nelements(g.out_norm)));
        ggml_backend_tensor_get(g.out_norm, enc_out.data(), 0, enc_out.size() * sizeof(float));
        for (int b = 0; b < n; ++b) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.enc_out.b%d", group[static_cast<size_t>(b)]);
            const int64_t shape[2] = {T, d};
            debug::dump_host_f32(name, enc_out.data() + b * T * d, T * d, shape, 2, "decoder.enc_out");
        }
    }
    ggml_tensor * raw = g.logits_raw;
    // Checked before any copy: a different vocabulary would shift the rows, too few graph frames
    // would read past the tensor, and more than T_all rows would run into the next item's slice.
    if (raw == nullptr || raw->ne[0] != hp.vocab_size || raw->ne[1] < T_graph || T_graph > T_all)
        return HARKWELL_ERR_GGUF_LOAD;
    const size_t row = static_cast<size_t>(hp.vocab_size), T = static_cast<size_t>(raw->ne[1]);
    // Source and destination strides differ: rows are read at the graph's own frame count T and
    // written at T_all. With T = 40 and T_all = 50, the item at b = 1 is read from row 40, and if
    // it is batch item 3 it lands at row 150. Only its valid rows are copied, the rest of the
    // slice is left untouched.
    for (int b = 0; b < n; ++b)
        ggml_backend_tensor_get(raw, logits.data() + static_cast<size_t>(group[static_cast<size_t>(b)]) * T_all * row,
                                b * T * row * sizeof(float), valid[static_cast<size_t>(b)] * row * sizeof(float));
    return HARKWELL_OK;
}

}  // namespace

// Returns 0 when the rate or the hop is unusable, which medasr_max_audio_ms passes on as 0. The
// division truncates: a hop of 160 at 16000 Hz with two layers of stride 2 gives 160 * 4 * 1000 /
// 16000 = 40 ms.
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams & hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    // Fallback factor for a subsampling description without layers or stride.
    int64_t f = 4;
    if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
        f = 1;
        // The bound on f ends the product early for absurd layer counts instead of letting it grow
        // without limit.
        for (int i = 0; i < hp.sub_n_layers && f < (int64_t{1} << 32); ++i) f *= hp.sub_stride;
    }
    return int64_t{hp.hop_length} * f * 1000 / hp.sample_rate;
}

// At 40 ms a frame and 512 positions this is 20480 ms. A frame shorter than a whole millisecond
// has been truncated to 0 and gives 0.
int64_t medasr_max_audio_ms(const MedAsrHParams & hp) {
    const int64_t per_frame = medasr_ms_per_encoder_frame(hp);
    if (per_frame < 1 || hp.max_pos_emb < 1) return 0;
    return per_frame * hp.max_pos_emb;
}

// Two unpadded convolutions in a row, each giving (length - Ks) / S + 1. With Ks = 5 and S = 2,
// 100 mel frames become 48 and then 22. The shortest input with a frame is 13 (13, 5, 1), while 12
// gives 4, which is below the kernel, and so 0.
int expected_encoder_frames(const MedAsrHParams & hp, int F) {
    const int Ks = hp.sub_kernel, S = hp.sub_stride;
    if (Ks < 1 || S < 1) return 0;
    const int t1 = F >= Ks ? (F - Ks) / S + 1 : 0;
    return t1 >= Ks ? (t1 - Ks) / S + 1 : 0;
}

// Takes the best id of each row, drops blanks and collapses repeats, noting the frame where each
// run starts. With blank 0, the row winners 5 5 0 5 7 give tokens 5 5 7 at frames 0 3 4. Both
// outputs are cleared first, so null logits leave them empty.
void decode_ctc_greedy(const float * logits, int vocab, int n_frames, int blank_id, std::vector<int32_t> & tokens,
                       std::vector<int32_t> & frames) {
    tokens.clear();
    frames.clear();
    if (logits == nullptr || vocab < 1) return;
    // -1 matches no id, so the first non-blank row can open a run.
    int32_t prev = -1;
    for (int i = 0; i < n_frames; ++i) {
        const float * row = logits + static_cast<int64_t>(i) * vocab;
        // The strict comparison below keeps the lowest id on a tie.
        int32_t c = 0;
        if (vocab >= 2)
            for (int k = 1; k < vocab; ++k)
                if (row[k] > row[c]) c = k;
        // Forgetting the previous id is what lets the same token be emitted twice in a row across
        // a blank. This test comes first, so a blank that is one of ids 1 to 3 is still treated as
        // a blank.
        if (c == blank_id) {
            prev = -1;
            continue;
        }
        // The three special ids are never text, yet they still end a run of another id.
        if (c != prev && (c < 1 || c > 3)) {
            tokens.push_back(c);
            frames.push_back(i);
        }
        // Set for the skipped special ids too: 5 2 5 yields two tokens 5, where 5 5 yields one.
        prev = c;
    }
}

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n, const harkwell_run_params *) {
    if (n <= 0 || pcm == nullptr || !usable(session)) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<MedAsrSession &>(*session);
    const auto & m = static_cast<const MedAsrModel &>(*session->model);
    // The only abort check made directly here; it comes before any work so that a cancelled
    // session keeps its former result.
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    const MedAsrHParams & hp = m.hp;
    const int M = hp.num_mels;

    const int64_t tf = ggml_time_us();
    std::vector<float> mel;
    int n_mels = 0, F = 0;
    if (m.frontend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (const int st = m.frontend->compute(pcm, n, mel, n_mels, F, s.n_threads); st != 0)
        return static_cast<harkwell_status>(st);
    // The model's input is M bands wide, and to_frame_major indexes `mel` with M, so a front end
    // that disagrees has to stop here.
    if (F <= 0 || n_mels != M) return HARKWELL_ERR_GGUF_LOAD;
    s.mel.resize(static_cast<size_t>(F) * M);
    to_frame_major(mel, M, F, s.mel.data());
    s.frontend_us = ggml_time_us() - tf;

    const int T_enc = expected_encoder_frames(hp, F);
    warn_rope_range(hp, T_enc, -1);
    // Audio too short for one encoder frame is refused before any graph is built for it.
    if (T_enc < 1) {
        log_msg(HARKWELL_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", hp.vocab_size, 0);
        return HARKWELL_ERR_GGUF_LOAD;
    }

    // Cleared before the scheduler and graph are set up again, so a failure from here on leaves no
    // pointer to an earlier run's output.
    s.last_output = nullptr;
    if (!scratch::ensure_sched(s, m.weights.plan, graph_nodes(hp))) {
        log_msg(HARKWELL_LOG_ERROR, "medasr run: scheduler allocation failed — out of memory. %s", kSplitAudioAdvice);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    EncoderBuild g;
    // A batch of one without masks: the graph is exactly F frames long, so there is no padding to
    // hide.
    if (harkwell_status st = prepare_family_encoder(s.compute_ctx, s.sched, m, "medasr", F, 1, false, g);
        st != HARKWELL_OK)
        return st;
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
    debug::dump_tensor("mel.in", g.mel_in, "encoder.mel");
    upload_inputs(g, m);
    const int64_t t0 = ggml_time_us();
    const harkwell_status cs = compute_group(GraphSlot{s.sched, s.compute_ctx, s.n_threads}, g.graph, "medasr");
    // Recorded before the status is looked at, so a failed compute leaves its time as well.
    s.encode_us = ggml_time_us() - t0;
    if (cs != HARKWELL_OK) return cs;
    if (debug::enabled()) {
        dump_if(g.subsampling_out, "encoder.subsampling");
        for (ggml_tensor * t : {g.post_ff1, g.post_attn, g.post_conv, g.post_ff2}) dump_if(t, "encoder.block.0");
        for (ggml_tensor * t : g.block_outs) dump_if(t, "encoder.block");
        dump_if(g.out_norm, "encoder.out_norm");
        dump_if(g.logits, "encoder.ctc_logits");
        if (g.out_norm != nullptr) {
            s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
            ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
            // Dump shapes are written slowest dimension first, the reverse of ggml's ne order.
            const int64_t shape[2] = {g.out_norm->ne[1], g.out_norm->ne[0]};
            debug::dump_host_f32("dec.enc_out", s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()), shape, 2,
                                 "decoder.enc_out");
        }
    }

    s.last_output = g.output;
    ggml_tensor * raw = g.logits_raw;
    // The frame count comes from the graph's own output, not from T_enc, so the buffer and the
    // decode below match what was really computed.
    const int vocab = raw != nullptr ? static_cast<int>(raw->ne[0]) : 0, T = raw != nullptr ? static_cast<int>(raw->ne[1]) : 0;
    if (raw == nullptr || vocab != hp.vocab_size || T <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", vocab, T);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // ne[0] is the vocabulary, so each frame's scores lie together, the row layout
    // decode_ctc_greedy walks.
    s.logits.resize(static_cast<size_t>(vocab) * T);
    ggml_backend_tensor_get(raw, s.logits.data(), 0, s.logits.size() * sizeof(float));
    decode_rows(s, m, s.logits.data(), T);
    return HARKWELL_OK;
}

// Fills a PaddedBatch with callbacks and lets run_padded_batch drive them. They capture this
// function's locals by reference, so none of them may be kept beyond the call.
harkwell_status run_batch_planned(harkwell_session * session, const float * const * pcm, const int32_t * counts,
                                  int32_t n, const harkwell_run_params * params, const BatchPlan & plan,
                                  int lanes) {
    if (n < 1 || pcm == nullptr || counts == nullptr || !usable(session)) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<MedAsrSession &>(*session);
    const auto & m = static_cast<const MedAsrModel &>(*session->model);
    if (m.frontend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const MedAsrHParams & hp = m.hp;
    const int M = hp.num_mels, vocab = hp.vocab_size;
    std::vector<std::vector<float>> mels(static_cast<size_t>(n));  // frame-major
    std::vector<int> F(static_cast<size_t>(n), 0);
    int T_all = 0;  // the longest item's encoder frames: the stride of its logits

    PaddedBatch b;
    b.run = run;
    b.backends = &m.weights.plan;
    b.graph_size = graph_nodes(hp);
    b.cost = conformer_cost(hp.n_layers, hp.hidden, hp.intermediate, hp.conv_kernel, kNodesPerBlock);
    // Writes only to slot i of mels and F, so items do not disturb each other. On failure the slot
    // stays empty and its F stays 0.
    b.features = [&](int i, int threads) {
        std::vector<float> mel;
        int n_mels = 0, frames = 0;
        if (m.frontend->compute(pcm[i], counts[i], mel, n_mels, frames, threads) != 0 || frames <= 0 || n_mels != M)
            return false;
        auto & out = mels[static_cast<size_t>(i)];
        out.resize(static_cast<size_t>(frames) * M);
        to_frame_major(mel, M, frames, out.data());
        F[static_cast<size_t>(i)] = frames;
        return true;
    };
    b.lengths = [&](std::vector<int> & lengths) {
        // The batch fails as a whole only when even its longest item yields no encoder frame.
        if (expected_encoder_frames(hp, *std::max_element(F.begin(), F.end())) < 1) {
            log_msg(HARKWELL_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", vocab, 0);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        // An item without an encoder frame joins no group and decodes nothing.
        for (int32_t i = 0; i < n; ++i) {
            lengths[static_cast<size_t>(i)] = expected_encoder_frames(hp, F[static_cast<size_t>(i)]);
            warn_rope_range(hp, lengths[static_cast<size_t>(i)], i);
        }
        T_all = *std::max_element(lengths.begin(), lengths.end());
        // One zeroed slice of T_all * vocab floats per item, sized before any group is encoded so
        // that encode_group can write by batch index. With T_all = 50 and vocab = 512, item 2
        // begins at float 51200.
        s.logits.assign(static_cast<size_t>(n) * T_all * vocab, 0.0f);
        s.last_output = nullptr;
        return HARKWELL_OK;
    };
    b.encode = [&](GraphSlot & slot, const std::vector<int> & group, const std::vector<int> & lengths) {
        return encode_group(slot, m, group, mels, F, lengths, T_all, s.logits);
    };
    b.install = [&](int i, int length) {
        // Uses the same T_all stride as encode_group. A length of 0 decodes no rows and installs
        // an empty text.
        decode_rows(s, m, s.logits.data() + static_cast<size_t>(i) * T_all * vocab, length);
        return HARKWELL_OK;
    };
    return run_padded_batch(s, b, pcm, counts, n, params, plan, lanes);
}

}  // namespace harkwell::medasr
