#pragma once
// Voxtral Realtime: a causal encoder (causal convolution stem, RoPE blocks with sliding-window attention) ->
// a frame-stacking projector giving one audio token per stack -> a causal LM that reads one audio token per
// position, added to the text token's embedding, with every layer's FFN norm scaled by a function of the delay
// (the "ada" scales). The prompt is bos plus 32 + delay pad tokens, so the text comes a fixed delay behind the
// audio.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/audio_llm/audio_llm_model.h"
#include "core/blocks/causal_lm.h"
#include "core/frontends/frontend_keys.h"
#include "core/frontends/mel_frontend.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/tokenizer.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell::voxtral_realtime {

inline constexpr const char * k_default_variant = "voxtral-mini-4b-realtime-2602";
inline constexpr int k_left_pad_tokens = 32;  // silent audio tokens before the audio, pads before the delay
inline constexpr int k_right_pad_tokens = 11;  // silent audio tokens after the delay
inline constexpr int k_init_kv_ctx = 2048;
inline constexpr int k_guess_fallback = 32;  // guess of a verify row without a history match
inline constexpr int k_max_spec = 8;

extern const ArchOps arch;

// The front end's sizes, window, band and normalisation are the core record's (read in this family's order).
struct HParams : core::FrontendHParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0;
    int32_t enc_ffn_dim = 0, enc_num_mel_bins = 0, enc_max_position = 0, enc_sliding_window = 0;
    float enc_rope_theta = 0.0f, enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;
    int32_t downsample = 0, proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t audio_length_per_tok = 0;
    audio_llm::DecoderHParams dec;
    int32_t dec_sliding_window = 0;
    int32_t default_num_delay_tokens = 0;
    float time_embed_theta = 0.0f;
    int32_t time_embed_dim = 0, time_ada_hidden = 0;
    int32_t streaming_pad_token_id = 32;
    float global_log_mel_max = 1.5f;
    int32_t bos_id = -1, eos_id = -1, tokenizer_vocab_size = 0;
};

struct EncBlock {
    ggml_tensor *norm_attn = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr,
                *v_b = nullptr, *out_w = nullptr, *out_b = nullptr, *norm_ffn = nullptr, *gate = nullptr,
                *up = nullptr, *down_w = nullptr, *down_b = nullptr;
    ggml_tensor * gate_up = nullptr;  // packed at load
};

// A decoder layer: the gated layer and the projections of its time conditioning.
struct DecBlock {
    causal_lm::GatedBlock layer;
    ggml_tensor *ada_linear_1 = nullptr, *ada_linear_2 = nullptr;
};

struct Weights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<EncBlock> enc_blocks;
    ggml_tensor *proj_linear_1 = nullptr, *proj_linear_2 = nullptr;
    ggml_tensor * tok_embd = nullptr;  // also the output head
    std::vector<DecBlock> dec_blocks;
    ggml_tensor * dec_output_norm = nullptr;
    ggml_tensor * time_inv_freq = nullptr;
};

class Model : public harkwell_model {
public:
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    HParams hp;
    Weights w;
    core::ModelWeights weights;
    causal_lm::PackedGateUpHandles dec_gate_up_handles;  // one pack per stack: each owns its context and buffer
    std::vector<causal_lm::BlockView> dec_views;          // one per decoder layer, packed
    causal_lm::PackedGateUpHandles enc_gate_up_handles;
    std::unique_ptr<MelFrontend> mel;
    int32_t bos_id = -1, pad_id = -1, eos_id = -1;
    int32_t n_left_pad_tokens = k_left_pad_tokens;
    std::vector<float> time_inv_freq;  // host copy of "dec.time_embed.inv_freq"
    std::vector<std::vector<float>> dec_norm_ffn;  // host copies of each layer's FFN norm

    causal_lm::BlockParams dec_params() const;
    causal_lm::BlockParams enc_params() const;
};

class Session : public audio_llm::Session {
public:
    ~Session() override;

    std::vector<float> mel_buf;       // bin-major
    std::vector<float> audio_embeds;  // dec_hidden floats per audio token
    ggml_context * ada_ctx = nullptr;
    ggml_backend_buffer * ada_buffer = nullptr;
    ggml_tensor * ada_scale_all = nullptr;  // [dec_hidden, dec_n_layers]
    int32_t ada_delay = -1;

