// The reusable one-token decoder step graphs (one utterance, or one lane per utterance of a batch) and the
// batched cross-attention cache fill. A step graph is built once for a fixed attended length and re-run with
// new inputs: cache rows are written in the graph at the row each input names.
#include <cstdio>

#include "core/graph_util.h"
#include "core/log.h"
#include "models/whisper/graphs.h"

namespace harkwell::whisper {

using graph::linear;

namespace {

// Layer norm adds this to the variance before the square root, so a constant vector does not
// divide by zero. Changing it shifts the result of the final norm.
constexpr float kNormEps = 1e-5f;

// [ne0, ne1, 1, ne3]
ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne3, const char * name) {
    // The third dimension is fixed at 1, which leaves the fourth for lanes: a batched mask of
    // [n_kv, 1, 1, B] gives each lane its own row.
    return graph::input(ctx, type, ne0, ne1, 1, ne3, name);
}

// Runs the blocks in order, each taking the previous one's output. The index l goes along with the
// block so that weights and cache layer stay matched; the shape of x does not change on the way.
ggml_tensor * decoder_layers(ggml_context * ctx, const WhisperWeights & w, const WhisperKvCache & kv, ggml_tensor * x,
                            const encdec::PrenormArgs & a) {
    for (size_t l = 0; l < w.dec_blocks.size(); ++l)
        x = encdec::prenorm_layer(ctx, x, w.dec_blocks[l], kv, static_cast<int>(l), a);  // [D, 1, lanes]
    return x;
}

// Projects onto the same token_embd matrix that the input ids are looked up in, so one tensor
// serves both ends of the decoder. The norm has to come first. No softmax is applied here: the
// host edits and samples the raw values.
ggml_tensor * step_logits(ggml_context * ctx, const WhisperWeights & w, ggml_tensor * x) {
    return linear(ctx, w.token_embd, transformer::layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b, kNormEps));
}

}  // namespace

// A refused argument or a failed graph allocation returns g with logits never assigned, though
// n_kv and possibly some inputs are already filled in. A caller has to check the graph before
// using the other fields.
WhisperStepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                  const WhisperKvCache & kv, int max_n_kv, int T_enc, bool flash) {
    WhisperStepGraph g;
    g.n_kv = max_n_kv;
    if (T_enc <= 0 || max_n_kv <= 0 || ctx == nullptr || kv.k_self == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return g;
    }
    // The graph attends to max_n_kv cache rows whatever has been decoded so far, so a longer range
    // would read past the end of the cache.
    if (max_n_kv > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return g;
    }
    // A padded cache fixes the cross-attention width at its padded row count. With 1450 encoder
    // frames in 1500 rows, W is 1500 and the last 50 rows need the cross mask; with T_enc equal to
    // W no mask input is created.
    const int64_t W = kv.n_enc_padded >= 1 ? kv.n_enc_padded : T_enc;
    g.n_batch = 1;
    g.token_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, "step.token_id");
    g.pos_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, "step.pos_id");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, "step.kv_idx");
    // Since the attended length is fixed, this mask is what hides rows not written yet. It has to
    // be refreshed as decoding advances, together with the token, position and row index.
    g.self_mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, "step.mask");
    if (T_enc < W) g.cross_mask = input(ctx, GGML_TYPE_F32, W, 1, 1, "step.cross_mask");
    g.graph = graph::new_graph(ctx, 8192, "whisper step: ggml_new_graph_custom failed");
    if (g.graph == nullptr) return g;
    const int64_t D = hp.decoder_d_model;
    ggml_tensor * tok = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.token_id, 1));
    ggml_tensor * pos = ggml_get_rows(ctx, w.dec_pos_emb, ggml_reshape_1d(ctx, g.pos_id, 1));
    ggml_tensor * x = ggml_reshape_3d(ctx, ggml_add(ctx, tok, pos), D, 1, 1);
    ggml_tensor * idx = ggml_reshape_1d(ctx, g.kv_idx, 1);
    ggml_tensor * self_mask = ggml_reshape_2d(ctx, g.self_mask, max_n_kv, 1);
    ggml_tensor * cross_mask = g.cross_mask != nullptr ? ggml_reshape_2d(ctx, g.cross_mask, W, 1) : nullptr;
    encdec::PrenormArgs a = layer_args(g.graph, hp, flash);
    a.kv_idx = idx;
    a.n_kv = max_n_kv;
    a.self_mask = self_mask;
    a.cross_mask = cross_mask;
    x = decoder_layers(ctx, w, kv, x, a);
    g.logits = ggml_reshape_2d(ctx, step_logits(ctx, w, x), hp.vocab_size, 1);
    ggml_set_name(g.logits, "step.logits_raw");
    // Marking the tensor as an output keeps the graph allocator from reusing its memory before the
    // host has read the logits.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Has no output tensor to read back: running the graph writes the cross-attention keys and values
