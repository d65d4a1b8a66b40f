// Voxtral Realtime offline pass: silence around the audio, log-mel, causal encoder, time scales, the delay prompt,
// prefill, then greedy steps or speculative verify iterations.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/graph_util.h"
#include "core/audio_llm/audio_llm.h"
#include "core/backend.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/mask_values.h"
#include "core/session_scratch.h"
#include "core/unicode.h"
#include "ggml-backend.h"
#include "models/voxtral_realtime/voxtral_realtime.h"

namespace harkwell::voxtral_realtime {

namespace {

// Transcribes one clip in a single offline pass. run checks its arguments and calls
// forward_buffer, which pads the samples with silence, computes the mel, has encode turn it into
// one embedding row per audio token, prepares the scales for the delay, prefills the prompt and
// lets greedy_steps or verify_steps extend the ids until the end id or the last audio row. The
// session carries the embeddings, cache and scales between these stages, while compute_ctx is
// renewed for each graph, so results must be copied out before the next graph is built.
constexpr size_t kMiB = size_t{1} << 20;

// Wraps the renewal with the log line shared by the encoder, prefill, step or verify, and dump
// graphs. Tensor handles from the graph before must not be used after this call.
bool fresh_ctx(Session & s, size_t bytes) {
    if (scratch::renew_compute_ctx(s, bytes)) return true;
    log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return false;
}

// Puts the scale cache back to empty: a delay of -1 and a null tensor make the test at the top of
// compute_ada_scales fail. The tensor lives in ada_ctx with its data in ada_buffer, so the pointer
// is dropped first, then the buffer, then the context. Works on a session that has no scales.
void forget_scales(Session & s) {
    s.ada_delay = -1;
    s.ada_scale_all = nullptr;
    if (s.ada_buffer != nullptr) safe_buffer_free(s.ada_buffer);
    s.ada_buffer = nullptr;
    if (s.ada_ctx != nullptr) ggml_free(s.ada_ctx);
    s.ada_ctx = nullptr;
}

// Encoder of the padded buffer's mel into s.audio_embeds: the number of audio tokens, or a status below zero.
harkwell_status encode(Session & s, const Model & m, int n_frames, bool dump, int & n_audio) {
    const HParams & hp = m.hp;
    // The scheduler must exist before a graph can be allocated, and the context before one can be
    // built. n_audio is written only once the compute has succeeded.
    if (!scratch::ensure_sched(s, m.weights.plan)) return HARKWELL_ERR_GGUF_LOAD;
    if (!fresh_ctx(s, 64 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
    const EncoderBuild eb = build_encoder_graph(s.compute_ctx, m, n_frames, s.enc_use_flash);
    if (eb.graph == nullptr || eb.output == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, eb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: encoder graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const int M = hp.enc_num_mel_bins;
    // The front end stores all frames of one bin together, while the graph takes all bins of one
    // frame together. With 1,000 frames and 128 bins, bin 2 of frame 5 moves from 2 x 1,000 + 5 =
    // 2,005 to 5 x 128 + 2 = 642.
    std::vector<float> frames(static_cast<size_t>(n_frames) * M);
    for (int t = 0; t < n_frames; ++t)
        for (int b = 0; b < M; ++b)
            frames[static_cast<size_t>(t) * M + b] = s.mel_buf[static_cast<size_t>(b) * n_frames + t];
    // Inputs can be written only after alloc_graph, which gives the tensors their storage.
    ggml_backend_tensor_set(eb.mel, frames.data(), 0, frames.size() * sizeof(float));
    set_encoder_inputs(eb.positions, eb.mask, eb.t_enc, hp.enc_sliding_window);
    if (scratch::compute(s, eb.graph) != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: encoder compute failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The intermediates belong to this graph, so they are dumped before another graph takes over
    // its memory.
    if (dump) {
        for (size_t i = 0; i < eb.blocks.size(); ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            debug::dump_tensor(name, eb.blocks[i], "enc.block");
        }
        debug::dump_tensor("enc.embedder.out", eb.embedder_out, "enc");
        debug::dump_tensor("enc.out", eb.enc_out, "enc");
        debug::dump_tensor("proj.out", eb.proj_out, "proj");
    }
    n_audio = eb.n_audio_tokens;
    // Copied to the host because several later graphs read it: row i is the audio for position i,
    // as wide as the decoder's hidden size.
    s.audio_embeds.resize(static_cast<size_t>(n_audio) * hp.dec.hidden_size);
    ggml_backend_tensor_get(eb.output, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
    return HARKWELL_OK;
}

// Takes one token per step. gen already holds the token the prefill chose for position L; each
// step feeds the newest token with the audio row of its position and gets the token for the next.
// With L = 39 and n_audio = 100 it runs at most 61 steps, positions 39 to 99, and gen ends with at
// most 62 ids.
harkwell_status greedy_steps(Session & s, const Model & m, int L, int n_audio, std::vector<int32_t> & gen) {
    const int64_t H = m.hp.dec.hidden_size;
    // The graph is built and allocated once and reused for each step, so its mask spans n_audio
    // slots from the start and only the input values change.
    const StepBuild sb = build_step_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, n_audio, s.dec_use_flash);
    if (sb.graph == nullptr || sb.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, sb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: step graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // Future slots stay hidden because the cache rows behind them are not written yet. Each step
    // opens the slot it is about to fill.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio), mask::hidden_f16());
    for (int j = 0; j <= L && j < n_audio; ++j) mask[static_cast<size_t>(j)] = mask::open_f16();
    for (int pos = L; pos < n_audio && gen.back() != m.eos_id; ++pos) {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        mask[static_cast<size_t>(pos)] = mask::open_f16();
        const int32_t token = gen.back(), p = pos;
        // The cache index tensor takes 64-bit values while the position takes 32-bit ones, hence
        // two variables for the same number; each upload uses the size of its variable.
        const int64_t slot = pos;
        ggml_backend_tensor_set(sb.id, &token, 0, sizeof token);
        ggml_backend_tensor_set(sb.audio, s.audio_embeds.data() + static_cast<size_t>(pos) * H, 0, H * sizeof(float));
        ggml_backend_tensor_set(sb.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(sb.kv_idx, &slot, 0, sizeof slot);
        ggml_backend_tensor_set(sb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (scratch::compute(s, sb.graph) != GGML_STATUS_SUCCESS) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: step compute failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
        int32_t next = 0;
        ggml_backend_tensor_get(sb.argmax, &next, 0, sizeof next);
        s.kv.head = s.kv.used = pos + 2;
        // An end id found by a step is not added to gen, whereas one chosen by the prefill is
        // already in it.
        if (next == m.eos_id) break;
        gen.push_back(next);
    }
    return HARKWELL_OK;
}

// Verify iterations with K guesses taken from the history after the last occurrence of the newest token; the
// committed ids are exactly the greedy ones.
harkwell_status verify_steps(Session & s, const Model & m, const std::vector<int32_t> & prompt, int n_audio, int K,
                             std::vector<int32_t> & gen) {
    const int64_t H = m.hp.dec.hidden_size;
    const int L = static_cast<int>(prompt.size());
    // A batch starting at the last audio position still reads K + 1 rows. With n_audio = 100 and K
    // = 3, a start at 99 reads rows 99 to 102, so three zero rows are added. The buffer keeps this
    // longer size afterwards.
    s.audio_embeds.resize(static_cast<size_t>(n_audio + K) * H, 0.0f);
    const VerifyBuild vb = build_verify_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, K + 1, n_audio, s.dec_use_flash);
    if (vb.graph == nullptr || vb.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, vb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: verify graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    std::vector<int32_t> seq = prompt;
    seq.push_back(gen.back());
    std::unordered_map<int32_t, int> last_index;
    // A repeated id keeps its latest position: a prompt of one bos and 38 pads leaves the pad at
    // 38. The prefill's token at position L is not entered here, so the first lookup finds an
    // earlier occurrence or none.
    for (int i = 0; i < L; ++i) last_index[prompt[static_cast<size_t>(i)]] = i;
    int cur_pos = L;
    int32_t last = gen.back();
    // One row for the newest committed token and one for each guess.
    const int R = K + 1;
    std::vector<int32_t> ids(static_cast<size_t>(R)), positions(static_cast<size_t>(R)), out(static_cast<size_t>(R));
    std::vector<int64_t> slots(static_cast<size_t>(R));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(R) * n_audio);
    while (last != m.eos_id && cur_pos < n_audio) {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        const auto hit = last_index.find(last);
        const int p = hit == last_index.end() ? -1 : hit->second;
        ids[0] = last;
        // With no earlier occurrence, or past the end of seq, the fallback id fills the row. In a
        // first pass with K = 3, a 39-id prompt ending in the pad and the pad again as newest
        // token, p is 38: the first guess is seq[39], the pad, and the other two lie beyond the 40
        // ids. A wrong guess costs speed, not correctness, since just the ids the argmax confirms
        // are kept.
        for (int k = 0; k < K; ++k) {
            const size_t at = static_cast<size_t>(p + 1 + k);
            ids[static_cast<size_t>(k + 1)] = p >= 0 && at < seq.size() ? seq[at] : k_guess_fallback;
        }
        // Row r sees the slots up to its own position, so it can attend to the guesses before it
        // but not to those after. The mask is n_audio wide, so rows past the audio are held to its
        // last column.
        std::fill(mask.begin(), mask.end(), mask::hidden_f16());
        for (int r = 0; r < R; ++r) {
            positions[static_cast<size_t>(r)] = cur_pos + r;
            slots[static_cast<size_t>(r)] = cur_pos + r;  // below the cache capacity: it holds n_audio + K rows
            const int open = std::min(cur_pos + r, n_audio - 1);
            for (int j = 0; j <= open; ++j) mask[static_cast<size_t>(r) * n_audio + j] = mask::open_f16();
        }
        ggml_backend_tensor_set(vb.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(vb.audio, s.audio_embeds.data() + static_cast<size_t>(cur_pos) * H, 0,
                                static_cast<size_t>(R) * H * sizeof(float));
        ggml_backend_tensor_set(vb.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(vb.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
        ggml_backend_tensor_set(vb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (scratch::compute(s, vb.graph) != GGML_STATUS_SUCCESS) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: verify compute failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_get(vb.argmax, out.data(), 0, out.size() * sizeof(int32_t));
        // out[i] is the model's choice after row i, and it counts only if the guesses in rows 1 to
        // i were right. For input a b c d and output b c x y, two guesses match and b, c and x are
        // committed: one more than the matches.
        int accepted = 0;
        while (accepted < K && out[static_cast<size_t>(accepted)] == ids[static_cast<size_t>(accepted + 1)]) ++accepted;
        // Keeps the last committed position at n_audio, where greedy_steps ends too. At cur_pos 98
        // of 100 at most one guess is accepted, giving ids for 99 and 100.
        accepted = std::min(accepted, n_audio - cur_pos - 1);
        const size_t before = seq.size();
        bool eos = false;
        for (int i = 0; i <= accepted; ++i) {
            const int position = cur_pos + 1 + i;
            if (position > n_audio) break;
            const int32_t id = out[static_cast<size_t>(i)];
            // The end id is not stored, and ids after it in the same batch are dropped, as the
            // greedy loop would never have reached them.
            if (id == m.eos_id) {
                eos = true;
                break;
            }
            seq.push_back(id);
            gen.push_back(id);
            last_index[id] = position;
        }
        last_index[last] = cur_pos;
        if (seq.size() > before) {
            // Next time the newest token is fed at its own index. The rows of refused guesses
            // start at this slot or later, and the next batch writes over them before it reads
            // them.
            cur_pos = static_cast<int>(seq.size()) - 1;
            last = seq.back();
            s.kv.head = s.kv.used = static_cast<int32_t>(seq.size());
            if (eos) break;
        } else {
            if (!eos)
                log_msg(HARKWELL_LOG_INFO,
                        "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking",
                        cur_pos, n_audio, out[0]);
            break;
        }
    }
    return HARKWELL_OK;
}

// With dumping on: the whole sequence (prompt and generated ids, cut or filled with id 11 to n_audio) through
// one prefill with every position's logits, so the intermediates line up with a teacher-forced reference.
harkwell_status dump_rerun(Session & s, const Model & m, const std::vector<int32_t> & prompt,
                           const std::vector<int32_t> & gen, int n_audio) {
    const HParams & hp = m.hp;
    const int L = static_cast<int>(prompt.size());
    // The prompt and generated ids can come to n_audio + 1, one more than there are audio rows,
    // because the last row still predicts a token.
    std::vector<int32_t> ids = prompt;
    ids.insert(ids.end(), gen.begin(), gen.end());
    ids.resize(static_cast<size_t>(n_audio), 11);
    // The rerun starts over at position 0, so the cache rows of the decode are wiped. It therefore
    // has to come after generation has finished.
    ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.head = s.kv.used = 0;
    if (!fresh_ctx(s, 256 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
    const PrefillBuild pb = build_prefill_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, n_audio, s.dec_use_flash, true);
    if (pb.graph == nullptr || pb.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, pb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // The float count is given explicitly, as verify_steps may have left extra zero rows at the
    // end of audio_embeds.
    audio_llm::upload_prompt(pb.ids, pb.audio, pb.positions, pb.mask, ids.data(), n_audio, s.audio_embeds.data(),
                             static_cast<size_t>(n_audio) * hp.dec.hidden_size);
    if (scratch::compute(s, pb.graph) != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: teacher-forced dump compute failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    for (ggml_tensor * t : {pb.token_emb, pb.audio_injected, pb.block_first, pb.block_mid, pb.block_last,
                            pb.out_before_head}) {
        // One layer can be first, middle and last at once: its node is dumped once.
        const bool repeat = (t == pb.block_mid && t == pb.block_first) ||
                            (t == pb.block_last && (t == pb.block_mid || t == pb.block_first));
        if (t != nullptr && !repeat) debug::dump_tensor(ggml_get_name(t), t, "dec");
    }
    const int64_t V = hp.dec.vocab_size;
    std::vector<float> row(static_cast<size_t>(V));
    const int64_t shape[1] = {V};
    // The prefill was built with logits for every position, so a row is found by its byte stride
    // nb[1].
    const auto dump_row = [&](int pos, const char * name) {
        ggml_backend_tensor_get(pb.logits, row.data(), static_cast<size_t>(pos) * pb.logits->nb[1], row.size() * sizeof(float));
        debug::dump_host_f32(name, row.data(), V, shape, 1, "dec");
    };
    // Row L - 1 is the one that chose the first generated id. Row L + 7 is fed the eighth
    // generated id and is skipped when the audio ends before it.
    dump_row(L - 1, "dec.logits_raw");
    if (L + 7 < n_audio) dump_row(L + 7, "dec.logits_raw.gen8");
    return HARKWELL_OK;
}

}  // namespace

// Number of guesses per verify pass. Zero selects greedy_steps, a negative value gives 1, and
// larger values are cut to k_max_spec. family_option is read only if the caller's struct is at
// least 68 bytes long, so a shorter one also gives 1.
int spec_count(const harkwell_run_params * params) {
    if (params == nullptr || params->struct_size < 68) return 1;
    const int32_t v = params->family_option;
    if (v < 0) return 1;
    return std::min(v, k_max_spec);
}

// Control ids are dropped before decoding, in contrast to raw_text, which decodes the ids as
// generated.
std::string detok_generated(const Model & m, const std::vector<int32_t> & ids) {
    std::vector<int32_t> kept;
    for (int32_t id : ids)
        if (!m.tok.is_control(id)) kept.push_back(id);
    return unicode::trim_ascii(m.tok.decode(kept.data(), static_cast<int>(kept.size())));
}

// Fills ada_scale_all with one row of H factors per decoder layer for the given delay, and keeps
// it on the session so that later runs with the same delay return at once. It takes over
// compute_ctx, so the encoder's output must have been copied out before the call.
harkwell_status compute_ada_scales(Session & s, const Model & m, int delay) {
    if (s.ada_scale_all != nullptr && s.ada_delay == delay) return HARKWELL_OK;
    const HParams & hp = m.hp;
    const int64_t H = hp.dec.hidden_size, L = hp.dec.n_layers;
    const size_t half = m.time_inv_freq.size();
    std::vector<float> t(static_cast<size_t>(H), 0.0f);
    // Cosines fill the first half and sines the second. A delay of 0 gives ones followed by zeros.
    // The product is taken in double and narrowed at the end.
    for (size_t k = 0; k < half; ++k) {
        const double a = static_cast<double>(delay) * m.time_inv_freq[k];
        t[k] = static_cast<float>(std::cos(a));
        t[k + half] = static_cast<float>(std::sin(a));
    }
    // The old scales go before the new ones are made, so a failure below leaves the session with
    // none rather than with those of another delay.
    forget_scales(s);
    // A context of its own, apart from compute_ctx, because the scales have to outlive the graph
    // that computes them and the passes that follow.
    s.ada_ctx = graph::new_context(ggml_tensor_overhead() * 4);
    if (s.ada_ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_tensor * scales = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, H, L);
    ggml_set_name(scales, "ada.scale_all");
    s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.backend);
    if (s.ada_buffer == nullptr || !scratch::ensure_sched(s, m.weights.plan)) {
        forget_scales(s);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (!scratch::renew_compute_ctx(s, 16 * kMiB)) {
        forget_scales(s);
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_context * ctx = s.compute_ctx;
    ggml_tensor * tin = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    ggml_set_input(tin);
    ggml_tensor * all = nullptr;
    // Each layer turns the same delay vector into H values, and joining along dimension 1 makes
    // layer l row l. read_hparams requires at least one layer, so the result is not null after the
    // loop.
    for (const DecBlock & d : m.w.dec_blocks) {
        ggml_tensor * a = ggml_mul_mat(ctx, d.ada_linear_2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, d.ada_linear_1, tin)));
        a = ggml_reshape_2d(ctx, a, H, 1);
        all = all == nullptr ? a : ggml_concat(ctx, all, a, 1);
    }
    // Marked as an output so that the allocator does not give its memory to another tensor before
    // it is read back.
    ggml_set_output(all);
    ggml_cgraph * gf = graph::new_graph(ctx, 2048);
    if (gf == nullptr) {
        forget_scales(s);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    ggml_build_forward_expand(gf, all);
    if (!scratch::alloc_graph(s, gf)) {
        forget_scales(s);
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(tin, t.data(), 0, t.size() * sizeof(float));
    if (scratch::compute(s, gf) != GGML_STATUS_SUCCESS) {
        forget_scales(s);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    std::vector<float> rows(static_cast<size_t>(H * L));
    ggml_backend_tensor_get(all, rows.data(), 0, rows.size() * sizeof(float));
    // The adapter gives an offset from 1, and the layer's norm weight is multiplied in here once
    // for all steps: an adapter value of 0.25 and a weight of 0.8 give 1.25 x 0.8 = 1.0. The
    // stored factor thus already contains the norm weight.
    for (int64_t l = 0; l < L; ++l)
        for (int64_t i = 0; i < H; ++i) {
            float & v = rows[static_cast<size_t>(l * H + i)];
            v = (1.0f + v) * m.dec_norm_ffn[static_cast<size_t>(l)][static_cast<size_t>(i)];
        }
    ggml_backend_tensor_set(scales, rows.data(), 0, rows.size() * sizeof(float));
    // Set only after the upload, since these two fields are what marks the scales as usable.
    s.ada_scale_all = scales;
    s.ada_delay = delay;
    ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
    return HARKWELL_OK;
}

harkwell_status forward_buffer(Session & s, const Model & m, const float * pcm, int n_samples, int delay, bool dump,
                               int n_spec, std::string & text, std::vector<int32_t> * ids_out) {
    const HParams & hp = m.hp;
    if (m.mel == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    const int64_t spt = static_cast<int64_t>(hp.hop_length) * hp.audio_length_per_tok;
    // Rounded up to whole tokens. At 1,280 samples per token, 16,000 samples become 13 tokens;
    // with 32 before, a delay of 6 and 11 after, the buffer is 62 tokens or 79,360 samples.
    const int64_t audio_tokens = (n_samples + spt - 1) / spt;
    const int64_t total = (m.n_left_pad_tokens + audio_tokens + delay + k_right_pad_tokens) * spt;
    // The front end takes the sample count as an int, so the sum is formed in 64 bits and tested
    // before the narrowing below.
    if (total > INT32_MAX) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: %lld padded samples exceed the front end's reach",
                static_cast<long long>(total));
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }
    int n_mels = 0, n_frames = 0;
    {
        // The buffer starts as zeros, so copying the clip behind the left padding leaves silence
        // on both sides. The inner scope frees it before the encoder needs memory.
        std::vector<float> buf(static_cast<size_t>(total), 0.0f);
        std::copy_n(pcm, n_samples, buf.begin() + m.n_left_pad_tokens * spt);
        const int st = m.mel->compute(buf.data(), static_cast<int>(buf.size()), s.mel_buf, n_mels, n_frames, s.n_threads);
        if (st != HARKWELL_OK) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)", harkwell_status_string(st));
            return st;
        }
    }
    s.frontend_us = ggml_time_us() - t0;
    if (n_mels != hp.enc_num_mel_bins) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (dump) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel_buf.data(), static_cast<int64_t>(s.mel_buf.size()), shape, 2,
                             "frontend.mel");
    }
    const int64_t t_enc = ggml_time_us();
    int n_audio = 0;
    if (harkwell_status st = encode(s, m, n_frames, dump, n_audio); st != HARKWELL_OK) return st;
    s.encode_us = ggml_time_us() - t_enc;
    if (harkwell_status st = compute_ada_scales(s, m, delay); st != HARKWELL_OK) return st;

    // bos followed by one pad for each left-pad token and each delay token: 1 + 32 + 6 = 39 ids.
    std::vector<int32_t> prompt(static_cast<size_t>(delay + m.n_left_pad_tokens + 1), m.pad_id);
    prompt[0] = m.bos_id;
    const int L = static_cast<int>(prompt.size());
    // The first generated token is fed at position L with audio row L, so there must be at least L
    // + 1 rows.
    if (n_audio <= L) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", L, n_audio);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    // A run can end with n_audio + 1 ids, prompt included, so a clip that exactly meets the limit
    // is refused as well.
    if (n_audio >= hp.dec.max_position_embeddings) {
        log_msg(HARKWELL_LOG_ERROR,
                "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                "harkwell_capabilities.max_audio_ms.",
                n_audio + 1, hp.dec.max_position_embeddings);
        return HARKWELL_ERR_INPUT_TOO_LONG;
    }

    const int64_t t_dec = ggml_time_us();
    // Verify rows write up to n_spec slots past the audio: the cache holds them too.
    const int64_t need = static_cast<int64_t>(n_audio) + n_spec;
    // The capacity is doubled until it exceeds the need, and a cache that has grown is kept for
    // later runs. The old one is released first, so the two are not held at once.
    if (s.kv.k == nullptr || s.kv.n_ctx <= need) {
        int64_t cap = k_init_kv_ctx;
        while (cap <= need) cap *= 2;
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m.backend, static_cast<int>(cap), hp.dec.n_kv_heads, hp.dec.head_dim,
                                hp.dec.n_layers, family_setup::kv_element(s.kv_type))) {
            log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: KV cache allocation failed — out of memory.");
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }
    // Each run starts from an empty cache, so nothing from the clip before can be attended to.
    ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.head = s.kv.used = 0;

    if (!fresh_ctx(s, 64 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
    const PrefillBuild pb = build_prefill_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, L, s.dec_use_flash, false);
    if (pb.graph == nullptr || pb.logits == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!scratch::alloc_graph(s, pb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: prefill graph allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    audio_llm::upload_prompt(pb.ids, pb.audio, pb.positions, pb.mask, prompt.data(), L, s.audio_embeds.data(),
                             static_cast<size_t>(L) * hp.dec.hidden_size);
    if (scratch::compute(s, pb.graph) != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime run: prefill compute failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    s.kv.head = s.kv.used = L;
    std::vector<float> logits(static_cast<size_t>(hp.dec.vocab_size));
    // Without per-position logits the graph's output starts with the single row wanted here, that
    // of the last prompt position.
    ggml_backend_tensor_get(pb.logits, logits.data(), 0, logits.size() * sizeof(float));
    std::vector<int32_t> gen{audio_llm::argmax(logits.data(), hp.dec.vocab_size)};

    // If the prefill already picks the end id no further graph is built, and gen holds that one
    // id.
    if (gen.back() != m.eos_id) {
        if (!fresh_ctx(s, 128 * kMiB)) return HARKWELL_ERR_OUT_OF_MEMORY;
        const harkwell_status st =
            n_spec == 0 ? greedy_steps(s, m, L, n_audio, gen) : verify_steps(s, m, prompt, n_audio, n_spec, gen);
        if (st != HARKWELL_OK) return st;
    }
    // Taken before the dump rerun, so the extra pass does not count as decoding time.
    s.decode_us = ggml_time_us() - t_dec;
    if (dump)
        if (harkwell_status st = dump_rerun(s, m, prompt, gen, n_audio); st != HARKWELL_OK) return st;
    s.raw_text = m.tok.decode(gen.data(), static_cast<int>(gen.size()));
    text = detok_generated(m, gen);
    if (ids_out != nullptr) *ids_out = gen;
    return HARKWELL_OK;
}

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const Model *>(session->model);
    if (mp == nullptr || mp->backend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<Session &>(*session);
    // An abort requested beforehand ends the call before any padding or encoding is done.
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    std::string text;
    if (harkwell_status st = forward_buffer(s, *mp, pcm, n_samples, mp->hp.default_num_delay_tokens, debug::enabled(),
                                            spec_count(params), text);
        st != HARKWELL_OK)
        return st;
    // The results are set only after the pass has succeeded, so a failed run does not mark the
    // session as having one.
    s.full_text = text;
    s.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    s.has_result = true;
    SegmentEntry seg;
    seg.text = text;
    // Measured on the caller's samples, without the added silence: 16,000 samples at 16,000 Hz end
    // at 1,000 ms. The product is widened, since a long clip times 1,000 would overflow 32 bits.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / mp->hp.sample_rate;
    // Replaces whatever segments a previous run left with one that spans the clip.
    s.segments.assign(1, std::move(seg));
    return HARKWELL_OK;
}

}  // namespace harkwell::voxtral_realtime
