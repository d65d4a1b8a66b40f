// Parakeet whole-utterance runs: log-mel, one encoder pass on the session's scheduler with its host inputs
// (positional table, chunked mask, language prompt), host decoding and the transcript; a batch pads all
// utterances into one encoder pass and decodes each on its own.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/graph_util.h"
#include "core/backend.h"
#include "core/batch.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/parakeet/parakeet.h"

namespace harkwell::parakeet {

namespace {

// Softmax over a row made only of negative infinities gives NaN, while equal finite values give a
// plain average. fill_chunked_mask swaps infinities for this value, and fill_rc_mask starts from
// it.
constexpr float kMasked = -1e30f;  // finite: a fully masked row stays finite

// Block 0's five stages, named and kept for dumping as the block is built.
constexpr const char * kBlock0Stages[] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};

// user_data carries the address of an Encoded's block0_taps array as an integer. A tap is stored
// at the index its stage has in kBlock0Stages, and dump_encoder pairs names and tensors by that
// same index. A stage name outside the list matches nothing and is ignored.
void block0_observer_cb(intptr_t user_data, const char * stage, ggml_tensor * t) {
    auto * taps = reinterpret_cast<std::array<ggml_tensor *, 5> *>(user_data);
    if (taps == nullptr || stage == nullptr || t == nullptr) return;
    for (size_t i = 0; i < std::size(kBlock0Stages); ++i) {
        if (std::strcmp(stage, kBlock0Stages[i]) != 0) continue;
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.0.%s", stage);
        (*taps)[i] = conformer::named(t, name);
        debug::mark_tensor_for_dump(t);
    }
}

// Handles into one graph build. The tensors live in the ggml context given to build_graph, so they
// dangle once new_compute_ctx frees that context. A null input pointer means the graph was built
// without that input. Callers treat a null eg.mel_in, out or graph as a failed build.
struct Encoded {
    fastconformer::EncoderGraph eg;
    std::array<ggml_tensor *, 5> block0_taps{};
    ggml_tensor * block_mid_out = nullptr;  // block n_layers / 2 (null with one layer)
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * mt_keep = nullptr;   // I32 [keep_count]
    // The masks are sized after the frame gather, so their length is keep_count when frames were
    // picked. Both stay null unless a multi-talker run meets a model with speaker kernels.
    ggml_tensor * spk_mask = nullptr;  // [1, T]
    ggml_tensor * bg_mask = nullptr;
    ggml_tensor * prompt_one_hot = nullptr;
    // The tensor the runs read back: enc_final itself, or the prompt network's output when the
    // model has one.
    ggml_tensor * out = nullptr;
    ggml_cgraph * graph = nullptr;
};

// The encoder's dump table, read after the graph has computed it.
void dump_encoder(const Encoded & e) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.pre_encode.out", e.eg.pre_encode_out, "encoder.pre_encode");
    // The taps are null unless build_graph attached the observer, which it does only with
    // debugging on and a batch of one.
    for (size_t i = 0; i < e.block0_taps.size(); ++i) {
        if (e.block0_taps[i] == nullptr) continue;
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.0.%s", kBlock0Stages[i]);
        debug::dump_tensor(name, e.block0_taps[i], "encoder.block0");
    }
    const size_t n_blocks = e.eg.block_outs.size();
    char name[64];
    if (e.block_mid_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", n_blocks / 2);
        debug::dump_tensor(name, e.block_mid_out, "encoder.block_mid");
    }
    // With two blocks the middle index 2 / 2 and the last index 2 - 1 are both 1, so the
    // comparison avoids dumping one tensor under the same name twice.
    if (e.block_last_out != nullptr && e.block_last_out != e.block_mid_out) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", n_blocks - 1);
        debug::dump_tensor(name, e.block_last_out, "encoder.block_last");
    }
    debug::dump_tensor("enc.final", e.eg.enc_final, "encoder.final");
}

