// The shared records and checked step builders of the encoder-decoder families.
#include "core/encdec/encdec_family.h"

#include "core/log.h"

namespace harkwell::encdec {

// Only pointers are copied, so both records name the same tensors and graph, which live in the
// ggml context that built them.
DecoderRecord record_of(const StackGraph & g) {
    DecoderRecord out;
    out.token_ids_in = g.token_ids;
    out.pos_ids_in = g.pos_ids;
    out.encoder_out_in = g.encoder_out;
    out.causal_mask_in = g.causal_mask;
    out.logits = g.logits;
    out.argmax = g.argmax;
    out.graph = g.graph;
    return out;
}

// The inverse of record_of for the shared fields. run_family_of uses it to return a family's
// record as a StackGraph, while the family's own dumps travel separately.
StackGraph stack_of(const DecoderRecord & d) {
    StackGraph g;
    g.encoder_out = d.encoder_out_in;
    g.token_ids = d.token_ids_in;
    g.pos_ids = d.pos_ids_in;
    g.causal_mask = d.causal_mask_in;
    g.logits = d.logits;
    g.argmax = d.argmax;
    g.graph = d.graph;
    return g;
}

// The end position is summed in 64 bits so that a large n_past cannot wrap around and pass. With
// n_ctx = 448 and n_past = 440, 8 tokens fill rows 440 to 447 and are accepted, while 9 are
// refused.
bool tokens_fit(ggml_context * ctx, const StackView & v, const KvCache & kv, int n_tokens, int n_past, int t_enc) {
    // The cache bound keeps the row writes inside the self cache.
    if (ctx == nullptr || t_enc <= 0 || n_tokens <= 0 || n_past < 0 || !stack_fits(v, kv) ||
        int64_t{n_past} + n_tokens > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", v.label,
                static_cast<void *>(ctx), n_tokens, t_enc);
        return false;
    }
    return true;
}

// A lane count of 1 or less takes the single-utterance path and is passed on as 1. The batched
// path refuses without a log line, so there the null graph is the only sign.
StackGraph build_cross_kv_checked(ggml_context * ctx, const StackView & v, const KvCache & kv, int t_enc, int n_batch) {
    if (n_batch > 1) {
        if (ctx == nullptr || t_enc <= 0 || !stack_fits(v, kv)) return {};
        return build_cross_kv(ctx, v, kv, t_enc, n_batch, 8192, false);
    }
    if (ctx == nullptr || t_enc <= 0 || !stack_fits(v, kv) || t_enc > kv.n_enc_padded) {
        log_msg(HARKWELL_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", v.label, static_cast<void *>(ctx),
                t_enc);
        return {};
    }
    return build_cross_kv(ctx, v, kv, t_enc, 1, 4096, true);
}

// t_enc is only tested for being positive; build_step receives no frame count.
StackGraph build_step_checked(ggml_context * ctx, const StackView & v, const KvCache & kv, int max_n_kv, int t_enc,
                              bool flash) {
    if (ctx == nullptr || t_enc <= 0 || max_n_kv <= 0 || !stack_fits(v, kv)) {
        log_msg(HARKWELL_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", v.label, max_n_kv, t_enc);
        return {};
    }
    // Self rows of successive layers lie end to end, so with n_ctx = 448 a row 448 of layer 0
    // would be row 0 of layer 1.
    if (max_n_kv > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", v.label, max_n_kv, kv.n_ctx);
        return {};
    }
    return build_step(ctx, v, kv, max_n_kv, flash);
}

StackGraph build_step_batched_checked(ggml_context * ctx, const StackView & v, const KvCache & kv, const LaneStep & s) {
    const int max_n_kv = s.max_n_kv, t_enc_max = s.t_enc_max, n_batch = s.n_batch;
    // The lane count must equal the cache's, not just fit in it, because it is part of the row
    // layout: layer 1 starts at row 4 * n_ctx with 4 lanes but at 2 * n_ctx with 2.
    const bool flash = s.flash;
    // The views of the batched cache must stay inside it: lanes, rows and frames are checked against its shape.
    if (ctx == nullptr || n_batch <= 0 || max_n_kv < 1 || t_enc_max < 1 || !stack_fits(v, kv) ||
        max_n_kv > kv.n_ctx || t_enc_max > kv.n_enc_padded || (n_batch > 1 ? n_batch : 1) != kv.n_batch)
        return {};
    // build_step_batched takes no flash argument, so a request without flash is refused here
    // instead of being silently run with it.
    if (!flash) {
        log_msg(HARKWELL_LOG_ERROR, "%s step(batched): requires flash path", v.label);
        return {};
    }
    return build_step_batched(ctx, v, kv, max_n_kv, t_enc_max, n_batch);
}

}  // namespace harkwell::encdec