    // Stream state (stream.cpp).
    bool stream_open = false;  // between stream_begin and stream_finalize / stream_reset
    std::vector<float> stream_pcm;
    int64_t pcm_dropped = 0;
    int32_t stream_delay = -1;
    int32_t process_interval_ms = 1000;
    int64_t pcm_at_last_process = 0;
    int32_t mel_frames_done = 0;
    std::vector<float> conv0_cache, conv1_cache;
    causal_lm::KvCache enc_kv;
    int32_t ring_fill = 0, ring_base = 0, enc_frames_done = 0;
    std::vector<float> stream_audio_embeds;
    int32_t embeds_base = 0, audio_tokens_done = 0;
    bool stream_prefilled = false, stream_eos_seen = false;
    int32_t stream_dec_pos = 0, stream_last_token = 0;
    std::vector<int32_t> stream_generated;
    // While dumping: the logits of the prefill's last position and of the step at position L + 7.
    std::vector<float> stream_dump_logits, stream_dump_logits_gen8;
    int32_t final_audio_tokens = -1;
    int64_t t_mel_us = 0, t_conv_us = 0, t_enc_us = 0, t_enc_compute_us = 0, t_dec_us = 0;
};

// The stream extension "VRST" (stream slot).
struct StreamExt {
    harkwell_ext_header header;
    int32_t num_delay_tokens;     // -1: the model's default; else 1 .. 15 or 30
    int32_t process_interval_ms;  // -1: 1000
};
inline constexpr int k_enc_ring_slots = 1536;
inline constexpr int k_enc_chunk_max = 512;

// ---- graph records ----
struct EncoderBuild {
    ggml_tensor *mel = nullptr, *positions = nullptr, *mask = nullptr, *output = nullptr;
    ggml_tensor *embedder_out = nullptr, *enc_out = nullptr, *proj_out = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
    int t_enc = 0, n_audio_tokens = 0;
};

struct EncoderBuildBatched {
    ggml_tensor *mel = nullptr, *positions = nullptr, *mask = nullptr, *output = nullptr;
    ggml_cgraph * graph = nullptr;
    int t_enc = 0, n_audio_tokens = 0, n_batch = 0;
};

struct EmbedderChunkBuild {
    ggml_tensor *mel = nullptr, *conv0_cache = nullptr, *conv1_cache = nullptr;
    ggml_tensor *output = nullptr, *conv1_cache_next = nullptr;
    ggml_cgraph * graph = nullptr;
    int n_out = 0;
};

struct EncoderChunkBuild {
    ggml_tensor *embed = nullptr, *positions = nullptr, *mask = nullptr, *kv_idx = nullptr;
    ggml_tensor *proj_out = nullptr, *enc_out = nullptr;
    ggml_cgraph * graph = nullptr;
    int n_new = 0, read_len = 0, n_audio_tokens = 0;
};

struct PrefillBuild {
    ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *mask = nullptr, *logits = nullptr;
    ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block_first = nullptr, *block_mid = nullptr,
                *block_last = nullptr, *out_before_head = nullptr, *logits_all = nullptr;
    ggml_cgraph * graph = nullptr;
    int n_tokens = 0;
};

struct StepBuild {
    ggml_tensor *id = nullptr, *audio = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor *argmax = nullptr, *logits = nullptr;
    ggml_cgraph * graph = nullptr;
    int n_kv = 0;
};

struct VerifyBuild {
    ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor *argmax = nullptr, *logits = nullptr;
    ggml_cgraph * graph = nullptr;
    int t_verify = 0, n_kv = 0;
};

struct PrefillBuildBatched {
    ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *mask = nullptr, *kv_idx = nullptr,
                *last_idx = nullptr, *argmax = nullptr, *logits = nullptr;
    ggml_cgraph * graph = nullptr;
    int t_prompt = 0, n_batch = 0;
};

struct StepBuildBatched {
    ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr,
                *argmax = nullptr, *logits = nullptr;
    ggml_cgraph * graph = nullptr;
    int n_kv = 0, n_batch = 0;
};

