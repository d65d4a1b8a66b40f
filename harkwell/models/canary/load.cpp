// Canary load: keys, tokenizer and front end, tensor binding (the encoder through the core's FastConformer
// binder), batch norm folded at load, F16 point-wise weights promoted on CPU; sessions and K/V caches.
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/canary/canary.h"

namespace harkwell::canary {

namespace {

// Loads a CanaryModel from a GGUF file and publishes the family's table of operations. load_into
// reads the keys first, derives the token limits and the end token from them, and then passes
// build_canary_weights to the shared weight loader, which needs the finished hparams for the
// tensor shapes. The table at the end joins this load path with the session and run entries.
constexpr const char * kFamily = "canary";
const std::vector<ggml_type> & kF32 = core::f32_types();

harkwell_status load_into(CanaryModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s = encdec::read_keys(m, loader, "canary", read_canary_hparams); s != HARKWELL_OK) return s;
    CanaryHParams & hp = m.hp;
    m.ctx_tokens = hp.max_position;
    m.output_reserve = k_max_tokens;
    // One key and one value row per layer: width 1024 with 8 layers gives 1024 * 8 * 2 = 16384
    // values per token. The first factor is widened so that the product is computed in 64 bits.
    m.kv_values_per_token = int64_t{hp.decoder_d_model} * hp.decoder_n_layers * 2;
    const int n_pieces = static_cast<int>(m.tok.pieces.size());
    // An empty piece list skips the comparison. Otherwise the counts must match, since the
    // decoder's output ids are looked up as pieces.
    if (n_pieces > 0 && n_pieces != hp.vocab_size) {
        log_msg(HARKWELL_LOG_ERROR, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_pieces,
                hp.vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    hp.bos_token_id = m.tok.bos_id;
    hp.eos_token_id = m.tok.eos_id >= 0 ? m.tok.eos_id : hp.endoftext_id;
    // endoftext_id was range-checked with the hparams, but an id from the tokenizer was not, so
    // this test also catches one beyond the vocabulary.
    if (hp.eos_token_id < 0 || hp.eos_token_id >= hp.vocab_size) {
        log_msg(HARKWELL_LOG_ERROR,
                "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    return encdec::load_weights(m, loader.gguf, loader.path, params, kFamily, build_canary_weights);
}

}  // namespace

void apply_family_invariants(harkwell_model & m) {
    family_setup::set_invariants(m, {.translate = true, .features = (1u << 3) | (1u << HARKWELL_FEATURE_PNC)});
}

harkwell_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (encdec::bind_encoder(ctx, hp, kFamily, w.pre_encode, w.blocks) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const auto & M = core::matrix_types();
    const int64_t D = hp.encoder_d_model, E = hp.decoder_d_model, I = hp.decoder_d_ff, P = hp.max_position,
                  V = hp.vocab_size;
    // The req results are not tested one by one; b.ok() at the end decides whether the binding
    // succeeded.
    core::Binder b(ctx, kFamily);
    // Without the projection both pointers stay null; build_encoder_graph tests the same flag
    // before using them.
    if (hp.encoder_decoder_proj) {
        w.enc_proj_w = b.req("enc.proj.weight", M, {D, E});
        w.enc_proj_b = b.req("enc.proj.bias", kF32, {E});
    }
    ggml_tensor * embd = encdec::find_token_embedding(ctx, kFamily);
    if (embd == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    // The embedding is looked up outside the binder's shape check, so its shape is compared here:
    // E values per row, V rows.
    if (embd->ne[0] != E || embd->ne[1] != V || embd->ne[2] != 1 || embd->ne[3] != 1) {
        log_msg(HARKWELL_LOG_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                static_cast<long long>(embd->ne[0]), static_cast<long long>(embd->ne[1]), static_cast<long long>(E),
                static_cast<long long>(V));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The strings fill the fields by position, so their order matters. The prefix takes the layer
    // number, as in "dec.layer.3.".
    static constexpr encdec::PrenormNames kLayerNames{
        "dec.layer.%d.",
        "norm1", "self_attn.q", "self_attn.k", "self_attn.v", "self_attn.o",
        "norm2", "cross_attn.q", "cross_attn.k", "cross_attn.v", "cross_attn.o",
        "norm3", "ffn.up", "ffn.down"};
    if (encdec::bind_decoder(b, kLayerNames, "dec.norm", hp.decoder_n_layers, E, I, V, P, w) != HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    w.head_w = b.req("dec.head.weight", M, {E, V});
    w.head_b = b.req("dec.head.bias", kF32, {V});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// The entry templates take arch itself as an argument, which works because the header declares it
// extern.
const ArchOps arch = {
    .name = "canary",
    .load = family_setup::load_entry<CanaryModel, load_into, arch>,
    .init_context = family_setup::encdec_session_entry<CanarySession, CanaryModel, arch>,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, run_batch>,
};

}  // namespace harkwell::canary
