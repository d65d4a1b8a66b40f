#pragma once
// Voxtral: a Whisper-style encoder over fixed mel windows -> a two-matrix projector that stacks
// downsample_factor encoder frames into one audio embedding -> a Llama-style causal LM that reads an
// instruction prompt in which the audio embeddings stand in for placeholder tokens and writes the transcript
// (or a translation) greedily.
#include "core/audio_llm/audio_llm_model.h"
#include "core/frontends/mel_frontend.h"

struct gguf_context;

namespace harkwell::voxtral {

inline constexpr const char * k_default_variant = "voxtral-mini-3b-2507";
inline constexpr int k_gen_reserve = 448;     // tokens kept for generation
inline constexpr int k_prompt_allowance = 16;  // prompt tokens besides the audio
inline constexpr int k_audio_start = 3;        // bos, [INST], [BEGIN_AUDIO]
inline constexpr int k_init_kv_ctx = 4096;

extern const ArchOps arch;

struct VoxtralHParams : core::FrontendHParams {
    int32_t encoder_n_layers = 0;
    int32_t encoder_d_model = 0;
    int32_t encoder_n_heads = 0;
    int32_t encoder_head_dim = 0;
    int32_t encoder_ffn_dim = 0;
    int32_t encoder_num_mel_bins = 0;
    int32_t encoder_max_source_positions = 0;
    std::string encoder_activation;
    int32_t projector_downsample_factor = 0;
    int32_t projector_input_dim = 0;
    std::string projector_hidden_act;
    audio_llm::DecoderHParams dec;
    int32_t audio_token_id = 0;
    int32_t bos_id = -1;  // from the tokenizer
    int32_t eos_id = -1;
    int32_t tokenizer_vocab = 0;
};

struct PromptSpecials {
    int32_t bos = -1;
    int32_t inst = -1;          // "[INST]"
    int32_t begin_audio = -1;   // "[BEGIN_AUDIO]"
    int32_t inst_end = -1;      // "[/INST]"
    int32_t transcribe = -1;    // "[TRANSCRIBE]"
    int32_t eos = -1;
};

// The key projection has no bias.
using VoxtralEncBlock = audio_llm::EncoderBlock;

using VoxtralDecBlock = causal_lm::GatedBlock;

struct VoxtralWeights {
    ggml_tensor * conv0_w = nullptr;  // [3, num_mel_bins, d]
    ggml_tensor * conv0_b = nullptr;  // [d]
    ggml_tensor * conv1_w = nullptr;  // [3, d, d]
    ggml_tensor * conv1_b = nullptr;  // [d]
    ggml_tensor * pos_emb = nullptr;  // [d, max_source_positions]
    ggml_tensor * ln_post_w = nullptr;
    ggml_tensor * ln_post_b = nullptr;
    std::vector<VoxtralEncBlock> enc_blocks;
    ggml_tensor * proj_linear_1 = nullptr;  // [input_dim, h]
    ggml_tensor * proj_linear_2 = nullptr;  // [h, h]
    ggml_tensor * token_embd = nullptr;     // [h, V]
    ggml_tensor * output = nullptr;         // [h, V]
    std::vector<VoxtralDecBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;    // [h]
};

// dec_views: one per layer, over w.dec_blocks.
class VoxtralModel : public audio_llm::Model {
public:
    VoxtralHParams hp;
    VoxtralWeights w;
    std::unique_ptr<MelFrontend> mel;
    PromptSpecials specials;

