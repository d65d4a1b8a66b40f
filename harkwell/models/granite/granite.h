#pragma once
// Granite Speech: stacked log-mel frames -> conformer encoder with block-local Shaw attention and a
// mid-stack CTC self-conditioning -> a Q-Former that turns windows of encoder frames into a few audio
// tokens -> a causal LM with four scalar multipliers that reads a chat prompt around the audio tokens and
// writes the answer greedily. The answer can carry word time tags or speaker markers, turned into words,
// segments and speaker turns at the end.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/audio_llm/audio_llm_model.h"
#include "core/blocks/granite_encoder.h"
#include "core/frontends/mel_frontend.h"

struct gguf_context;

namespace harkwell::granite {

inline constexpr const char * k_default_variant = "granite-speech";
inline constexpr int k_max_new_tokens = 256;
inline constexpr int k_prompt_reserve = 64;
inline constexpr int k_stored_queries = 3;  // "proj.query" holds three queries, tiled per window

extern const ArchOps arch;

struct ChatTokens {
    int32_t audio = -1;
    int32_t end_of_text = -1;
    int32_t pad = -1;
    int32_t start_of_role = -1;
    int32_t end_of_role = -1;
};

struct GraniteHParams : core::FrontendHParams {
    std::string variant;
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_ff_mult = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
    std::vector<int32_t> cat_hidden_layers;
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_intermediate = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden = 0;
    int32_t prj_cross_attn_frequency = 0;
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 0.0f;
    int32_t prj_max_pos_emb = 0;
    std::string prj_position_embedding_type;
    audio_llm::DecoderHParams dec;
    float dec_embedding_multiplier = 0.0f;
    float dec_logits_scaling = 0.0f;
    float dec_attention_multiplier = 0.0f;
    float dec_residual_multiplier = 0.0f;
    int32_t audio_token_id = 0;
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t pad_id = -1;
    int32_t n_vocab = 0;
};

// The 34 slots of one encoder block (core/blocks/granite_encoder.h); the fused batch-norm slots are filled after load.
using GraniteEncBlock = granite_conformer::EncBlock;

struct GraniteProjBlock {
    ggml_tensor * sa_q_w = nullptr, * sa_q_b = nullptr;  // [P, P] / [P]
    ggml_tensor * sa_k_w = nullptr, * sa_k_b = nullptr;
    ggml_tensor * sa_v_w = nullptr, * sa_v_b = nullptr;
    ggml_tensor * sa_out_w = nullptr, * sa_out_b = nullptr;
    ggml_tensor * norm_sa_w = nullptr, * norm_sa_b = nullptr;
    ggml_tensor * ca_q_w = nullptr, * ca_q_b = nullptr;  // [P, P] / [P]
    ggml_tensor * ca_k_w = nullptr, * ca_k_b = nullptr;  // [S, P] / [P]
    ggml_tensor * ca_v_w = nullptr, * ca_v_b = nullptr;
    ggml_tensor * ca_out_w = nullptr, * ca_out_b = nullptr;
    ggml_tensor * norm_ca_w = nullptr, * norm_ca_b = nullptr;
    ggml_tensor * up_w = nullptr, * up_b = nullptr;      // [P, I] / [I]
    ggml_tensor * down_w = nullptr, * down_b = nullptr;  // [I, P] / [P]
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
};

struct GraniteWeights : granite_conformer::EncoderEnds {
    std::vector<GraniteEncBlock> enc_blocks;
    ggml_tensor * query = nullptr;                                   // [P, 3, 1]
    ggml_tensor * proj_out_w = nullptr, * proj_out_b = nullptr;      // [P, D] / [D]
    ggml_tensor * qformer_norm_w = nullptr, * qformer_norm_b = nullptr;
    std::vector<GraniteProjBlock> proj_blocks;
    ggml_tensor * token_embd = nullptr;                              // [D, V]
    std::vector<causal_lm::GatedBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;                             // [D]
    ggml_tensor * output = nullptr;                                  // [D, V], null when tied
};

// dec_views: over w.dec_blocks.
class GraniteModel : public audio_llm::Model {
public:
    ~GraniteModel() override;
    // The decoder with its multipliers.
    audio_llm::DecoderView decoder_view() const;

    GraniteHParams hp;
    GraniteWeights w;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buf = nullptr;
    std::unique_ptr<MelFrontend> mel;
    std::string chat_template;
    ChatTokens chat;
};

// The encoder's fused attention starts off; the environment can turn it on.
class GraniteSession : public audio_llm::Session {
public:
    std::vector<float> mel_buf;
    std::vector<float> audio_embeds;
    int32_t n_audio_tokens = 0;
};

// ---- model (load.cpp, hparams.cpp, weights.cpp) ----
harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out);
void apply_family_invariants(harkwell_model & model);
harkwell_status read_granite_hparams(const gguf_context * gguf, GraniteHParams & hp);
harkwell_status build_granite_weights(ggml_context * ctx, const GraniteHParams & hp, GraniteWeights & w);
harkwell_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & chat);
// Audio tokens per projector window, 0 when the geometry gives none.
int32_t queries_per_window(const GraniteHParams & hp);
int64_t granite_max_audio_ms(const GraniteHParams & hp);
harkwell_status reset_ctx_g(GraniteSession * session, int mib);