// Computes w * x + b for each frame. ggml_mul_mat takes the weight first, and ggml_add repeats the
// bias vector over the frames.
ggml_tensor * affine(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

// How an encoder graph runs beyond its size: a padded batch, the multi-talker kernels with keep_count kept
// frames, and the right-context chunking forced on.
struct GraphForm {
    bool padded = false;
    bool multitalker = false;
    // Takes effect only together with multitalker and a batch of one. Zero means no gather, so the
    // whole sequence goes on to the blocks.
    int keep_count = 0;
    bool rc_override = false;
};

// Describes the graph without computing it: translates the hyperparameters, installs the hook that
// runs after subsampling, builds the encoder, appends the prompt network if the model has one, and
// expands the result into a graph. Errors come back as an Encoded with null fields and not as a
// status. The inputs have no data until the scheduler has allocated the graph and the caller has
// uploaded them.
Encoded build_graph(ggml_context * ctx, const ParakeetModel & m, int32_t kv_type, int64_t n_mel_frames, int B,
                    const GraphForm & form) {
    const bool padded = form.padded, multitalker = form.multitalker, rc_override = form.rc_override;
    const int keep_count = form.keep_count;
    Encoded e;
    const ParakeetHParams & hp = m.hp;
    if (n_mel_frames <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%lld)", static_cast<void *>(ctx),
                static_cast<long long>(n_mel_frames));
        return e;
    }
    // Three halvings must divide the mel axis evenly: 80 gives 40, 20, 10 and passes, while 100
    // leaves a remainder of 4 and is refused.
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels, 8);
        return e;
    }
    fastconformer::EncoderParams ep;
    ep.d_model = hp.d_model;
    ep.n_heads = hp.n_heads;
    ep.conv_kernel = hp.conv_kernel;
    ep.xscaling = hp.xscaling;
    // The style with right context is chunked only when the caller forces it, as
    // encode_buffered_window does. Whole-utterance runs of such a model leave chunking off.
    ep.chunked = hp.att_context_style == kChunkedLimited || (rc_override && hp.att_context_style == kChunkedLimitedWithRc);
    ep.att_left = hp.att_context_left;
    ep.att_right = hp.att_context_right;
    ep.conv_left = hp.conv_context_left;
    ep.conv_right = hp.conv_context_right;
    ep.batch_norm = hp.conv_norm_type == 0;
    // GGML_TYPE_COUNT is no real tensor type. It stands for "no explicit choice" when kv_type is
    // neither 1 nor 2.
    ep.flash_kv_type = kv_type == 1 ? GGML_TYPE_F32 : kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_COUNT;
    // apply_env_overrides takes two flags, but only the first has a meaning for the encoder, so
    // the second is dropped.
    bool use_flash = true, unused = true;
    flash::apply_env_overrides(use_flash, unused);
    ep.use_flash = use_flash;
    ep.policy = conformer::default_conv_policy(m.backend_name.c_str(), hp.att_context_style == kChunkedLimited);
    ep.n_batch = B;
    ep.padded = padded;
    ep.label = "parakeet";
    const bool mt = B == 1 && multitalker;
    // A model with speaker kernels needs the hook even in a single-speaker run, because the
    // kernels then apply in their unmasked form. Without kernels the hook is needed only to gather
    // frames.
    if ((mt && keep_count > 0) || hp.has_spk_kernel) {
        const ParakeetWeights * w = &m.w;
        const bool kernels = hp.has_spk_kernel;
        // The lambda holds e by reference and writes the new input tensors into it, so it must run
        // before build_graph returns. It does, inside build_encoder.
        ep.after_subsampling = [w, &e, mt, keep_count, kernels](ggml_context * c, ggml_tensor * x) {
            if (mt && keep_count > 0) {
                // The gather comes before the masks are created, so they match the shortened
                // sequence: three kept frames give masks of shape [1, 3]. ggml_get_rows picks
                // along the second dimension, hence the flattening to [features, frames], which
                // works only because mt implies a batch of one.
                e.mt_keep = ggml_new_tensor_1d(c, GGML_TYPE_I32, keep_count);
                ggml_set_name(e.mt_keep, "mt_keep.in");
                ggml_set_input(e.mt_keep);
                x = conformer::named(ggml_get_rows(c, ggml_reshape_2d(c, x, x->ne[0], x->ne[1]), e.mt_keep),
                                     "enc.pre_encode.mt_gathered");
            }
            if (!kernels) return x;
            if (mt) {
                e.spk_mask = ggml_new_tensor_2d(c, GGML_TYPE_F32, 1, x->ne[1]);
                ggml_set_name(e.spk_mask, "spk_mask.in");
                ggml_set_input(e.spk_mask);
                e.bg_mask = ggml_new_tensor_2d(c, GGML_TYPE_F32, 1, x->ne[1]);
                ggml_set_name(e.bg_mask, "bg_mask.in");
                ggml_set_input(e.bg_mask);
            }
            // Outside a multi-talker run both masks are still null here, which selects the
            // unmasked path of the injection.
            return conformer::named(apply_spk_kernel_injection(c, *w, x, e.spk_mask, e.bg_mask), "enc.pre_encode.spk_injected");
        };
    }
    // The observer runs only inside build_encoder below; the taps it names travel with the returned build.
    const conformer::BlockObserver observer{block0_observer_cb, reinterpret_cast<intptr_t>(&e.block0_taps)};
    if (debug::enabled() && B == 1) ep.block0_observer = &observer;
    e.eg = fastconformer::build_encoder(ctx, {m.w.pre_encode, m.w.blocks}, ep, n_mel_frames, hp.num_mels);
    if (e.eg.mel_in == nullptr || e.eg.enc_final == nullptr) return e;
    debug::mark_tensor_for_dump(e.eg.mel_in);
    debug::mark_tensor_for_dump(e.eg.pre_encode_out);
    debug::mark_tensor_for_dump(e.eg.enc_final);
    const size_t n_blocks = e.eg.block_outs.size();
    // With 24 blocks this keeps blocks 12 and 23. With a single block both pointers stay null and
    // the block 0 taps are the only per-block dump.
    if (n_blocks > 1) {
        e.block_mid_out = e.eg.block_outs[n_blocks / 2];
        e.block_last_out = e.eg.block_outs[n_blocks - 1];
        debug::mark_tensor_for_dump(e.block_mid_out);
        debug::mark_tensor_for_dump(e.block_last_out);
    }
    e.out = e.eg.enc_final;
    if (hp.has_prompt) {
        const int64_t T = e.eg.enc_final->ne[1];
        e.prompt_one_hot = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, T, B, 1);
        ggml_set_name(e.prompt_one_hot, "prompt.one_hot.in");
        ggml_set_input(e.prompt_one_hot);
        e.out = apply_prompt_network(ctx, m, e.eg.enc_final, e.prompt_one_hot);
        // With a prompt network enc_final is only an intermediate result, whose memory the
        // allocator could reuse for later nodes. Marking it as an output keeps its values intact
        // until dump_encoder reads them.
        ggml_set_output(e.eg.enc_final);
    }
    ggml_set_output(e.out);
    // The capacity of 8192 is also what ensure_sched passes for the scheduler. Change the two
    // together, or a larger graph may not fit the scheduler.
    e.graph = graph::new_graph(ctx, 8192, "parakeet encoder: ggml_new_graph_custom failed");
    if (e.graph == nullptr) return e;
    ggml_build_forward_expand(e.graph, e.out);
    return e;
}

