// Granite Speech NAR tensors, load and session creation.
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/blocks/gated_layers.h"
#include "core/blocks/granite_load.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/granite_nar/granite_nar.h"

namespace harkwell::granite_nar {

namespace {

using namespace granite_conformer;

constexpr const char * kFamily = "granite_nar";

// Matched to the EncNames fields by position, so adding or moving a name shifts all that follow.
// The two nullptr entries hold the places of tensors this model does not name.
constexpr EncNames kBlockNames = {
    "norm_ff1.weight", "norm_ff1.bias", "ff1_up.weight", "ff1_up.bias", "ff1_down.weight", "ff1_down.bias",
    "norm_attn.weight", "norm_attn.bias", "attn_q.weight", "attn_kv.weight", "attn_out.weight", "attn_out.bias",
    "attn_rel_pos_emb.weight", "norm_conv.weight", "norm_conv.bias", "conv_pointwise1.weight",
    "conv_pointwise1.bias", "conv_depthwise.weight", "conv_bn.weight", "conv_bn.bias", "conv_bn.running_mean",
    "conv_bn.running_var", "conv_pointwise2.weight", "conv_pointwise2.bias", nullptr, nullptr, "norm_ff2.weight",
    "norm_ff2.bias", "ff2_up.weight", "ff2_up.bias", "ff2_down.weight", "ff2_down.bias", "norm_post.weight",
    "norm_post.bias"};

// These suffixes begin with a dot because the prefix passed with them, such as prj.blocks.0, ends
// without one.
constexpr transformer::EncoderBlockNames kProjectorBlock = {
    ".norm_attn", ".cross_attn_q", ".cross_attn_k", ".cross_attn_v", ".cross_attn_o", ".norm_ffn", ".ffn_fc1",
    ".ffn_fc2"};

// Describes the context budget in tokens and milliseconds. It uses the same reserve and queries
// per window as granite_nar_max_audio_ms, so the two must change together. An unusable geometry
// returns early and leaves the limits of m untouched.
void set_limits(GraniteNarModel & m) {
    const GraniteNarHParams & hp = m.hp;
    const int32_t bs = hp.prj_block_size, r = hp.prj_downsample_rate;
    if (bs < 1 || (r >= 1 && bs < r)) return;
    const int32_t q = r >= 1 ? bs / r : 3;
    if (hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.text_max_pos <= 0) return;
    m.has_ctx_limits = true;
    m.fixed_max_audio = false;
    m.ctx_tokens = hp.text_max_pos;
    m.prompt_reserve = 0;
    m.output_reserve = k_text_reserve;
    // Time covered by one audio embedding: with hop 160, bs = 15, q = 3 and 16000 Hz that is 160 *
    // 10 * 1000 / 16000 = 100 ms, a third of the 300 ms window.
    m.ms_per_audio_token = static_cast<double>(hp.hop_length) * (2.0 * bs / static_cast<double>(q)) * 1000.0 /
                           static_cast<double>(hp.sample_rate);
    // The 2 counts keys and values: 40 layers with 4 key/value heads of 128 give 40960 numbers per
    // token.
    m.kv_values_per_token = 2 * static_cast<int64_t>(hp.text_n_layers) * hp.text_n_kv_heads * hp.text_head_dim;
}

// Loads in a fixed order: keys and tokenizer, consistency checks, limits and mel front end, then
// the tensors and the two steps that rework them. The cheap checks come first, so a mismatched
// file is refused before its weights are read.
harkwell_status load_into(GraniteNarModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s = family_setup::read_model_keys(m, loader, k_default_variant, read_granite_nar_hparams);
        s != HARKWELL_OK)
        return s;
    GraniteNarHParams & hp = m.hp;
    // The tokenizer's ids replace those read from the hyper-parameter keys, so the checks below
    // and later code see one source.
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    if (hp.eos_id < 0) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar: tokenizer has no eos_token_id");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    const int32_t n_pieces = static_cast<int32_t>(m.tok.pieces.size());
    // Each logit column must have a token piece, and the embedding table is bound with
    // text_vocab_size rows.
    if (n_pieces != hp.text_vocab_size) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", n_pieces,
                hp.text_vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Every id the first guess or the slots can hold becomes an embedding row.
    const int32_t top_id = hp.bpe_output_dim <= 0 ? -1 : hp.bpe_blank_id == 0 ? hp.bpe_output_dim - 2 : hp.bpe_output_dim - 1;
    if (top_id >= hp.text_vocab_size || hp.eos_id >= hp.text_vocab_size) {
        log_msg(HARKWELL_LOG_ERROR,
                "granite_nar: BPE head ids up to %d and slot id %d must be rows of the %d-token vocabulary", top_id,
                hp.eos_id, hp.text_vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    m.caps.max_audio_ms = granite_nar_max_audio_ms(hp);
    set_limits(m);
    // The NAR front end has no pre-emphasis and spans the whole band.
    const float nyquist = static_cast<float>(hp.sample_rate) * 0.5f;
    if (harkwell_status s = granite_load::install_mel(hp, 0.0f, 0.0f, nyquist, loader, kFamily, m.mel); s != HARKWELL_OK)
        return s;

    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_granite_nar_weights(m.weights.ctx, hp, m.w); });
        s != HARKWELL_OK)
        return s;
    // Channel count inside the convolution module, where the batch norm sits, after the expansion
    // of the hidden width.
    const int64_t E = static_cast<int64_t>(hp.enc_hidden) * hp.enc_conv_expansion;
    // Must follow the weight load, because it works from the batch norm tensors bound there. What
    // it allocates is kept in bn_ctx and bn_buf, which the destructor frees.
    if (harkwell_status s = fuse_batch_norm(m.w.enc_blocks, E, m.weights.plan.backends.back(), kFamily, m.bn_ctx, m.bn_buf);
        s != HARKWELL_OK)
        return s;
    // Fills dec_views, the list the text graph walks, so it has to succeed before any forward
    // graph is built.
    return causal_lm::pack_gated_layers(m.w.dec_blocks, m.backend, hp.text_hidden, hp.text_intermediate, m.packed, m.dec_views, kFamily,
                                        "text");
}

harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out) {
    // Comparing ops with the address of arch makes sure the model belongs to this family before a
    // session of this family's type is attached to it.
    if (model == nullptr || model->ops != &arch || params == nullptr || out == nullptr)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * s = &family_setup::new_session<GraniteNarSession>(model, params, out);
    // The defaults are set before the environment overrides; in the other order they would erase
    // them.
    s->flash_enc = false;
    s->flash_dec = false;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    return HARKWELL_OK;
}

}  // namespace

// The buffer goes before the context, which holds the descriptions of the tensors placed in that
// buffer.
GraniteNarModel::~GraniteNarModel() {
    safe_buffer_free(bn_buf);
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    packed.free();
}

void apply_family_invariants(harkwell_model & m) { family_setup::set_invariants(m, {}); }

// Looks up each tensor by name with its expected type and shape, in ggml order with the input
// width first. Failures collect in the binder and are reported once at the end. hp must have
// passed its checks, since the divisor below is used as it stands.
harkwell_status build_granite_nar_weights(ggml_context * ctx, const GraniteNarHParams & hp, GraniteNarWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::Binder b(ctx, kFamily);
    const auto & mat = core::matrix_types();
    const std::vector<ggml_type> & vec = core::f32_types();
    // The two learned projector tables may be stored in half precision; the projector graph casts
    // them to F32 before adding them.
    const std::vector<ggml_type> table = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
    const int64_t H = hp.enc_hidden, C = hp.enc_output_dim;
    granite_conformer::bind_ends(b, hp.enc_input_dim, H, C, w);
    // Without the head its weight is not bound, and build_encoder_graph tests ctc_bpe_w for null
    // to leave out the BPE logits.
    if (hp.bpe_output_dim > 0) {
        w.ctc_bpe_w = b.req("enc.ctc_bpe.weight", mat, {H, hp.bpe_output_dim});
        w.ctc_bpe_b = b.req("enc.ctc_bpe.bias", vec, {hp.bpe_output_dim});
    }
    bind_blocks(b, kBlockNames, enc_sizes_of(hp), hp.enc_n_layers, w.enc_blocks);
    const int64_t P = hp.prj_hidden, G = hp.prj_encoder_dim, Nl = hp.prj_num_encoder_layers;
    const int64_t Q = hp.prj_block_size / hp.prj_downsample_rate, R = static_cast<int64_t>(hp.prj_mlp_ratio) * P;
    w.layer_projector_w = b.req("prj.layer_projector.weight", mat, {G * Nl, P});
    w.layer_projector_b = b.req("prj.layer_projector.bias", vec, {P});
    w.out_norm_w = b.req("prj.out_norm.weight", vec, {P});
    w.out_norm_b = b.req("prj.out_norm.bias", vec, {P});
    w.out_linear_w = b.req("prj.out_linear.weight", mat, {P, hp.prj_llm_dim});
    w.out_linear_b = b.req("prj.out_linear.bias", vec, {hp.prj_llm_dim});
    w.query = b.req("prj.query", table, {P, Q, 1});
    w.window_positions = b.req("prj.window_positions", table, {P, hp.prj_block_size, 1});
    // One layer norm per encoder capture, in the order of layer_indices. The loop stops at the
    // first failed lookup, which avoids a run of follow-on errors.
    for (int i = 0; i < Nl && b.ok(); ++i) {
        w.layer_norm_w.push_back(b.req("prj.layer_norms." + std::to_string(i) + ".weight", vec, {G}));
        w.layer_norm_b.push_back(b.req("prj.layer_norms." + std::to_string(i) + ".bias", vec, {G}));
    }
    w.proj_blocks.clear();
    for (int l = 0; l < hp.prj_n_layers && b.ok(); ++l)
        transformer::bind_encoder_block(b, "prj.blocks." + std::to_string(l), P, R, mat, kProjectorBlock,
                                        w.proj_blocks.emplace_back());
    const int64_t Ht = hp.text_hidden, hd = hp.text_head_dim, I = hp.text_intermediate;
    w.token_embd = b.req("dec.token_embd.weight", mat, {Ht, hp.text_vocab_size});
    // Attention widths are heads times head_dim, which need not equal Ht: here the query and the
    // key/value sides are sized separately because they can have different head counts.
    const causal_lm::GatedLayerDims dims{Ht, int64_t{hp.text_n_heads} * hd, int64_t{hp.text_n_kv_heads} * hd, hd, I};
    if (b.ok()) causal_lm::bind_gated_layers(b, {.qk_norm = false}, dims, hp.text_n_layers, w.dec_blocks);
    w.output_norm = b.req("dec.output_norm.weight", vec, {Ht});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// The entry points of this family. Its address also serves as the identity that init_context
// compares with a model's ops.
const ArchOps arch = {
    .name = "granite_speech_nar",
    .load = family_setup::load_entry<GraniteNarModel, load_into, arch>,
    .init_context = init_context,
    .run = run,
};

}  // namespace harkwell::granite_nar