// ---- encoder (encoder.cpp) ----
struct GraniteEncoderIO : granite_conformer::EncInputs {
    ggml_tensor * out = nullptr;              // "enc.out" [(1 + captures) * H, T]
    ggml_cgraph * graph = nullptr;
    ggml_tensor * dbg_input = nullptr;
    ggml_tensor * dbg_block0 = nullptr;
    ggml_tensor * dbg_mid = nullptr;
    ggml_tensor * dbg_last = nullptr;
    ggml_tensor * dbg_out = nullptr;
};

harkwell_status compute_mel_encoder_input(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                                          std::vector<float> & out, int & n_frames);
std::vector<int32_t> precompute_attention_dists(int context_size, int max_pos_emb);
// Keys beyond the real frames of the last block get a large finite negative.
std::vector<float> precompute_last_block_mask(int context_size, int n_real);
harkwell_status fuse_batch_norm(GraniteModel & model);
GraniteEncoderIO build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int T,
                                     bool flash);
// Uploads the stacked frames, the distance table, the block mask and the zero padding.
void fill_encoder_inputs(const GraniteEncoderIO & io, const GraniteHParams & hp, const std::vector<float> & frames);

// ---- projector (projector.cpp) ----
struct GraniteProjectorIO {
    ggml_tensor * enc_in = nullptr;   // "proj.enc_in" [S, T]
    ggml_tensor * enc_pad = nullptr;  // "proj.enc_pad" [S, n_pad] or none
    ggml_tensor * out = nullptr;      // "proj.out" [D, n_audio]
    ggml_tensor * qformer_out = nullptr;
    ggml_tensor * out_dump = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_audio = 0;
    int32_t n_pad = 0;
};

GraniteProjectorIO build_projector_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int T);
ggml_tensor * qformer_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int heads,
                           int head_width);

// ---- prompt and result (prompt.cpp, result.cpp) ----
harkwell_status build_granite_affixes(const GraniteModel * model, const harkwell_run_params * params,
                                      std::vector<int> & prefix, std::vector<int> & suffix);
bool diarize_requested(const harkwell_model * model, const harkwell_run_params * params);
harkwell_status run_validate(harkwell_session * session, const harkwell_run_params * params);
// Lower-cased target code or name -> the language name of the prompt; null when not offered.
const char * translation_target_name(const std::string & target);

std::string parse_granite_word_timestamps(const std::string & text, int64_t duration_ms, std::vector<WordEntry> & words,
                                          std::vector<SegmentEntry> & segments);
bool split_speaker_turns(const std::string & text, std::vector<SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers, std::string & full_text);
void finalize_granite_result(const GraniteModel * model, const harkwell_run_params * params, const std::string & text,
                             int64_t duration_ms, harkwell_session & target);
void finalize_granite_result(const GraniteModel * model, const harkwell_run_params * params, const std::string & text,
                             int64_t duration_ms, harkwell_session::ResultSet & target);

// ---- decoder graphs (decoder.cpp) ----
// The prefill's audio input is "dec.audio_features", its spliced prompt "dec.audio_injected"; the block outputs
// are kept for the dump once each (last_block is null where it is the middle one).
audio_llm::PrefillGraph build_prefill_graph(ggml_context * ctx, const GraniteModel & m, const causal_lm::KvCache & kv,
                                            const audio_llm::PrefillSpec & spec);
audio_llm::StepGraph build_step_graph(ggml_context * ctx, const GraniteModel & m, const causal_lm::KvCache & kv,
                                      int n_kv, bool flash);
audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const GraniteModel & m,
                                                           const causal_lm::KvCache & kv, int T, int n_audio_max,
                                                           int B, bool flash);
audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const GraniteModel & m,
                                                     const causal_lm::KvCache & kv, int n_kv, int B, bool flash);

// ---- runs (run.cpp, run_batch.cpp) ----
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n,
                          const harkwell_run_params * params);
// Cache positions for a prompt: T_prompt + 256 rounded up to a multiple of 256.
int32_t kv_positions(int32_t T_prompt);
// Lane positions of the batched cache: 1024, 2048, ... at least need, then at most cap.
int32_t batched_lane_positions(int32_t need, int32_t cap);
// Encoder then projector over s.mel_buf (T frames) into s.audio_embeds (and the encoder output into enc_out
// when given). `tag` names the caller in messages.
harkwell_status encode_and_project(GraniteSession & s, const GraniteModel & m, int T, const char * tag,
                                   int64_t & enc_us, std::vector<float> * enc_out = nullptr);

}  // namespace harkwell::granite
