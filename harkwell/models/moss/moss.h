#pragma once
// Moss: log-mel features over fixed-length chunks -> a Whisper-style encoder per chunk -> the frames of all
// chunks trimmed to the real audio, grouped by audio_merge_size and mapped by a two-layer adaptor into the
// decoder's embedding space -> a Qwen-style causal LM that reads a prompt whose audio placeholders (with
// decimal time markers between them) are replaced by the adaptor rows, and writes a diarised transcript.
#include "core/audio_llm/audio_llm_model.h"
#include "core/frontends/mel_frontend.h"

struct gguf_context;

namespace harkwell::moss {

inline constexpr const char * k_default_variant = "moss-transcribe-diarize";
inline constexpr int k_output_reserve = 256;

extern const ArchOps arch;

struct MossHParams : core::FrontendHParams {
    int32_t encoder_n_layers = 0;
    int32_t encoder_d_model = 0;
    int32_t encoder_n_heads = 0;
    int32_t encoder_ffn_dim = 0;
    int32_t encoder_num_mel_bins = 0;
    int32_t encoder_max_source_positions = 0;
    std::string encoder_activation;
    int32_t adaptor_input_dim = 0;
    int32_t audio_merge_size = 0;
    audio_llm::DecoderHParams dec;
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix_tokens;
    std::vector<int32_t> prompt_suffix_tokens;
    std::vector<int32_t> digit_tokens;
    int32_t bos_id = -1;  // from the tokenizer
    int32_t eos_id = -1;
    int32_t n_vocab = 0;
};

// The key projection has no bias.
using MossEncBlock = audio_llm::EncoderBlock;

using MossDecBlock = causal_lm::GatedBlock;

struct MossWeights {
    ggml_tensor * conv0_w = nullptr;      // [3, n_mels, d]
    ggml_tensor * conv0_b = nullptr;      // [d]
    ggml_tensor * conv1_w = nullptr;      // [3, d, d]
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * pos_emb = nullptr;      // [d, max_source_positions]
    ggml_tensor * final_norm_w = nullptr; // [d]
    ggml_tensor * final_norm_b = nullptr;
    std::vector<MossEncBlock> enc_blocks;
    ggml_tensor * fc1_w = nullptr;        // [merge * H, H]
    ggml_tensor * fc1_b = nullptr;        // [H]
    ggml_tensor * fc2_w = nullptr;        // [H, H]
    ggml_tensor * fc2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr;   // [H]
    ggml_tensor * norm_out_b = nullptr;
    ggml_tensor * token_embd = nullptr;   // [H, vocab], any type; also the tied head
    std::vector<MossDecBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;  // [H]
};

class MossModel : public audio_llm::Model {
public:
    MossHParams hp;
    MossWeights w;
    std::unique_ptr<MelFrontend> frontend;
    std::string chat_template;  // kept, not used

    audio_llm::DecoderView decoder_view() const;
};

class MossSession : public audio_llm::Session {
public:
    std::vector<float> mel;
    std::vector<float> audio_embeds;
};

struct MossEncoderGraph {
    ggml_tensor * mel_in = nullptr;     // "enc.mel.in" [n_frames, n_mels]
    ggml_tensor * out = nullptr;        // "enc.ln_post.out" [d, T_enc]
    ggml_tensor * pos_added = nullptr;  // "enc.pos_add.out"
    ggml_tensor * first_block = nullptr;
    ggml_tensor * last_block = nullptr;
    ggml_tensor * ln_post = nullptr;    // = out
    ggml_cgraph * graph = nullptr;
};

struct MossAdaptorGraph {
    ggml_tensor * in = nullptr;       // "enc.merge.in" [d, T_trim]
    ggml_tensor * out = nullptr;      // "enc.adaptor.out" [H, T_out]
    ggml_tensor * merged = nullptr;   // "enc.merge.out" [merge * d, T_out]
    ggml_tensor * adaptor = nullptr;  // = out
    ggml_cgraph * graph = nullptr;
    int32_t T_out = 0;
};

struct MossPrefillGraph {
    ggml_tensor * input_ids = nullptr;  // I32 [T]
    ggml_tensor * audio_dense = nullptr;  // F32 [H, T]
    ggml_tensor * keep = nullptr;       // F32 [1, T]
    ggml_tensor * positions = nullptr;  // I32 [T]
    ggml_tensor * mask = nullptr;       // F16 [T, T]
    ggml_tensor * logits = nullptr;     // F32 [vocab]
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * injected = nullptr;
    ggml_tensor * first_block = nullptr;
    ggml_tensor * last_block = nullptr;
    ggml_tensor * normed = nullptr;
    ggml_tensor * logits_raw = nullptr;  // = logits
    ggml_cgraph * graph = nullptr;
    int32_t T_prompt = 0;
};

struct MossPrefillChunkGraph {
    ggml_tensor * input_ids = nullptr;  // I32 [T_chunk]
    ggml_tensor * audio_dense = nullptr;
    ggml_tensor * keep = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;     // I64 [T_chunk]
    ggml_tensor * mask = nullptr;       // F16 [max_n_kv, T_chunk]
    ggml_tensor * logits = nullptr;     // only when asked
    ggml_cgraph * graph = nullptr;
    int32_t T_chunk = 0;
    int32_t max_n_kv = 0;
};

struct MossStepGraph {
    ggml_tensor * input_id = nullptr;
    ggml_tensor * position = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;  // F16 [n_kv, 1]
    ggml_tensor * argmax = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0;
};

// ---- model (load.cpp, hparams.cpp, weights.cpp) ----
void apply_family_invariants(MossModel & model);
harkwell_status read_moss_hparams(const gguf_context * gguf, MossHParams & hp);
harkwell_status read_required_i32_array(const gguf_context * gguf, const char * key, std::vector<int32_t> & out);
// The ids the prompt builder writes must be rows of the embedding table: 0 or 4 (logged).
harkwell_status check_prompt_ids(const MossHParams & hp);
harkwell_status build_moss_weights(ggml_context * ctx, const MossHParams & hp, MossWeights & w);
// Audio tokens of n samples of one chunk: n / (hop * merge * 2) rounded up; 0 for n <= 0.
int32_t audio_token_length(int32_t n_samples, const MossHParams & hp);
// Samples per encoder chunk: n_samples, or 30 s of audio.
int64_t chunk_samples(const MossHParams & hp);

// ---- per-run scratch (load.cpp) ----

// ---- audio path (encoder.cpp) ----
MossEncoderGraph build_encoder_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int n_mel_frames,
                                     bool use_flash);
