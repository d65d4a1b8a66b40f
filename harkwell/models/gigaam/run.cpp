// GigaAM runs: one utterance, or several in padded encoder graphs (those whose padding pays);
// the encoder output is decoded on the host.
#include <algorithm>

#include "core/backend.h"
#include "core/batch.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/padded_batch.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/gigaam/gigaam.h"

namespace harkwell::gigaam {

namespace {

// Runs GigaAM from samples to installed tokens, either for one utterance or for a batch. Both ways
// compute log-mel features, build and fill an encoder graph, compute it, read the encoder frames
// back to the host and decode them there. A single run keeps its features and encoder output in
// the session, while a batch gives each item its own vectors and hands callbacks to the
// padded-batch driver. In both, graph inputs can be set only after the graph is prepared and must
// be set before it is computed.
bool usable(const harkwell_session * session) {
    return session != nullptr && session->model != nullptr && session->model->backend != nullptr;
}

// The product is taken in 64 bits because n_samples * 1000 leaves the signed 32-bit range after
// about 2.1 million samples, or 134 s at 16 kHz. At that rate 480000 samples give 30000 ms, which
// is over 25000 and warns.
void warn_long(const GigaamHParams & hp, int32_t n_samples) {
    if (hp.sample_rate <= 0) return;
    const uint64_t d = static_cast<uint64_t>(n_samples) * 1000u / static_cast<uint64_t>(hp.sample_rate);
    if (d > uint64_t{k_max_audio_s} * 1000u)
        log_msg(HARKWELL_LOG_WARN,
                "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
                "degraded. Split long audio into <=%d s segments. See harkwell_capabilities.max_audio_ms.",
                static_cast<double>(d) / 1000.0, k_max_audio_s, k_max_audio_s);
}

using debug::dump_if;

// Writes 0 to T - 1, one set that all items of a batch share, since padding sits at the end and
// each item starts at position 0.
void set_positions(const GigaamEncoderGraph & g) {
    if (g.positions == nullptr) return;
    std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
}

// Stage s of the subsampling keeps ((F - 1) >> s) + 1 frames of an utterance of F mel frames.
void fill_pre_mask(ggml_tensor * mask, const std::vector<int> & mel_frames, int stage) {
    if (mask == nullptr) return;
    const int64_t w = mask->ne[0];
    // Rows start as zeros, so the frames beyond an item's own length stay masked out.
    std::vector<float> v(static_cast<size_t>(w) * mel_frames.size(), 0.0f);
    for (size_t i = 0; i < mel_frames.size(); ++i) {
        // For 320 mel frames stage 1 keeps (319 >> 1) + 1 = 160 and stage 2 keeps (319 >> 2) + 1 =
        // 80. The cap at w keeps the fill inside the item's own row.
        const int64_t keep = std::min<int64_t>(((mel_frames[i] - 1) >> stage) + 1, w);
        std::fill_n(v.begin() + static_cast<int64_t>(i) * w, keep, 1.0f);
    }
    ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
}

// A node count of one block's graph, for choosing which items of a batch share a graph.
constexpr int64_t kNodesPerBlock = 100;

// The items of `group` (indices into mels and F) as one graph in `slot`, padded to its longest and masked
// when their lengths differ; each item's valid encoder frames go to encoded[i] (frames x d_model), their
// count to lengths[i].
harkwell_status encode_group(const GraphSlot & slot, const GigaamModel & m, const std::vector<int> & group,
                             const std::vector<std::vector<float>> & mels, const std::vector<int> & F,
                             std::vector<std::vector<float>> & encoded, std::vector<int> & lengths) {
    const auto n = static_cast<int>(group.size());
    std::vector<std::vector<float>> gm;
    std::vector<int> gf;
    // Copies follow the order of the group, so row b of the graph belongs to item group[b]; the
    // read-back below relies on this.
    for (const int i : group) {
        gm.push_back(mels[static_cast<size_t>(i)]);
        gf.push_back(F[static_cast<size_t>(i)]);
    }
    const int T_max = *std::max_element(gf.begin(), gf.end());
    // Lengths 400 and 400 need no masks; 400 and 320 pad the second item by 80 frames and turn
    // masks on for the whole graph.
    const bool masks = std::any_of(gf.begin(), gf.end(), [&](int f) { return f != T_max; });
    std::vector<float> packed;
    pack_pad_channel_major(packed, gm, gf, m.hp.num_mels, T_max);

    GigaamEncoderGraph g;
    if (harkwell_status st = prepare_family_encoder(slot.ctx, slot.sched, m, "gigaam", T_max, n, masks, g);
        st != HARKWELL_OK)
        return st;
    // The byte count comes from the tensor, so packed must hold exactly T_max * num_mels * n
    // floats.
    ggml_backend_tensor_set(g.mel_in, packed.data(), 0, ggml_nbytes(g.mel_in));
    // The read-back offsets use d_model as the width of a frame; another width would mix frames
    // and items.
    if (g.encoded == nullptr || g.encoded->ne[0] != m.hp.d_model || g.encoded->ne[1] < 1) return HARKWELL_ERR_GGUF_LOAD;
    const int T = static_cast<int>(g.encoded->ne[1]), d = m.hp.d_model;

    // With T = 100 for a longest item of 400 mel frames, an item of 320 gets 319 / 4 + 1 = 80
    // valid encoder frames.
    const std::vector<int> valid = valid_lengths(gf, T, masks);
    if (masks) {
        // Attention and convolution run after subsampling and take lengths in encoder frames,
        // whereas the two subsampling masks derive theirs from mel frames. Swapping valid and gf
        // would mask the wrong frames.
        fill_keypad_mask(g.attn_pad_mask, valid, T, n);
        fill_valid_frame_mask(g.conv_pad_mask, valid, T, n);
        fill_pre_mask(g.pre_mask_s1, gf, 1);
        fill_pre_mask(g.pre_mask_s2, gf, 2);
    }
    set_positions(g);
    if (harkwell_status st = compute_group(slot, g.graph, "gigaam run_batch"); st != HARKWELL_OK) return st;
    for (int b = 0; b < n; ++b) {
        const auto i = static_cast<size_t>(group[static_cast<size_t>(b)]);
        const auto frames = static_cast<size_t>(valid[static_cast<size_t>(b)]) * d;
        encoded[i].resize(frames);
        // Items lie T * d floats apart whatever their length, and padding follows the valid
        // frames, so a prefix is enough. With T = 100 and d = 768, item 1 starts at float 76800,
        // and 80 valid frames read 61440 floats.
        ggml_backend_tensor_get(g.encoded, encoded[i].data(), static_cast<size_t>(b) * T * d * sizeof(float),
                                frames * sizeof(float));
        lengths[i] = valid[static_cast<size_t>(b)];
    }
    return HARKWELL_OK;
}

}  // namespace

// Without masks every item gets T. With them the count matches stage 2 of the subsampling masks,
// and the cap at T keeps later reads inside the encoder output.
std::vector<int> valid_lengths(const std::vector<int> & mel_frames, int T, bool masks) {
    std::vector<int> out(mel_frames.size(), T);
    if (masks)
        for (size_t i = 0; i < mel_frames.size(); ++i) out[i] = std::min((mel_frames[i] - 1) / 4 + 1, T);
    return out;
}

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n, const harkwell_run_params *) {
    if (n <= 0 || pcm == nullptr || !usable(session)) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<GigaamSession &>(*session);
    const auto & m = static_cast<const GigaamModel &>(*session->model);
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    warn_long(m.hp, n);

    const int64_t tf = ggml_time_us();
    int32_t F = 0;
    // The result is 1 for audio shorter than one window, or the budget check's own status, so it
    // is passed on by a cast.
    if (const int st = m.frontend.compute(pcm, static_cast<uint64_t>(n), s.mel_features, F, s.n_threads); st != 0)
        return static_cast<harkwell_status>(st);
    s.frontend_us = ggml_time_us() - tf;
    if (debug::enabled()) {
        const int64_t shape[2] = {m.hp.num_mels, F};
        debug::dump_host_f32("frontend.mel.out", s.mel_features.data(), static_cast<int64_t>(s.mel_features.size()),
                             shape, 2, "frontend.mel");
    }
    if (F < 1) return HARKWELL_ERR_GGUF_LOAD;

    // The pointer refers to the previous run's graph, whose context is about to be reused.
    // Clearing it now means that a failure below leaves no stale tensor behind.
    s.last_enc_out = nullptr;
    if (!scratch::ensure_sched(s, m.weights.plan, graph_nodes(m.hp))) {
        log_msg(HARKWELL_LOG_ERROR, "gigaam run: scheduler allocation failed — out of memory. %s", kSplitAudioAdvice);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    GigaamEncoderGraph g;
    // One utterance has no padding, hence a batch of 1 and no masks.
    if (harkwell_status st = prepare_family_encoder(s.compute_ctx, s.sched, m, "gigaam", F, 1, false, g);
        st != HARKWELL_OK)
        return st;
    ggml_backend_tensor_set(g.mel_in, s.mel_features.data(), 0, ggml_nbytes(g.mel_in));
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    set_positions(g);
    const int64_t t0 = ggml_time_us();
    const harkwell_status cs = compute_group(GraphSlot{s.sched, s.compute_ctx, s.n_threads}, g.graph, "gigaam");
    // Stored before the status is tested, so a failed encode records its time too.
    s.encode_us = ggml_time_us() - t0;
    if (cs != HARKWELL_OK) return cs;
    if (debug::enabled()) {
        dump_if(g.subsample_out, "enc.subsample.out", "encoder.subsample");
        dump_if(g.block0_after_attn, "enc.block.0.after_attn", "encoder.block.0");
        dump_if(g.block0_after_conv, "enc.block.0.after_conv", "encoder.block.0");
        dump_if(g.block0_out, "enc.block.0.out", "encoder.block.0");
        char name[64];
        if (g.mid_index >= 0) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
            dump_if(g.mid_out, name, "encoder.block.mid");
        }
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
        dump_if(g.last_out, name, "encoder.block.last");
        dump_if(g.enc_out, "enc.out", "encoder.out");
    }
    // Set only after a successful compute, so the session never exposes an output that was not
    // computed.
    s.last_enc_out = g.output;
    if (g.encoded == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "gigaam: rnnt.encoded missing");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // ne[0] is the innermost dimension in ggml, so the floats arrive frame by frame, d at a time,
    // as the decoders expect.
    const int T = static_cast<int>(g.encoded->ne[1]), d = static_cast<int>(g.encoded->ne[0]);
    s.encoded_host.resize(static_cast<size_t>(T) * d);
    ggml_backend_tensor_get(g.encoded, s.encoded_host.data(), 0, s.encoded_host.size() * sizeof(float));
    if (!m.hp.is_ctc && debug::enabled()) {
        const int64_t shape[2] = {T, d};
        debug::dump_host_f32("rnnt.encoded", s.encoded_host.data(), static_cast<int64_t>(T) * d, shape, 2,
                             "decoder.rnnt.encoded");
    }
    // An item of -1 marks a run outside a batch.
    return decode_and_populate(s, m, s.encoded_host.data(), T, d, -1);
}