// of each decoder layer into kv. It must therefore run before any step graph that attends to those
// rows.
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, const WhisperKvCache & kv, int T_enc,
                                                 int B) {
    WhisperDecoderGraph g;
    if (T_enc <= 0 || B <= 0 || ctx == nullptr) return g;
    g.encoder_out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.decoder_d_model, T_enc, B);  // [D, T_enc, B]
    ggml_set_input(g.encoder_out);
    ggml_set_name(g.encoder_out, "dec.encoder_out");
    g.graph = graph::new_graph(ctx, 8192);
    if (g.graph == nullptr) return g;
    const std::vector<encdec::CrossKvWeights> layers = encdec::cross_kv_weights(w.dec_blocks);
    // A half-built fill must not be run, so failure clears the graph pointer and the caller sees
    // the same sign as for a failed allocation.
    if (!encdec::build_cross_kv_fill(ctx, g.graph, kv, g.encoder_out, layers, k_default_variant)) g.graph = nullptr;
    return g;
}

WhisperStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                          const WhisperKvCache & kv, const encdec::LaneStep & s) {
    const int max_n_kv = s.max_n_kv, T_enc = s.t_enc_max, B = s.n_batch;
    const bool flash = s.flash;
    WhisperStepGraph g;
    g.n_kv = max_n_kv;
    g.n_batch = B;
    if (max_n_kv < 1 || ctx == nullptr || T_enc < 1 || B < 1) return g;
    if (!flash) {
        log_msg(HARKWELL_LOG_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    // Lanes and cross rows of the cache are what the graph's views stride over.
    if (kv.k_self == nullptr || kv.n_batch != B || kv.n_enc_padded != T_enc || max_n_kv > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "whisper step(batched): cache [lanes=%d rows=%d n_ctx=%d] does not fit B=%d T_enc=%d max_n_kv=%d",
                kv.n_batch, kv.n_enc_padded, kv.n_ctx, B, T_enc, max_n_kv);
        return g;
    }
    const int64_t D = hp.decoder_d_model;
    ggml_tensor * ids = input(ctx, GGML_TYPE_I32, B, 1, 1, "step.token_ids");
    ggml_tensor * pos = input(ctx, GGML_TYPE_I32, B, 1, 1, "step.pos_ids");
    g.token_id = ids;
    g.pos_id = pos;
    // One row index per lane, so utterances with prompts of different lengths can write at
    // different cache rows in the same step.
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, B, 1, "step.kv_idx");
    g.self_mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, B, "step.self_mask");
    // Unlike the single-utterance graph, this mask is always present, because lanes share one
    // width T_enc while their encoder lengths may differ.
    g.cross_mask = input(ctx, GGML_TYPE_F16, T_enc, 1, B, "step.cross_mask");
    g.graph = graph::new_graph(ctx, 16384);
    if (g.graph == nullptr) return g;
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, ids, B)),
                               ggml_get_rows(ctx, w.dec_pos_emb, ggml_reshape_1d(ctx, pos, B)));  // [D, B]
    // Lanes move to the third dimension. Left as [D, B], the B tokens would look like one sequence
    // of B positions instead of B sequences of one.
    x = ggml_reshape_3d(ctx, x, D, 1, B);
    ggml_tensor * idx = ggml_reshape_2d(ctx, g.kv_idx, 1, B);
    encdec::PrenormArgs a = layer_args(g.graph, hp, true);
    a.kv_idx = idx;
    a.n_kv = max_n_kv;
    a.self_mask = g.self_mask;
    a.cross_mask = g.cross_mask;
    x = decoder_layers(ctx, w, kv, x, a);
    // One row of vocab_size logits per lane, so lane b starts at float b * vocab_size.
    g.logits = ggml_reshape_2d(ctx, step_logits(ctx, w, x), hp.vocab_size, B);
    ggml_set_name(g.logits, "step.logits_raw_b");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

}  // namespace harkwell::whisper
