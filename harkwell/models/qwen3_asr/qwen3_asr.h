#pragma once
// Qwen3-ASR: log-mel front end -> audio encoder (a strided 2-D convolution stem and a sinusoid table over
// fixed windows of mel frames, then transformer blocks over every audio row of the utterance, then a
// two-layer projection to the decoder width) -> a Qwen3-style causal LM that reads a chat prompt in which
// placeholder positions are replaced by the encoder rows and writes "language <name><asr_text><transcript>"
// greedily (or the transcript alone after a language hint).
#include <string_view>

#include "core/audio_llm/audio_llm_model.h"
#include "core/frontends/mel_frontend.h"

struct gguf_context;

namespace harkwell::qwen3_asr {

inline constexpr const char * k_default_variant = "qwen3-asr";
inline constexpr int k_max_new_tokens = 256;
inline constexpr int k_prompt_reserve = 48;
inline constexpr double k_pe_max_timescale = 10000.0;

extern const ArchOps arch;

struct QwenAsrHParams : core::FrontendHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_max_source_positions = 0;  // read only
    int32_t enc_n_window = 0;
    int32_t enc_n_window_infer = 0;        // read only
    int32_t enc_conv_chunksize = 0;        // read only
    std::string enc_activation;
    audio_llm::DecoderHParams dec;
    int32_t dec_rope_section_t = 0;
    int32_t dec_rope_section_h = 0;
    int32_t dec_rope_section_w = 0;
    bool dec_rope_mrope_interleaved = true;
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    int32_t eos_id = -1;         // from the tokenizer
    int32_t tokenizer_vocab = 0;  // from the tokenizer
};

using ChatTokens = audio_llm::ChatMlTokens;

// One encoder block, all biases present.
using QwenAsrEncBlock = audio_llm::EncoderBlock;

using QwenAsrDecBlock = causal_lm::GatedBlock;

// C = downsample_hidden, M' = num_mel_bins after three ceiling halvings, O = output_dim.
struct QwenAsrWeights {
    ggml_tensor * conv_w[3] = {};         // [3, 3, 1, C], then [3, 3, C, C]; F32 or F16
    ggml_tensor * conv_b[3] = {};         // [C]
    ggml_tensor * conv_out = nullptr;     // [C * M', d], no bias
    std::vector<QwenAsrEncBlock> enc_blocks;
    ggml_tensor * ln_post_w = nullptr;    // [d]
    ggml_tensor * ln_post_b = nullptr;
    ggml_tensor * proj1_w = nullptr;      // [d, d]
    ggml_tensor * proj1_b = nullptr;
    ggml_tensor * proj2_w = nullptr;      // [d, O]
    ggml_tensor * proj2_b = nullptr;      // [O]
    ggml_tensor * token_embd = nullptr;   // [H, vocab], any type; also the tied head
    std::vector<QwenAsrDecBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;  // [H]
};

// dec_views: one per layer, over w.dec_blocks.
class QwenAsrModel : public audio_llm::Model {
public:
    QwenAsrHParams hp;
    QwenAsrWeights w;
    std::unique_ptr<MelFrontend> frontend;
    std::string chat_template;  // kept; the prompt is built from ChatTokens
    ChatTokens chat;

    audio_llm::DecoderView decoder_view() const;
};

class QwenAsrSession : public audio_llm::Session {
public:
    std::vector<float> mel;
    std::vector<float> enc_out;
};

// How one utterance's mel frames become windows and audio rows.
struct EncoderTiming {
    int32_t n_mel_frames = 0;
    int32_t chunk_frames = 0;        // 2 * n_window
    int32_t n_chunks = 0;
    int32_t last_chunk_frames = 0;
    int32_t tokens_per_chunk = 0;
    int32_t last_chunk_tokens = 0;
    int32_t padded_tokens = 0;
    int32_t total_tokens = 0;        // encoder rows of the utterance
    int32_t full_length_tokens = 0;  // recorded only
};

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;     // "enc.mel_in" F32 [chunk, mels, 1, n_chunks]
    ggml_tensor * pos_emb = nullptr;    // "enc.pos_emb.in" F32 [d, tokens_per_chunk]
    ggml_tensor * mask = nullptr;       // "enc.attn_mask.in" [total, total], F16 with fused attention
    ggml_tensor * out = nullptr;        // "enc.proj.out" [O, total]
    ggml_tensor * subsample = nullptr;  // "enc.subsample.out"
    ggml_tensor * pos_add = nullptr;    // "enc.pos_add.out"
    ggml_tensor * block0 = nullptr;     // "enc.block.0.out"
    ggml_tensor * block_last = nullptr; // "enc.block.<n-1>.out" (null with one block)
    ggml_tensor * ln_post = nullptr;    // "enc.ln_post.out"
    ggml_cgraph * graph = nullptr;
    EncoderTiming timing;
};