// The scheduler is created on first use and then kept in the session, so later runs reuse it. This
// is why each run resets it before allocating its own graph.
harkwell_status ensure_sched(harkwell_session & s, const ParakeetModel & m) {
    if (s.sched != nullptr) return HARKWELL_OK;
    s.sched = scratch::new_sched(s, m.weights.plan.backends, 8192);
    return s.sched != nullptr ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// Frees the context of the previous run, which invalidates the tensors of any earlier Encoded.
// Call it before build_graph and not while an older build is still being read. If creation fails
// the pointer is left null, so the next call does not free twice.
harkwell_status new_compute_ctx(harkwell_session & s) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = graph::new_context(4u << 20);
    return s.compute_ctx != nullptr ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// Copies the smaller of the two sizes, so a vector longer than the tensor is cut and a shorter one
// leaves the tail unwritten. A null tensor is skipped, which lets callers pass optional inputs
// directly. The tensor must already have memory, so this belongs after
// ggml_backend_sched_alloc_graph.
void upload(ggml_tensor * t, const std::vector<float> & v) {
    if (t != nullptr) ggml_backend_tensor_set(t, v.data(), 0, std::min(v.size() * sizeof(float), ggml_nbytes(t)));
}

// The positional table and chunked mask both runs need; the prompt with B copies of the language's id.
harkwell_status fill_common_inputs(ParakeetSession & s, const ParakeetModel & m, const Encoded & e,
                                   const harkwell_run_params & params, int B, const char * tag) {
    // The prompt is the only input here that can be refused, so it is settled before the other
    // tables are computed.
    if (e.prompt_one_hot != nullptr) {
        const int32_t id = resolve_prompt_id(m.hp, params.language);
        if (id < 0) {
            const char * q = params.language != nullptr ? "\"" : "";
            log_msg(HARKWELL_LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", tag, q,
                    params.language != nullptr ? params.language : "<null>", q);
            return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;
        }
        std::vector<float> oh;
        const int P = static_cast<int>(e.prompt_one_hot->ne[0]), T = static_cast<int>(e.prompt_one_hot->ne[1]);
        // The list holds a single id. fill_prompt_one_hot falls back to the first entry for batch
        // items beyond the list, which gives all B utterances the same language.
        if (!fill_prompt_one_hot(oh, P, T, B, {id})) {
            log_msg(HARKWELL_LOG_ERROR, "%s: prompt_id %d out of range [0, %d)", tag, id, P);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        upload(e.prompt_one_hot, oh);
    }
    if (e.eg.pos_emb != nullptr) {
        // The row count is read from the graph's own tensor, so the table follows whatever
        // attention form the encoder was built with. pos_emb_host is a session buffer reused
        // between runs.
        fill_pos_emb(m.hp, e.eg.pos_emb->ne[1], s.pos_emb_host);
        upload(e.eg.pos_emb, s.pos_emb_host);
    }
    if (e.eg.chunked_mask != nullptr) {
        std::vector<float> mask;
        fill_chunked_mask(m.hp, e.eg.chunked_mask->ne[0], mask);
        upload(e.eg.chunked_mask, mask);
    }
    return HARKWELL_OK;
}

// Frames left after one stride-2 stage. The two forms differ only for even counts: 100 becomes 51
// when causal and 50 otherwise, while 101 becomes 51 in both. A count of zero yields 1.
int64_t stage(int64_t n, bool causal) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; }

// Marks with 1 the frames of each utterance that are real after s stride-2 stages. For 100 mel
// frames, s = 2 and no causal padding, 100 becomes 50 and then 25, so the first 25 of W positions
// are set. Utterances without an entry in n_frames stay fully zero. The causal flag must match the
// one the encoder was built with, or the edge falls on the wrong frame.
void fill_stage_mask(ggml_tensor * t, const std::vector<int> & n_frames, int s, bool causal) {
    if (t == nullptr) return;
    const int64_t W = t->ne[1], B = t->ne[3];
    std::vector<float> v(static_cast<size_t>(W * B), 0.0f);
    for (int64_t i = 0; i < B && i < static_cast<int64_t>(n_frames.size()); ++i) {
        int64_t e = n_frames[static_cast<size_t>(i)];
        for (int k = 0; k < s; ++k) e = stage(e, causal);
        for (int64_t j = 0; j < std::min(e, W); ++j) v[static_cast<size_t>(i * W + j)] = 1.0f;
    }
    upload(t, v);
}

// Packs the utterances to Fmax frames, encodes them in one graph, then decodes each slice with its
// own valid length. The order is fixed: build, reset, allocate, upload, compute, read back.
harkwell_status run_batch_encode(ParakeetSession & s, const ParakeetModel & m,
                                 const std::vector<std::vector<float>> & feats, const std::vector<int> & n_frames,
                                 int Mmax, int Fmax, int64_t frontend_us, const harkwell_run_params & params) {
    const int n = static_cast<int>(feats.size());
    // When all utterances have the same length there is nothing to hide, so the graph is built
    // without padding masks and enc_len stays at Tm for each one.
    const bool padded = std::any_of(n_frames.begin(), n_frames.end(), [&](int f) { return f != Fmax; });
    pack_pad_channel_major(s.features, feats, n_frames, Mmax, Fmax);
    if (new_compute_ctx(s) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const Encoded e = build_graph(s.compute_ctx, m, s.kv_type, Fmax, n, {.padded = padded});
    if (e.eg.mel_in == nullptr || e.out == nullptr || e.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, e.graph)) return HARKWELL_ERR_GGUF_LOAD;
    upload(e.eg.mel_in, s.features);
    const int d = static_cast<int>(e.out->ne[0]), Tm = static_cast<int>(e.out->ne[1]);
    if (d <= 0 || Tm <= 0) return HARKWELL_ERR_GGUF_LOAD;
    std::vector<int> enc_len(static_cast<size_t>(n), Tm);
    if (padded) {
        // Turns each mel length into encoder frames and caps it at Tm. Without causal padding, 200
        // and 100 mel frames give 25 and 13, so in that batch the second utterance has 12 padded
        // encoder frames.
        for (int i = 0; i < n; ++i)
            enc_len[static_cast<size_t>(i)] =
                static_cast<int>(std::min<int64_t>(Tm, encoder_frames(m.hp, n_frames[static_cast<size_t>(i)])));
        fill_keypad_mask(e.eg.attn_pad_mask, enc_len, Tm, n);
        fill_valid_frame_mask(e.eg.conv_pad_mask, enc_len, Tm, n);
        const bool causal = m.hp.att_context_style == kChunkedLimited;
        // The masks follow the halvings one by one, because each subsampling stage sees a
        // different time length.
        fill_stage_mask(e.eg.valid_masks.valid_s1, n_frames, 1, causal);
        fill_stage_mask(e.eg.valid_masks.valid_s2, n_frames, 2, causal);
        fill_stage_mask(e.eg.valid_masks.valid_s3, n_frames, 3, causal);
    }
    if (harkwell_status st = fill_common_inputs(s, m, e, params, n, "parakeet run_batch"); st != HARKWELL_OK) return st;
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, e.graph); gs != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(gs));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int64_t encode_us = ggml_time_us() - t0;
    // The cast comes first so the whole product is computed in size_t and not in int.
    s.enc_out_host.resize(static_cast<size_t>(n) * Tm * d);
    ggml_backend_tensor_get(e.out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    // Each block spans Tm frames in memory, but decoding gets only enc_len[i] of them, so padding
    // produces no tokens.
    const auto per_item = [&](int i, const float * block) -> harkwell_status {
        return decode_and_populate(s, m, params, block, enc_len[static_cast<size_t>(i)], d);
    };
    return decode_batch_slices(&s, n, s.enc_out_host.data(), static_cast<int64_t>(Tm) * d, encode_us, frontend_us,
                               per_item);
}

