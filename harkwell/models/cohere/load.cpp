// Cohere load: keys, tokenizer and front end, tensor binding (the encoder through the core's FastConformer
// binder), batch norm folded and the encoder Q bias folded into the position biases at load, F16 point-wise
// weights promoted on CPU; sessions and K/V caches.
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/cohere/cohere.h"

namespace harkwell::cohere {

namespace {

constexpr const char * kFamily = "cohere";
const std::vector<ggml_type> & kF32 = core::f32_types();

// The order matters: the keys and tokenizer come first, then the vocabulary size that
// build_cohere_weights compares with the embedding, then the weights, and last the Q-bias fusion,
// which needs loaded tensor data.
harkwell_status load_into(CohereModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s = encdec::read_keys(m, loader, "cohere-asr", read_cohere_hparams); s != HARKWELL_OK) return s;
    CohereHParams & hp = m.hp;
    m.ctx_tokens = hp.max_seq_len;
    m.prompt_reserve = 10;
    m.output_reserve = 512;
    // Length of audio behind one encoder row. A hop of 160, subsampling by 8 and 16000 Hz give 160
    // * 8 * 1000 / 16000 = 80 ms.
    m.ms_per_audio_token = static_cast<double>(hp.hop_length) * hp.subsampling_factor * 1000.0 / hp.sample_rate;
    // One key and one value vector per layer, hence the 2: a width of 1024 with 8 layers makes
    // 16384 values. Starting from int64_t keeps the product out of 32-bit arithmetic.
    m.kv_values_per_token = int64_t{hp.hidden_size} * hp.decoder_n_layers * 2;
    hp.vocab_size = static_cast<int32_t>(m.tok.pieces.size());
    hp.bos_token_id = m.tok.bos_id;
    hp.eos_token_id = m.tok.eos_id;
    // A negative id means the tokenizer names no end token, which greedy decoding needs in order
    // to stop, so the load is refused.
    if (hp.eos_token_id < 0) {
        log_msg(HARKWELL_LOG_ERROR, "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Both index the embedding rows or are compared with its argmax.
    if (hp.eos_token_id >= hp.vocab_size || hp.decoder_start_token_id >= hp.vocab_size) {
        log_msg(HARKWELL_LOG_ERROR, "cohere: eos_token_id (%d) or decoder_start_token_id (%d) outside the vocabulary (%d)",
                hp.eos_token_id, hp.decoder_start_token_id, hp.vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (harkwell_status s = encdec::load_weights(m, loader.gguf, loader.path, params, kFamily, build_cohere_weights);
        s != HARKWELL_OK)
        return s;
    fuse_encoder_q_bias(m);
    return HARKWELL_OK;
}

}  // namespace

void apply_family_invariants(harkwell_model & m) { family_setup::set_invariants(m, {}); }

// Binds the tensors and checks their shapes against hp. hp.vocab_size must already hold the
// tokenizer's piece count, or the row check on the embedding fails.
harkwell_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (encdec::bind_encoder(ctx, hp, kFamily, w.pre_encode, w.blocks) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const auto & M = core::matrix_types();
    const int64_t D = hp.encoder_d_model, E = hp.hidden_size, I = hp.inner_size, P = hp.max_seq_len;
    core::Binder b(ctx, kFamily);
    // Shapes are in ggml order, input width first: D values in, E values out.
    w.enc_dec_proj_w = b.req("enc_dec_proj.weight", M, {D, E});
    w.enc_dec_proj_b = b.req("enc_dec_proj.bias", kF32, {E});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
    // The embedding is looked up without a fixed shape, so that its width and row count can be
    // compared separately and a mismatch reported with both numbers.
    ggml_tensor * embd = encdec::find_token_embedding(ctx, kFamily);
    if (embd == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (embd->ne[0] != E) {
        log_msg(HARKWELL_LOG_ERROR, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(embd->ne[0]), static_cast<long long>(E));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The head is the embedding: its rows must be the tokenizer's pieces.
    const int64_t V = embd->ne[1];
    if (V != hp.vocab_size) {
        log_msg(HARKWELL_LOG_ERROR, "cohere: dec.embed.token.weight has %lld rows, the tokenizer %d pieces",
                static_cast<long long>(V), hp.vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The entries are matched to the fields of PrenormNames by position, so their order must not
    // change. The first is the prefix, which takes the layer index.
    static constexpr encdec::PrenormNames kLayerNames{
        "dec.blocks.%d.",
        "norm_self", "self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out",
        "norm_cross", "cross_attn.q", "cross_attn.k", "cross_attn.v", "cross_attn.out",
        "norm_ff", "ff.dense_in", "ff.dense_out"};
    if (encdec::bind_decoder(b, kLayerNames, "dec.final_norm", hp.decoder_n_layers, E, I, V, P, w) != HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    // The head shares its matrix with the embedding but has a bias of its own, one value per
    // piece.
    w.head_b = b.req("head.bias", kF32, {V});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// Relative attention scores add u to the query in the content term and v in the position term. A
// constant query bias b can therefore move into both: (Wx + b) + u equals Wx + (b + u), and
// likewise for v. With b = 0.5, u = 0.1 and v = -0.2 the new values are 0.6 and 0.3. This saves an
// addition in the graph and leaves the scores the same up to rounding.
size_t fuse_encoder_q_bias(CohereModel & m) {
    const CohereHParams & hp = m.hp;
    if (m.w.blocks.empty()) return 0;
    const int64_t hd = hp.encoder_n_heads > 0 ? hp.encoder_d_model / hp.encoder_n_heads : 0;
    // Integer division drops a remainder, so multiplying back shows whether the heads split the
    // width evenly. Otherwise nothing is changed, and load_into, which ignores the count, still
    // succeeds with the bias kept separate.
    if (hd * hp.encoder_n_heads != hp.encoder_d_model) {
        log_msg(HARKWELL_LOG_ERROR, "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
                static_cast<long long>(hp.encoder_d_model));
        return 0;
    }
    const size_t D = static_cast<size_t>(hp.encoder_d_model);
    std::vector<float> q(D), u(D), v(D);
    size_t fused = 0;
    for (fastconformer::Block & b : m.w.blocks) {
        conformer::BlockView & view = b.view;
        // Fusion needs the three tensors together; a block lacking one of them keeps what it has.
        if (view.linear_q_b == nullptr || view.pos_bias_u == nullptr || view.pos_bias_v == nullptr) continue;
        // The weights may sit in device memory, so they are read and written through the backend.
        // The raw copy into floats requires F32 tensors of D values.
        ggml_backend_tensor_get(view.linear_q_b, q.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(view.pos_bias_u, u.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(view.pos_bias_v, v.data(), 0, D * sizeof(float));
        for (size_t i = 0; i < D; ++i) {
            u[i] += q[i];
            v[i] += q[i];
        }
        ggml_backend_tensor_set(view.pos_bias_u, u.data(), 0, D * sizeof(float));
        ggml_backend_tensor_set(view.pos_bias_v, v.data(), 0, D * sizeof(float));
        // Clearing the slot keeps the bias from being applied twice, and makes a second call skip
        // this block.
        view.linear_q_b = nullptr;
        ++fused;
    }
    if (fused > 0) log_msg(HARKWELL_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
    m.q_bias_fused = fused;
    return fused;
}

// The load and session entries take arch itself as a template argument, which works because
// cohere.h declares it before this definition.
const ArchOps arch = {
    .name = "cohere_asr",
    .load = family_setup::load_entry<CohereModel, load_into, arch>,
    .init_context = family_setup::encdec_session_entry<CohereSession, CohereModel, arch>,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, run_batch>,
};

}  // namespace harkwell::cohere