// ---- model (load.cpp) ----
harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out);
void apply_family_invariants(harkwell_model & model);
harkwell_status read_hparams(const gguf_context * gguf, HParams & hp);
harkwell_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w);

// ---- graphs (graphs.cpp) ----
// Encoder frames of T_mel mel frames: (T_mel - 2) / 2 + 1.
int encoder_frames(int n_mel_frames);
EncoderBuild build_encoder_graph(ggml_context * ctx, const Model & m, int n_mel_frames, bool use_flash);
EncoderBuildBatched build_encoder_graph_batched(ggml_context * ctx, const Model & m, int n_mel_frames, int n_batch,
                                                bool use_flash);
// The stem over n_new_mel new frames, continuing from the two mel frames and the conv0 frame before them.
EmbedderChunkBuild build_embedder_chunk_graph(ggml_context * ctx, const Model & m, int n_new_mel);
// A chunk of the streaming encoder: n_new new stem frames whose K/V go to ring rows write_slot.., the attention
// reading ring rows read_start .. read_start + read_len - 1 (mask [read_len, n_new]).
struct EncoderChunk {
    int n_new = 0;
    int write_slot = 0;
    int read_start = 0;
    int read_len = 0;
    bool use_flash = true;
};
// The blocks over the chunk's frames; kv_idx holds the write rows.
EncoderChunkBuild build_encoder_chunk_graph(ggml_context * ctx, const Model & m, const causal_lm::KvCache & ring,
                                            const EncoderChunk & chunk);
PrefillBuild build_prefill_graph(ggml_context * ctx, const Model & m, const causal_lm::KvCache & kv,
                                 ggml_tensor * ada, int T, bool use_flash, bool all_logits);
StepBuild build_step_graph(ggml_context * ctx, const Model & m, const causal_lm::KvCache & kv, ggml_tensor * ada,
                           int n_kv, bool use_flash);
VerifyBuild build_verify_graph(ggml_context * ctx, const Model & m, const causal_lm::KvCache & kv, ggml_tensor * ada,
                               int t_verify, int n_kv, bool use_flash);
PrefillBuildBatched build_prefill_graph_batched(ggml_context * ctx, const Model & m, const causal_lm::KvCache & kv,
                                                ggml_tensor * ada, int t_prompt, int n_batch, bool use_flash);
StepBuildBatched build_step_graph_batched(ggml_context * ctx, const Model & m, const causal_lm::KvCache & kv,
                                          ggml_tensor * ada, int n_kv, int n_batch, bool use_flash);
// Causal sliding window: query i sees keys j with 0 <= i - j < window.
void fill_sliding_mask(std::vector<ggml_fp16_t> & out, int T, int window);
// The encoder's positions 0 .. T-1 and its sliding-window mask into a built graph's inputs.
void set_encoder_inputs(ggml_tensor * positions, ggml_tensor * mask, int T, int window);

// ---- passes (run.cpp, run_batch.cpp) ----
harkwell_status compute_ada_scales(Session & s, const Model & m, int delay);
harkwell_status forward_buffer(Session & s, const Model & m, const float * pcm, int n_samples, int delay, bool dump,
                               int n_spec, std::string & text, std::vector<int32_t> * ids_out = nullptr);
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
std::string detok_generated(const Model & m, const std::vector<int32_t> & ids);
// n_spec of a run: 1 without parameters or for -1, else the value clamped to 0 .. 8 (negative: 1).
int spec_count(const harkwell_run_params * params);
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params);

// ---- streaming (stream.cpp) ----
bool accepts_ext_kind(const harkwell_model * model, harkwell_ext_slot slot, uint32_t kind);
harkwell_status stream_validate(harkwell_session * session, const harkwell_run_params * params,
                                const harkwell_stream_params * stream);
harkwell_status stream_begin(harkwell_session * session, const harkwell_run_params * params,
                             const harkwell_stream_params * stream);
harkwell_status stream_feed(harkwell_session * session, const float * pcm, int32_t n, harkwell_stream_update * update);
harkwell_status stream_finalize(harkwell_session * session, harkwell_stream_update * update);
harkwell_status stream_reset(harkwell_session * session);
harkwell_status stream_process(Session & s, const Model & m, bool final, bool & changed);

}  // namespace harkwell::voxtral_realtime