// T values from the probabilities (the last T, or right-aligned behind the fill value), then gathered by the
// kept frames when there are any.
std::vector<float> speaker_mask(const std::vector<float> & probs, float fill, int64_t T, int64_t L,
                                const std::vector<int32_t> & keep) {
    std::vector<float> full(static_cast<size_t>(T), fill);
    const int64_t n = static_cast<int64_t>(probs.size());
    if (n >= T) std::copy(probs.end() - T, probs.end(), full.begin());
    else std::copy(probs.begin(), probs.end(), full.end() - n);
    if (keep.empty()) return full;
    std::vector<float> out(static_cast<size_t>(L), fill);
    for (int64_t i = 0; i < std::min<int64_t>(L, static_cast<int64_t>(keep.size())); ++i) {
        const int32_t f = keep[static_cast<size_t>(i)];
        // An index outside the sequence leaves the fill value in its slot, so later entries keep
        // their positions.
        if (f >= 0 && f < T) out[static_cast<size_t>(i)] = full[static_cast<size_t>(f)];
    }
    return out;
}

// Mode 0: a frame keeps its features where the speaker is heard; zeros become the fill value everywhere.
void mask_features(std::vector<float> & feats, int n_mels, int n_frames, int sf, const MultitalkerPass & pass) {
    for (int b = 0; b < n_mels; ++b) {
        for (int f = 0; f < n_frames; ++f) {
            float & v = feats[static_cast<size_t>(b) * n_frames + f];
            const size_t e = static_cast<size_t>(f / sf);
            const bool heard = e < pass.spk_probs.size() && pass.spk_probs[e] > pass.threshold;
            // The zero test comes first, so only values that were zero on entry become the fill
            // value. Those silenced by the other branch stay at zero.
            if (v == 0.0f) v = pass.fill_value;
            else if (!heard) v = 0.0f;
        }
    }
}

}  // namespace

