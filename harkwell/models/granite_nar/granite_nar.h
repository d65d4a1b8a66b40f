#pragma once
// Granite Speech NAR: the Granite conformer encoder with a character CTC head (its blank probability weighs
// the frames) and a BPE CTC head (its pooled logits give a first guess of the transcript), a windowed
// cross-attention projector, and a text model run once, bidirectionally, over the audio embeddings and the
// guess spread out with slot tokens; the arg-max at each position, collapsed, is the transcript.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/blocks/causal_lm.h"
#include "core/frontends/frontend_keys.h"
#include "core/blocks/granite_encoder.h"
#include "core/frontends/mel_frontend.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/tokenizer.h"
#include "core/blocks/transformer.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell::granite_nar {

inline constexpr const char * k_default_variant = "granite-speech-nar";
inline constexpr int k_text_reserve = 256;

extern const ArchOps arch;

struct GraniteNarHParams : core::FrontendHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;
    int32_t bpe_output_dim = 0;
    int32_t bpe_pool_window = 0;
    int32_t bpe_blank_id = 0;
    int32_t self_cond_layer = 0;
    int32_t enc_ff_mult = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
    std::vector<int32_t> layer_indices;  // as read; block_index() converts
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_mlp_ratio = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0;
    int32_t prj_block_size = 0;
    int32_t prj_downsample_rate = 0;
    int32_t prj_llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool prj_attn_bias = true;
    bool prj_mlp_bias = true;
    bool scale_projected_embeddings = true;
    int32_t text_n_layers = 0;
    int32_t text_hidden = 0;
    int32_t text_intermediate = 0;
    int32_t text_n_heads = 0;
    int32_t text_n_kv_heads = 0;
    int32_t text_head_dim = 0;
    std::string text_hidden_act;
    float text_rms_norm_eps = 0.0f;
    float text_rope_theta = 0.0f;
    int32_t text_max_pos = 0;
    bool text_tie_word_embeddings = true;
    int32_t text_vocab_size = 0;
    float text_embedding_multiplier = 0.0f;
    float text_logits_scaling = 0.0f;
    float text_attention_multiplier = 0.0f;
    float text_residual_multiplier = 0.0f;
    int32_t bos_id = 0;
    int32_t eos_id = 0;
    int32_t pad_id = 0;
    std::vector<std::string> ctc_chars;
};

// An entry of layer_indices as a block index: k > 0 -> k - 1, 0 -> 0, k < 0 -> n_layers + k.
int32_t block_index(int32_t entry, int32_t n_layers);

using GraniteNarEncBlock = granite_conformer::EncBlock;

// A projector block: pre-norm cross-attention of the queries over the window, then a SiLU feed-forward; P wide,
// its feed-forward mlp_ratio * P.
using GraniteNarProjBlock = transformer::EncoderBlockView;

struct GraniteNarWeights : granite_conformer::EncoderEnds {
    ggml_tensor * ctc_bpe_w = nullptr, * ctc_bpe_b = nullptr;  // none without a BPE head
    std::vector<GraniteNarEncBlock> enc_blocks;
    ggml_tensor * layer_projector_w = nullptr, * layer_projector_b = nullptr;  // [G Nl, P] / [P]
    ggml_tensor * out_norm_w = nullptr, * out_norm_b = nullptr;                // [P]
    ggml_tensor * out_linear_w = nullptr, * out_linear_b = nullptr;            // [P, llm_dim] / [llm_dim]
    ggml_tensor * query = nullptr;                                             // [P, Q, 1]
    ggml_tensor * window_positions = nullptr;                                  // [P, block_size, 1]
    std::vector<ggml_tensor *> layer_norm_w, layer_norm_b;                     // [G] each
    std::vector<GraniteNarProjBlock> proj_blocks;
    ggml_tensor * token_embd = nullptr;  // [Ht, V], also the output head
    std::vector<causal_lm::GatedBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;
};

class GraniteNarModel : public harkwell_model {
public:
    ~GraniteNarModel() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    GraniteNarHParams hp;
    GraniteNarWeights w;
    core::ModelWeights weights;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buf = nullptr;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<MelFrontend> mel;
    std::vector<causal_lm::BlockView> dec_views;
};

class GraniteNarSession : public harkwell_session {
public:
    std::vector<float> mel_buf;
    std::vector<float> cat_layers;
    std::vector<float> ctc_logits;
    std::vector<float> bpe_logits;
    std::vector<float> audio_embeds;
    int32_t T = 0;
    int32_t n_audio = 0;
    bool flash_enc = false;
    bool flash_dec = false;
};

struct GraniteNarEncoderIO : granite_conformer::EncInputs {
    ggml_tensor * cat_out = nullptr;          // "enc.cat_out" [G Nl, T]
    ggml_tensor * ctc_logits = nullptr;       // "enc.ctc_logits" [output_dim, T]
    ggml_tensor * ctc_bpe_logits = nullptr;   // "enc.ctc_bpe_logits" [bpe_output_dim, T] or none
    ggml_tensor * mid_blank_probs = nullptr;  // "enc.mid_blank_probs" [T]
    // Kept for the dumps (marked only while dumping), each named as it is dumped: "enc.input_linear.out",
    // block 0's four "enc.block.0.post_*" states and "enc.block.%d.out" of blocks 0, n/2 - 1 (before the
    // self-conditioning), n/2 and n - 1.
    std::vector<ggml_tensor *> dumps;
    ggml_cgraph * graph = nullptr;
};

struct GraniteNarProjectorIO {
    ggml_tensor * enc_in = nullptr;      // "proj.enc_in" [G Nl, T]
    ggml_tensor * t_pad_zero = nullptr;  // "proj.t_pad_zero" [P, added] or none
    ggml_tensor * out = nullptr;         // "proj.out" [llm_dim, Q Nw]
    ggml_tensor * qformer_out = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_audio = 0;
    int32_t n_added = 0;
};

struct GraniteNarForwardIO {
    ggml_tensor * audio_in = nullptr;   // "dec.audio_in" [Ht, n_audio]
    ggml_tensor * text_ids = nullptr;   // "dec.text_ids" I32 [n_text]
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [n_audio + n_text]
    ggml_tensor * logits = nullptr;     // "dec.text_logits" [V, n_text]
    ggml_tensor * flat_embeds = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_audio = 0, n_text = 0, n_total = 0;
};

harkwell_status read_granite_nar_hparams(const gguf_context * gguf, GraniteNarHParams & hp);
harkwell_status build_granite_nar_weights(ggml_context * ctx, const GraniteNarHParams & hp, GraniteNarWeights & w);
void apply_family_invariants(harkwell_model & model);
int64_t granite_nar_max_audio_ms(const GraniteNarHParams & hp);

GraniteNarEncoderIO build_encoder_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp,
                                        int T, bool flash);
GraniteNarProjectorIO build_projector_graph(ggml_context * ctx, const GraniteNarWeights & w,
                                            const GraniteNarHParams & hp, int T);
GraniteNarForwardIO build_forward_graph(ggml_context * ctx, const GraniteNarModel & m, int n_audio, int n_text);

void compute_bpe_ctc_initial_hypothesis(const std::vector<float> & importance, const float * logits, int V, int T, int W,
                                        int blank_id, std::vector<int32_t> & out);
void add_insertion_slots(const std::vector<int32_t> & hypothesis, int32_t slot_id, std::vector<int32_t> & out);
void argmax_collapse_drop_eos(const float * logits, int V, int n_rows, int32_t eos_id, std::vector<int32_t> & out);

harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);

}  // namespace harkwell::granite_nar