    audio_llm::DecoderView decoder_view() const;
};

class VoxtralSession : public audio_llm::Session {
public:
    std::vector<float> mel;           // mel-major: all frames of bin 0, then bin 1, ...
    std::vector<float> audio_embeds;  // hidden_size floats per audio token
};

// ---- graph build records (graphs.cpp) ----

struct EncoderBuild {
    ggml_tensor * input = nullptr;    // "enc.mel.in" F32 [M, N]
    ggml_tensor * output = nullptr;   // "proj.out" [h, N / 2 / downsample]
    ggml_tensor * enc_out = nullptr;  // "enc.out" [d, N / 2]
    ggml_tensor * proj_out = nullptr;
    std::vector<ggml_tensor *> blocks;  // "enc.block.%d.out"
    ggml_cgraph * graph = nullptr;
};

struct EncoderBuildBatched {
    ggml_tensor * input = nullptr;   // "enc.mel.in.batched" F32 [M, N, W]
    ggml_tensor * output = nullptr;  // "proj.out.batched" [h, N / 2 / downsample, W]
    ggml_cgraph * graph = nullptr;
};

// The prefill graph: "dec.enc_out" is the audio input [h, A], "dec.audio_injected" the spliced prompt.
using PrefillBuild = audio_llm::PrefillGraph;

struct PrefillChunkBuild {
    ggml_tensor * input_ids = nullptr;  // "dec.chunk.input_ids" I32 [C], only with text in the chunk
    ggml_tensor * audio_in = nullptr;   // "dec.chunk.enc_out" F32 [h, A], only with audio in the chunk
    ggml_tensor * positions = nullptr;  // "dec.chunk.positions" I32 [C]
    ggml_tensor * kv_idx = nullptr;     // "dec.chunk.kv_idx" I64 [C]
    ggml_tensor * mask = nullptr;       // "dec.chunk.attn_mask" F16 [K, C]
    ggml_tensor * logits = nullptr;     // "dec.logits_raw" [V], last chunk only
    ggml_cgraph * graph = nullptr;
    int C = 0, K = 0;
};

using StepBuild = audio_llm::StepGraph;
using PrefillBuildBatched = audio_llm::PrefillBatchedGraph;
using StepBuildBatched = audio_llm::StepBatchedGraph;

// Window geometry of a run: S samples and F mel frames per window, E audio tokens per window.
struct WindowGeometry {
    int64_t samples = 0;
    int32_t frames = 0;
    int32_t tokens = 0;
};

// ---- model (load.cpp, hparams.cpp, weights.cpp) ----
void apply_family_invariants(harkwell_model & model);
harkwell_status read_voxtral_hparams(const gguf_context * gguf, VoxtralHParams & hp);
harkwell_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w);
int64_t voxtral_max_audio_ms(const VoxtralHParams & hp);
harkwell_status resolve_specials(const Tokenizer & tok, const VoxtralHParams & hp, PromptSpecials & out);
WindowGeometry window_geometry(const VoxtralHParams & hp);
// max(1, ceil(n / samples)).
int64_t window_count(int64_t n_samples, int64_t window_samples);
// 0 when n samples in windows of g fit the run budget; else 17 or 4 naming the key (budget::check_run).
harkwell_status check_window_budget(const VoxtralHParams & hp, const WindowGeometry & g, int64_t n);

// ---- graphs (graphs.cpp) ----
EncoderBuild build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                 int n_mel_frames, bool use_flash);
EncoderBuildBatched build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                                int n_mel_frames, int n_windows, bool use_flash);
PrefillBuild build_prefill_graph(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv,
                                 const audio_llm::PrefillSpec & spec);
// A chunk of the prompt: T_chunk rows (n_prefix text, n_audio audio, n_suffix text) attending to the first
// max_n_kv cache rows; the last chunk ends in the logits.
struct PrefillChunk {
    int T_chunk = 0;
    int max_n_kv = 0;
    int n_prefix = 0;
    int n_audio = 0;
    int n_suffix = 0;
    bool use_flash = true;
    bool last_chunk = false;
};
PrefillChunkBuild build_prefill_chunk_graph(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv,
                                            const PrefillChunk & chunk);
StepBuild build_step_graph(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv, int max_n_kv,
                           bool use_flash);
PrefillBuildBatched build_prefill_graph_batched(ggml_context * ctx, const VoxtralModel & m,
                                                const causal_lm::KvCache & kv, int T_prompt, int max_audio, int n_batch,
                                                bool use_flash);
StepBuildBatched build_step_graph_batched(ggml_context * ctx, const VoxtralModel & m, const causal_lm::KvCache & kv,
                                          int max_n_kv, int n_batch, bool use_flash);

// ---- prompts (prompt.cpp) ----
// "English" for null or "", the name of a known code, else the code itself.
std::string lang_name_for(const char * code);
harkwell_status build_transcription_prompt(const VoxtralModel & m, const char * language, int n_audio,
                                           std::vector<int> & ids, int & audio_start, int & suffix_len);
harkwell_status build_instruct_prompt(const VoxtralModel & m, const std::string & instruction, int n_audio,
                                      std::vector<int> & ids, int & audio_start, int & suffix_len);
// The prompt of a run: the translation prompt for task 1, else the transcription prompt in the run's language.
harkwell_status build_run_prompt(const VoxtralModel & m, const harkwell_run_params * params, int n_audio,
                                 std::vector<int> & ids, int & audio_start, int & suffix_len);

// ---- runs (run.cpp, run_batch.cpp) ----
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
harkwell_status prefill_chunked(VoxtralSession & s, const VoxtralModel & m, const std::vector<int> & ids,
                                int audio_start, int n_audio, int chunk, std::vector<float> & logits);
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params);
// Frame-major copy of frames [first, first + count) of a mel-major matrix with n_frames frames.
void frames_major(const std::vector<float> & mel, int n_mels, int n_frames, int first, int count, float * out);

}  // namespace harkwell::voxtral