// Speaker kernels: x + FFs(x * spk) then x + FFb(x * bg) with activity masks; without masks x + FFs(x) and
// the background kernel of an all-zero input.
ggml_tensor * apply_spk_kernel_injection(ggml_context * ctx, const ParakeetWeights & w, ggml_tensor * x,
                                         ggml_tensor * spk, ggml_tensor * bg) {
    for (const ParakeetSpkKernel & k : w.spk_kernels) {
        // Only kernels meant for the input of the first block are applied at this point; others
        // are passed over.
        if (k.layer != 0) continue;
        ggml_tensor * in = spk != nullptr ? ggml_mul(ctx, x, spk) : x;
        // The mask gates only what enters the kernel. The residual is the unmasked x, so a frame
        // with mask 0 keeps its own features and gains just the kernel's bias response.
        x = ggml_add(ctx, x, affine(ctx, k.w3, k.b3, ggml_relu(ctx, affine(ctx, k.w0, k.b0, in))));
        if (!k.has_bg) continue;
        if (spk != nullptr && bg != nullptr) {
            // x already includes the speaker kernel's contribution here, so swapping the two steps
            // would change the result.
            x = ggml_add(ctx, x, affine(ctx, k.bg_w3, k.bg_b3, ggml_relu(ctx, affine(ctx, k.bg_w0, k.bg_b0, ggml_mul(ctx, x, bg)))));
        } else if (spk == nullptr) {
            // For an all-zero input the first layer reduces to its bias, so the matrix product is
            // left out. The outcome is one vector, which ggml_add repeats over all frames.
            x = ggml_add(ctx, x, affine(ctx, k.bg_w3, k.bg_b3, ggml_relu(ctx, k.bg_b0)));
        }
    }
    return x;
}

// Joins the one-hot to the features along dimension 0, so 1024 features with 128 prompts give 1152
// values per frame. The first weight must accept d_model + num_prompts inputs. The reshape only
// drops the trailing dimension of size 1 to match the encoder output.
ggml_tensor * apply_prompt_network(ggml_context * ctx, const ParakeetModel & m, ggml_tensor * enc, ggml_tensor * one_hot) {
    const ParakeetHParams & hp = m.hp;
    ggml_tensor * z = ggml_concat(ctx, enc, ggml_reshape_3d(ctx, one_hot, hp.num_prompts, one_hot->ne[1], one_hot->ne[2]), 0);
    z = ggml_relu(ctx, affine(ctx, m.w.prompt_w0, m.w.prompt_b0, z));
    return conformer::named(affine(ctx, m.w.prompt_w2, m.w.prompt_b2, z), "enc.prompted");
}

// Three halvings, so 1000 mel frames give 500, 250, 125, or 501, 251, 126 when causal.
// run_batch_encode derives valid lengths from this and run_one_shot_inner bounds its kept frames
// by it, so it must agree with the encoder's real output length.
int64_t encoder_frames(const ParakeetHParams & hp, int64_t n) {
    const bool causal = hp.att_context_style == kChunkedLimited;
    for (int k = 0; k < 3; ++k) n = stage(n, causal);
    return n;
}

// Row p encodes the relative offset centre - p, from positive to negative. With full or chunked
// attention the centre is the middle row: P = 9 gives offsets 4 to -4. With limited context on
// both sides the first row is the left context, so left = 70 starts at 70 and counts down.
void fill_pos_emb(const ParakeetHParams & hp, int64_t P, std::vector<float> & out) {
    const bool limited = hp.att_context_style != kChunkedLimited && hp.att_context_left >= 0 && hp.att_context_right >= 0;
    const int64_t centre = limited ? hp.att_context_left : (P - 1) / 2;
    const int64_t D = hp.d_model;
    out.assign(static_cast<size_t>(P * D), 0.0f);
    // Below two dimensions there is no sine and cosine pair to write, and the table stays zero.
    if (D < 2) return;
    std::vector<float> inv(static_cast<size_t>(D / 2));
    for (int64_t i = 0; i < D / 2; ++i)
        inv[static_cast<size_t>(i)] = std::exp(static_cast<float>(2 * i) * (-9.2103405f / static_cast<float>(D)));
    for (int64_t p = 0; p < P; ++p) {
        const float x = static_cast<float>(centre - p);
        float * row = out.data() + p * D;
        for (int64_t i = 0; i < D / 2; ++i) {
            // Sines take the even columns and cosines the odd ones. With an odd d_model the last
            // column keeps its zero.
            row[2 * i] = std::sin(x * inv[static_cast<size_t>(i)]);
            row[2 * i + 1] = std::cos(x * inv[static_cast<size_t>(i)]);
        }
    }
}