struct EncoderBatchedGraph {
    ggml_tensor * mel_in = nullptr;     // "enc.mel_in" F32 [chunk, mels, 1, chunks_max * B]
    ggml_tensor * pos_emb = nullptr;    // "enc.pos_emb.in" F32 [d, tokens_per_chunk]
    ggml_tensor * mask = nullptr;       // "enc.attn_mask.in" [T_max, T_max, 1, B]
    ggml_tensor * out = nullptr;        // "enc.proj.out" [O, T_max, B]
    ggml_cgraph * graph = nullptr;
    int32_t n_batch = 0;
    int32_t chunks_max = 0;
    int32_t tokens_per_chunk = 0;
    int32_t T_max = 0;
};

// ---- model (load.cpp, hparams.cpp, weights.cpp) ----
void apply_family_invariants(QwenAsrModel & model);
harkwell_status read_qwen3_asr_hparams(const gguf_context * gguf, QwenAsrHParams & hp);
harkwell_status build_qwen3_asr_weights(ggml_context * ctx, const QwenAsrHParams & hp, QwenAsrWeights & w);
// Audio limit and the context-limit block of a model with these settings.
void set_context_limits(QwenAsrModel & model);

// ---- encoder (encoder.cpp) ----
// 0 when the encoder's chunks for n_samples fit the run budget; else 17 or 4 naming the key (budget::check_run).
harkwell_status check_encoder_budget(const QwenAsrHParams & hp, int64_t n_samples);
EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams & hp);
// mel is mel-major [n_mels][n_frames]; out becomes n_chunks windows of [chunk_frames, n_mels], zero padded.
void pack_mel_chunks(const float * mel, int n_mels, int n_frames, const EncoderTiming & timing, std::vector<float> & out);
std::vector<float> build_sinusoid_pe(int channels, int length, double max_timescale);
// total_tokens^2 zeros: every audio row of an utterance attends to every other.
std::vector<float> build_cu_seqlens_mask(const EncoderTiming & timing, const QwenAsrHParams & hp);
EncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                 const EncoderTiming & timing, bool use_flash);
ggml_tensor * build_enc_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const QwenAsrEncBlock & block,
                              int d_model, int n_heads, bool use_flash);
EncoderBatchedGraph build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                                int chunks_max, int n_batch, bool use_flash);

// ---- decoder graphs (decoder.cpp) ----
// Renamed records of the shared stack: "dec.enc_out", "dec.audio_injected", "dec.logits_raw"; "prefill.*".
audio_llm::PrefillGraph build_prefill_graph(ggml_context * ctx, const QwenAsrModel & model,
                                            const causal_lm::KvCache & kv, const audio_llm::PrefillSpec & spec);
audio_llm::StepGraph build_step_graph(ggml_context * ctx, const QwenAsrModel & model, const causal_lm::KvCache & kv,
                                      int max_n_kv, bool use_flash);
audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const QwenAsrModel & model,
                                                           const causal_lm::KvCache & kv, int T, int max_audio_rows,
                                                           int B, bool use_flash);
audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const QwenAsrModel & model,
                                                     const causal_lm::KvCache & kv, int max_n_kv, int B,
                                                     bool use_flash);

// ---- prompt and output (prompt.cpp) ----
struct LanguageName {
    const char * code;
    const char * name;
};
extern const LanguageName k_qwen3_asr_language_names[30];
// The English name of a code of the table, or null.
const char * language_name(std::string_view code);

// "language <English name>" then the id of "<asr_text>": 0; 1 no language; 10 a code outside the table;
// 4 a tokenizer that cannot render it; else the tokenizer's status.
harkwell_status encode_language_prefix(const Tokenizer & tok, const char * language, std::vector<int32_t> & out);
void build_prompt_tokens(const QwenAsrHParams & hp, const ChatTokens & chat, int n_audio,
                         const std::vector<int32_t> * hint, std::vector<int32_t> & ids,
                         std::vector<int64_t> & audio_positions);

struct ParsedOutput {
    std::string text;
    std::string language;  // a code of the table, or empty
};
ParsedOutput parse_output(std::string_view raw, bool hinted);
// The transcript of the ids the decoder wrote, without special tokens: what follows the "<asr_text>" token,
// else parse_output's text.
std::string transcript_text(const Tokenizer & tok, const std::vector<int32_t> & ids, bool hinted);

// ---- runs (run.cpp, run_batch.cpp) ----
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
harkwell_status run_batch(harkwell_session * session, const float * const * pcm_list, const int32_t * n_samples_list,
                          int32_t n, const harkwell_run_params * params);
// Frees the session's compute context and makes a new one of mib MiB: 0, or 4 when ggml cannot.

}  // namespace harkwell::qwen3_asr
