// SenseVoice weights: every tensor bound by name, type and shape, in table order; the first failure ends
// the binding.
#include "core/log.h"
#include "core/sanm_stack.h"
#include "core/weights.h"
#include "models/sensevoice/sensevoice.h"

namespace harkwell::sensevoice {

namespace {
constexpr const char * kFamily = "sensevoice";
const std::vector<ggml_type> kF32{GGML_TYPE_F32};
}  // namespace

harkwell_status load_block(ggml_context * ctx, const std::string & prefix, int d_in, int d_model, int d_ff,
                           int kernel_size, SenseVoiceBlock & block) {
    return sanm::bind_block(ctx, prefix, d_in, d_model, d_ff, kernel_size, kFamily, block);
}

harkwell_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (hp.vocab_size <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                hp.vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int dm = hp.d_model, dff = hp.d_ff, K = hp.kernel_size;
    core::Binder b(ctx, kFamily);
    w.cmvn_shift = b.req("frontend.cmvn.shift", kF32, {hp.d_input});
    if (b.ok()) w.cmvn_scale = b.req("frontend.cmvn.scale", kF32, {hp.d_input});
    if (b.ok()) w.embed = b.req("enc.embed.weight", kF32, {hp.d_input, k_query_table_rows});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
    if (load_block(ctx, "enc.encoders0.0", hp.d_input, dm, dff, K, w.encoders0) != HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    // Grown block by block: a count the file does not back fails at its first missing tensor, not in an
    // allocation sized by the count.
    w.encoders.clear();
    for (int i = 0; i < hp.n_blocks - 1; ++i) {
        w.encoders.emplace_back();
        if (load_block(ctx, core::Binder::name("enc.encoders.%d", i), dm, dm, dff, K, w.encoders.back()) != HARKWELL_OK)
            return HARKWELL_ERR_GGUF_LOAD;
    }
    w.after_norm_w = b.req("enc.after_norm.weight", kF32, {dm});
    if (b.ok()) w.after_norm_b = b.req("enc.after_norm.bias", kF32, {dm});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
    w.tp_encoders.clear();
    for (int i = 0; i < hp.tp_blocks; ++i) {
        w.tp_encoders.emplace_back();
        if (load_block(ctx, core::Binder::name("enc.tp_encoders.%d", i), dm, dm, dff, K, w.tp_encoders.back()) !=
            HARKWELL_OK)
            return HARKWELL_ERR_GGUF_LOAD;
    }
    w.tp_norm_w = b.req("enc.tp_norm.weight", kF32, {dm});
    if (b.ok()) w.tp_norm_b = b.req("enc.tp_norm.bias", kF32, {dm});
    if (b.ok()) w.ctc_w = b.req("ctc.head.weight", core::matrix_types(), {dm, hp.vocab_size});
    if (b.ok()) w.ctc_b = b.req("ctc.head.bias", kF32, {hp.vocab_size});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::sensevoice