// Produces an M by M mask from the model's own context sizes, with its infinities made finite.
// Unlike fill_rc_mask it takes no count of valid frames.
void fill_chunked_mask(const ParakeetHParams & hp, int64_t M, std::vector<float> & out) {
    out = fastconformer::chunked_attention_mask(M, hp.att_context_left, hp.att_context_right);
    for (float & v : out)
        if (std::isinf(v)) v = kMasked;
}

// An absent or empty language picks auto_id, or failing that the first dictionary entry. A given
// language must match a locale exactly, including case. The locale and index arrays are read in
// parallel, so they must have the same order and length. -1 means no usable prompt.
int32_t resolve_prompt_id(const ParakeetHParams & hp, const char * language) {
    if (!hp.has_prompt) return -1;
    if (language == nullptr || language[0] == '\0') {
        if (hp.auto_id >= 0) return hp.auto_id;
        return hp.dictionary_indices.empty() ? -1 : hp.dictionary_indices.front();
    }
    for (size_t i = 0; i < hp.dictionary_locales.size(); ++i)
        if (hp.dictionary_locales[i] == language) return hp.dictionary_indices[i];
    return -1;
}

// Writes one 1 per frame at (b * T + t) * P + id. With P = 4, T = 3 and id = 2, the first frame of
// the second utterance lands at (1 * 3 + 0) * 4 + 2 = 14. An id outside [0, P) returns false and
// may leave out partly filled, so use it only on true.
bool fill_prompt_one_hot(std::vector<float> & out, int P, int T, int B, const std::vector<int32_t> & ids) {
    out.assign(static_cast<size_t>(std::max(P, 0)) * std::max(T, 0) * std::max(B, 0), 0.0f);
    if (B <= 0) return true;
    if (ids.empty()) return false;
    for (int b = 0; b < B; ++b) {
        const int32_t id = static_cast<size_t>(b) < ids.size() ? ids[static_cast<size_t>(b)] : ids[0];
        if (id < 0 || id >= P) return false;
        for (int t = 0; t < T; ++t) out[(static_cast<size_t>(b) * T + t) * P + id] = 1.0f;
    }
    return true;
}

// Picks the greedy decoder for the model's head and builds the session's result from the raw
// tokens. enc holds T frames of d floats. When decoding fails, decode_us and the result are left
// as they were.
harkwell_status decode_and_populate(ParakeetSession & s, const ParakeetModel & m, const harkwell_run_params & params,
                                    const float * enc, int T, int d) {
    s.raw_tokens.clear();
    const int64_t t0 = ggml_time_us();
    // This status survives the switch when the head kind is none of the three, so such a model is
    // refused without decoding.
    harkwell_status st = HARKWELL_ERR_INVALID_ARGUMENT;
    switch (m.host_decoder.head_kind) {
    case kTdt: st = decode_tdt_greedy(m.host_decoder, enc, T, d, s.raw_tokens); break;
    case kRnnt: st = decode_rnnt_greedy(m.host_decoder, enc, T, d, s.raw_tokens); break;
    case kCtc: st = decode_ctc_greedy(m.host_decoder, enc, T, d, s.raw_tokens); break;
    default: break;
    }
    if (st != HARKWELL_OK) return st;
    s.decode_us = ggml_time_us() - t0;
    build_result_from_raw_tokens(s, m, params);
    return HARKWELL_OK;
}