harkwell_status run_batch_planned(harkwell_session * session, const float * const * pcm, const int32_t * counts,
                                  int32_t n, const harkwell_run_params * params, const BatchPlan & plan,
                                  int lanes) {
    if (n < 1 || pcm == nullptr || counts == nullptr || !usable(session)) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto & s = static_cast<GigaamSession &>(*session);
    const auto & m = static_cast<const GigaamModel &>(*session->model);
    const GigaamHParams & hp = m.hp;
    const auto items = static_cast<size_t>(n);
    // The callbacks below capture these vectors by reference and index them by the item's place in
    // the caller's list, not its place in a group.
    std::vector<std::vector<float>> mels(items), encoded(items);
    std::vector<int> F(items, 0), valid(items, 0);
    std::vector<DecodedTokens> decoded(items);

    PaddedBatch b;
    b.run = run;
    b.backends = &m.weights.plan;
    b.graph_size = graph_nodes(hp);
    b.cost = conformer_cost(hp.n_layers, hp.d_model, hp.d_ff, hp.conv_kernel, kNodesPerBlock);
    // Writes only the item's own entries of mels and F. False covers audio shorter than one window
    // as well as a budget refusal.
    b.features = [&](int i, int threads) {
        const auto k = static_cast<size_t>(i);
        int32_t frames = 0;
        if (m.frontend.compute(pcm[i], static_cast<uint64_t>(counts[i]), mels[k], frames, threads) != 0) return false;
        F[k] = frames;
        return frames > 0;
    };
    b.lengths = [&](std::vector<int> & alone) {
        for (int32_t i = 0; i < n; ++i) warn_long(hp, counts[i]);
        // The encoder length each item would have without padding: 401 mel frames give 400 / 4 + 1
        // = 101.
        for (size_t i = 0; i < items; ++i) alone[i] = (F[i] - 1) / 4 + 1;
        s.last_enc_out = nullptr;
        return HARKWELL_OK;
    };
    b.encode = [&](GraphSlot & slot, const std::vector<int> & group, const std::vector<int> &) {
        return encode_group(slot, m, group, mels, F, encoded, valid);
    };
    // Touches only decoded[k] and leaves the session alone, so items can be decoded at the same
    // time; writing results to the session is left to install.
    b.decode = [&](int i) {
        const auto k = static_cast<size_t>(i);
        decoded[k] = decode_tokens(m, encoded[k].data(), valid[k], hp.d_model, i);
    };
    b.install = [&](int i, int) { return install_tokens(s, m, decoded[static_cast<size_t>(i)]); };
    // The callbacks refer to locals of this function, so they must not be kept or called after
    // this returns.
    return run_padded_batch(s, b, pcm, counts, n, params, plan, lanes);
}

}  // namespace harkwell::gigaam