MossAdaptorGraph build_adaptor_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int T_trim);
harkwell_status encode_one(MossSession & s, const MossModel & m, const float * pcm, int32_t n_samples, bool dump,
                           std::vector<float> & out, int32_t & T_audio, int64_t & mel_us, int64_t & encode_us);

// ---- prompt (prompt.cpp) ----
void build_audio_span(const MossHParams & hp, int32_t T, std::vector<int32_t> & span, std::vector<int32_t> & positions);
void build_prompt_tokens(const MossHParams & hp, int32_t T, std::vector<int32_t> & tokens,
                         std::vector<int32_t> & audio_positions);
// Rows of emb beyond its T_audio rows, and positions outside the prompt, are skipped.
void build_injection(int32_t H, int32_t T_prompt, const std::vector<float> & emb,
                     const std::vector<int32_t> & audio_positions, std::vector<float> & dense,
                     std::vector<float> & keep);
// The generation cap of one run: 256 up to 64 audio tokens, else 2 T_audio + 128.
int32_t generation_cap(int32_t T_audio);

// ---- decoder graphs (decoder.cpp) ----
MossPrefillGraph build_prefill_graph(ggml_context * ctx, const MossModel & m, const causal_lm::KvCache & kv,
                                     int T_prompt, bool use_flash, bool last_only_allowed);
MossPrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const MossModel & m,
                                                const causal_lm::KvCache & kv, int T_chunk, int max_n_kv,
                                                bool use_flash, bool want_logits);
MossStepGraph build_step_graph(ggml_context * ctx, const MossModel & m, const causal_lm::KvCache & kv, int n_kv,
                               bool use_flash);
audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const MossModel & m,
                                                           const causal_lm::KvCache & kv, int T, int B,
                                                           bool use_flash);
audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const MossModel & m,
                                                     const causal_lm::KvCache & kv, int n_kv, int B, bool use_flash);

// ---- runs (run.cpp, run_batch.cpp) ----
// Prefills tokens in one graph into s.kv and returns the last row's logits.
harkwell_status prefill_once(MossSession & s, const MossModel & m, const std::vector<int32_t> & tokens,
                             const std::vector<float> & dense, const std::vector<float> & keep, bool dumping,
                             std::vector<float> & logits);
// Prefills tokens in chunks of C into s.kv and returns the last row's logits.
harkwell_status prefill_chunked(MossSession & s, const MossModel & m, const std::vector<int32_t> & tokens,
                                const std::vector<float> & dense, const std::vector<float> & keep, int C,
                                std::vector<float> & logits);
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params);

// ---- transcript (transcript.cpp) ----
bool try_time(const std::string & text, size_t p, int64_t & ms, size_t & after);
std::string trimmed(const std::string & text);
bool parse_diarized_transcript(const std::string & text, int64_t duration_ms, std::vector<SegmentEntry> & segments,
                               std::vector<SpeakerSegmentEntry> & speakers, std::string & full);
void apply_result_policy(const harkwell_run_params * params, std::vector<SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers);
int32_t returned_timestamp_kind(const harkwell_run_params * params);
void install_transcript(harkwell_session & s, const harkwell_run_params * params, const std::string & text,
                        int64_t duration_ms);
void finalize_utterance(harkwell_session::ResultSet & out, const MossModel & m, const harkwell_run_params * params,
                        std::vector<int32_t> tokens, int32_t n_samples);

}  // namespace harkwell::moss