// One utterance from samples to transcript. pass is null for a plain run. Its mode 0 alters the
// features before the graph is built, while mode 1 leaves them alone and steers the speaker
// kernels inside the graph. The encoder output stays in enc_out_host afterwards.
harkwell_status run_one_shot_inner(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                                   const harkwell_run_params & params, const MultitalkerPass * pass) {
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    if (!m.mel) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    int n_mels = 0, n_frames = 0;
    const int64_t t0 = ggml_time_us();
    if (const int st = m.mel->compute(pcm, n, s.features, n_mels, n_frames, 0); st != 0) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)",
                harkwell_status_string(static_cast<harkwell_status>(st)));
        return static_cast<harkwell_status>(st);
    }
    s.frontend_us = ggml_time_us() - t0;
    if (pass != nullptr && pass->mode == 0)
        mask_features(s.features, n_mels, n_frames, m.hp.subsampling_factor > 0 ? m.hp.subsampling_factor : 8, *pass);
    const bool spk = pass != nullptr && pass->mode == 1;
    std::vector<int32_t> keep;
    if (spk) {
        const int64_t last = encoder_frames(m.hp, n_frames) - 1;
        // Frames outside the encoder's output are dropped, since they would index past the end in
        // the gather. If none remain, keep_count is 0 and the whole utterance is encoded.
        for (int32_t f : pass->frames)
            if (f >= 0 && f <= last) keep.push_back(f);
        if (!m.hp.has_spk_kernel) {
            log_msg(HARKWELL_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
            return HARKWELL_ERR_INVALID_ARGUMENT;
        }
    }
    if (new_compute_ctx(s) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    Encoded e = build_graph(s.compute_ctx, m, s.kv_type, n_frames, 1,
                            {.multitalker = spk, .keep_count = static_cast<int>(keep.size())});
    if (e.eg.mel_in == nullptr || e.out == nullptr || e.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet run: ggml_backend_sched_new failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, e.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet run: ggml_backend_sched_alloc_graph failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    upload(e.eg.mel_in, s.features);
    debug::dump_tensor("enc.mel.in", e.eg.mel_in, "encoder.mel");
    if (spk && e.spk_mask != nullptr) {
        const int64_t T = e.eg.pre_encode_out->ne[1], L = e.spk_mask->ne[1];
        // The fill values differ on purpose: a frame without a probability counts as the wanted
        // speaker being active and the background being silent.
        upload(e.spk_mask, speaker_mask(pass->spk_probs, 1.0f, T, L, keep));
        upload(e.bg_mask, speaker_mask(pass->bg_probs, 0.0f, T, L, keep));
        // The index tensor exists only when the graph gathers frames, that is when keep is not
        // empty.
        if (e.mt_keep != nullptr) ggml_backend_tensor_set(e.mt_keep, keep.data(), 0, keep.size() * sizeof(int32_t));
    }
    if (harkwell_status st = fill_common_inputs(s, m, e, params, 1, "parakeet run"); st != HARKWELL_OK) return st;
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t1 = ggml_time_us();
    if (const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, e.graph); gs != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(gs));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    s.encode_us = ggml_time_us() - t1;
    // Cleared here because decode_and_populate sets it only on success; otherwise a failed decode
    // would show the time of an earlier run.
    s.decode_us = 0;
    dump_encoder(e);
    const int d = static_cast<int>(e.out->ne[0]), T = static_cast<int>(e.out->ne[1]);
    if (d <= 0 || T <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", d, T);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    s.enc_out_host.resize(static_cast<size_t>(T) * d);
    ggml_backend_tensor_get(e.out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    return decode_and_populate(s, m, params, s.enc_out_host.data(), T, d);
}

// Checks the session and model types, drops the previous result, and chooses the path. The
// multi-talker run needs both diarize == 2 and a loaded diarizer; without the latter the request
// is decoded as a single speaker.
harkwell_status run(harkwell_session * session, const float * samples, int32_t n, const harkwell_run_params * params) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    if (s == nullptr || samples == nullptr || n <= 0 || params == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const ParakeetModel *>(s->model);
    if (m == nullptr || m->weights.plan.backends.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    s->clear_result();
    if (params->diarize == 2 && m->diarizer) return run_multitalker(*s, *m, samples, n, *params);
    return run_one_shot_inner(*s, *m, samples, n, *params);
}

// Encodes one streaming window and stops before decoding, leaving T frames in enc_out_host for the
// caller. L, C and R are the left, chunk and right sizes in encoder frames, and frames from
// valid_frames on are masked out. The timings are added up over windows, unlike the
// whole-utterance run, which overwrites them. m.mel must be present.
harkwell_status encode_buffered_window(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                                       int L, int C, int R, int valid_frames, int & T) {
    int n_mels = 0, n_frames = 0;
    const int64_t t0 = ggml_time_us();
    if (const int st = m.mel->compute(pcm, n, s.features, n_mels, n_frames, 0); st != 0) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)",
                harkwell_status_string(static_cast<harkwell_status>(st)));
        return static_cast<harkwell_status>(st);
    }
    s.frontend_us += ggml_time_us() - t0;
    if (new_compute_ctx(s) != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const Encoded e = build_graph(s.compute_ctx, m, s.kv_type, n_frames, 1, {.rc_override = true});
    if (e.eg.mel_in == nullptr || e.out == nullptr || e.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, e.graph)) return HARKWELL_ERR_GGUF_LOAD;
    upload(e.eg.mel_in, s.features);
    // fill_pos_emb would centre the table on att_context_left for a style other than
    // kChunkedLimited when both contexts are set. The forced chunking needs the middle row, so the
    // table is built separately.
    if (e.eg.pos_emb != nullptr) {
        // Chunked attention: 2T - 1 rows centred.
        const int64_t P = e.eg.pos_emb->ne[1];
        upload(e.eg.pos_emb, fastconformer::rel_pos_table(m.hp.d_model, {P, (P - 1) / 2}));
    }
    if (e.eg.chunked_mask != nullptr) {
        std::vector<float> mask;
        fill_rc_mask(mask, static_cast<int>(e.eg.chunked_mask->ne[0]), L, C, R, valid_frames);
        upload(e.eg.chunked_mask, mask);
    }
    if (e.prompt_one_hot != nullptr) {
        harkwell_run_params p = s.stream_run_params;
        // A stand-alone Encoded with just the prompt makes fill_common_inputs skip the positional
        // table and mask, which would otherwise overwrite the window's own.
        Encoded prompt_only;
        prompt_only.prompt_one_hot = e.prompt_one_hot;
        if (harkwell_status st = fill_common_inputs(s, m, prompt_only, p, 1, "parakeet stream");
            st != HARKWELL_OK)
            return st;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t1 = ggml_time_us();
    if (const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, e.graph); gs != GGML_STATUS_SUCCESS) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(gs));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    s.encode_us += ggml_time_us() - t1;
    T = static_cast<int>(e.out->ne[1]);
    if (T < 1) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet buffered: encoder produced %d frames", T);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    s.enc_out_host.resize(static_cast<size_t>(T) * e.out->ne[0]);
    ggml_backend_tensor_get(e.out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    return HARKWELL_OK;
}

// Each frame sees its whole chunk, left frames before it and right frames after it. With T = 10,
// left = 4, chunk = 2 and right = 1, frame 5 has start 4 and sees frames 0 to 6, as does frame 4.
// A chunk below 1 leaves everything masked.
void fill_rc_mask(std::vector<float> & mask, int T, int left, int chunk, int right, int n_valid) {
    mask.assign(static_cast<size_t>(std::max(T, 0)) * std::max(T, 0), kMasked);
    if (T < 1 || chunk < 1) return;
    for (int i = 0; i < T; ++i) {
        const int start = i - i % chunk;
        const int hi = std::min(start + chunk + right - 1, T - 1);
        // Frames past n_valid are closed both as rows and as columns. Their rows end up fully
        // masked, which is why the mask value has to be finite.
        for (int j = std::max(start - left, 0); j <= hi; ++j)
            if (i < n_valid && j < n_valid) mask[static_cast<size_t>(i) * T + j] = 0.0f;
    }
}

// Computes the features in parallel and encodes all utterances together if each one succeeded.
// Otherwise it runs them one by one, so a bad input fails alone.
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    if (s == nullptr || pcm == nullptr || counts == nullptr || n <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    harkwell_run_params defaults;
    if (params == nullptr) {  // reached through the table, without the core's defaults
        harkwell_run_params_init(&defaults);
        params = &defaults;
    }
    const auto * m = dynamic_cast<const ParakeetModel *>(s->model);
    if (m == nullptr || m->weights.plan.backends.empty() || !m->mel) return HARKWELL_ERR_INVALID_ARGUMENT;
    debug::init();
    if (params->diarize == 2 && m->diarizer)
        log_msg(HARKWELL_LOG_WARN, "parakeet: diarize=ON is not yet supported in harkwell_run_batch; utterances are "
                                   "decoded single-speaker (use harkwell_run for multitalker)");
    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int> n_frames(static_cast<size_t>(n), 0), n_mels(static_cast<size_t>(n), 0);
    const int64_t t0 = ggml_time_us();
    // Runs on several threads at once. Each call writes only the slots of its own index, so the
    // vectors need no lock, but they must be sized beforehand and compute must tolerate concurrent
    // calls on the shared front end.
    const auto task = [&](int i) {
        const size_t k = static_cast<size_t>(i);
        if (pcm[i] == nullptr || counts[i] <= 0) return false;
        int nm = 0, nf = 0;
        if (m->mel->compute(pcm[i], counts[i], feats[k], nm, nf, 0) != 0 || nf < 1) return false;
        n_frames[k] = nf;
        n_mels[k] = nm;
        return true;
    };
    const bool all_ok = parallel_for_all(n, s->n_threads, task);
    const int64_t frontend_us = ggml_time_us() - t0;
    // One empty or failing utterance sends the whole batch down this path, and the features
    // already computed are discarded. The return value is then OK even if items failed; their own
    // status is in batch_results, in input order. An abort ends the loop with the results gathered
    // so far still stored.
    if (!all_ok) {
        for (int32_t i = 0; i < n; ++i) {
            if (s->abort_now()) return HARKWELL_ERR_ABORTED;
            if (pcm[i] != nullptr && counts[i] > 0) {
                // The single run writes into the session's one result, so it is cleared before
                // each utterance and captured after it, or text could carry over.
                s->clear_result();
                const harkwell_status st = run_one_shot_inner(*s, *m, pcm[i], counts[i], *params);
                s->batch_results.push_back(s->capture_result(st));
            } else {
                harkwell_session::ResultSet empty;
                empty.status = HARKWELL_ERR_INVALID_ARGUMENT;
                s->batch_results.push_back(empty);
            }
        }
        return HARKWELL_OK;
    }
    // The batch is padded to its longest utterance. n is at least 1 and each count was checked to
    // be at least 1, so the maximum exists and is positive.
    const int Fmax = *std::max_element(n_frames.begin(), n_frames.end());
    const int Mmax = *std::max_element(n_mels.begin(), n_mels.end());
    return run_batch_encode(*s, *m, feats, n_frames, Mmax, Fmax, frontend_us, *params);
}

}  // namespace harkwell::parakeet
