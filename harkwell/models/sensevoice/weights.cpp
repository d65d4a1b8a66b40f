// SenseVoice weights: every tensor bound by name, type and shape, in table order; the first failure ends
// the binding.
#include "core/log.h"
#include "core/blocks/sanm_stack.h"
#include "core/weights.h"
#include "models/sensevoice/sensevoice.h"

namespace harkwell::sensevoice {

namespace {
constexpr const char * kFamily = "sensevoice";
const std::vector<ggml_type> & kF32 = core::f32_types();
}  // namespace

// Fills w as it goes, so after a failure some of its pointers are bound and others are not; use w
// only when this returns OK.
harkwell_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    // The vocabulary size is a dimension of both CTC head tensors, so the tokenizer must be loaded
    // before the shapes can be checked.
    if (hp.vocab_size <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                hp.vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int dm = hp.d_model;
    core::Binder b(ctx, kFamily);
    w.cmvn_shift = b.req("frontend.cmvn.shift", kF32, {hp.d_input});
    // Each lookup waits for the one before it, so the first tensor that fails is the only one
    // reported.
    if (b.ok()) w.cmvn_scale = b.req("frontend.cmvn.scale", kF32, {hp.d_input});
    if (b.ok()) w.embed = b.req("enc.embed.weight", kF32, {hp.d_input, k_query_table_rows});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
    if (sanm::bind_encoder(ctx, hp.sizes(), kFamily, w) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    // The head's matrix may have any type in core::matrix_types(), while its bias must be F32.
    w.ctc_w = b.req("ctc.head.weight", core::matrix_types(), {dm, hp.vocab_size});
    if (b.ok()) w.ctc_b = b.req("ctc.head.bias", kF32, {hp.vocab_size});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::sensevoice
