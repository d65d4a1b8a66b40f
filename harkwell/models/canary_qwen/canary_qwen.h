#pragma once
// Canary-Qwen: log-mel front end -> FastConformer encoder -> linear projection to the LM width -> a Qwen
// causal LM that reads a fixed chat prompt in which one placeholder per encoder frame is replaced by that
// frame's embedding and writes the transcript greedily.
#include "core/audio_llm/audio_llm_model.h"
#include "core/blocks/fastconformer.h"
#include "core/frontends/mel_frontend.h"

struct gguf_context;

namespace harkwell::canary_qwen {

inline constexpr const char * k_default_variant = "canary-qwen-2.5b";
inline constexpr int k_max_new_tokens = 256;
inline constexpr int k_prompt_reserve = 32;

extern const ArchOps arch;

// The front end's values are the core record's, read in this family's order.
struct CanaryQwenHParams : core::FrontendHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_pos_emb_max_len = 0;  // read only
    int32_t proj_output_dim = 0;
    int32_t audio_locator_id = 0;
    audio_llm::DecoderHParams dec;  // the head is the embedding matrix whatever tie_word_embeddings says
    int32_t tokenizer_vocab = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
};

struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

struct CanaryQwenWeights {
    conformer::PreEncodeView pre_encode;
    std::vector<fastconformer::Block> enc_blocks;
    ggml_tensor * proj_w = nullptr;       // [d, P]
    ggml_tensor * proj_b = nullptr;       // [P]
    ggml_tensor * token_embd = nullptr;   // [H, V], also the head
    std::vector<causal_lm::GatedBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;  // [H]
};

class CanaryQwenModel : public audio_llm::Model {
public:
    CanaryQwenHParams hp;
    CanaryQwenWeights w;
    std::unique_ptr<MelFrontend> frontend;
    std::vector<int32_t> prefix_ids;
    std::vector<int32_t> suffix_ids;
    ChatTokens chat;

    audio_llm::DecoderView decoder_view() const;
};

class CanaryQwenSession : public audio_llm::Session {
public:
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> audio;  // [P, T_audio]
};

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;   // "mel.in" F32 [n_mel_frames, 128]
    ggml_tensor * pos_emb = nullptr;  // "pos_emb.in" F32 [d, 2T - 1]
    ggml_tensor * out = nullptr;      // "perception.proj.out" [P, T]
    ggml_tensor * pre_encode = nullptr;
    ggml_tensor * block_first = nullptr;
    ggml_tensor * block_mid = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * enc_final = nullptr;  // transposed copy
    ggml_cgraph * graph = nullptr;
};

// ---- model (load.cpp, hparams.cpp) ----
void apply_family_invariants(harkwell_model & model);
harkwell_status read_canary_qwen_hparams(const gguf_context * gguf, CanaryQwenHParams & hp);
harkwell_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w);
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams & hp);
harkwell_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & chat);
harkwell_status build_static_prompt_segments(CanaryQwenModel & model);

// ---- graphs (graphs.cpp) ----
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenModel & model, int n_mel_frames, bool use_flash);
// (2T - 1) rows of d: row i stands for p = T - 1 - i, sin / cos interleaved.
void build_relpos_emb_host(std::vector<float> & table, std::vector<float> & inv_freq, int d_model, int T);
audio_llm::PrefillGraph build_prefill_graph(ggml_context * ctx, const CanaryQwenModel & model,
                                            const causal_lm::KvCache & kv, const audio_llm::PrefillSpec & spec);
audio_llm::StepGraph build_step_graph(ggml_context * ctx, const CanaryQwenModel & model, const causal_lm::KvCache & kv,
                                      int max_n_kv, bool use_flash);
audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const CanaryQwenModel & model,
                                                           const causal_lm::KvCache & kv, int T, int audio_bound,
                                                           int B, bool use_flash);
audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const CanaryQwenModel & model,
                                                     const causal_lm::KvCache & kv, int max_n_kv, int B,
                                                     bool use_flash);

// ---- runs (run.cpp, run_batch.cpp) ----
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n,
                          const harkwell_run_params * params);

// Shared by run and run_batch.
// The encoder over s.mel into s.audio; T_audio = its column count. enc_us gets the compute time.
harkwell_status encode_mel(CanaryQwenSession & s, const CanaryQwenModel & m, int n_frames, int & T_audio,
                           int64_t & enc_us, bool quiet);
void build_prompt(const CanaryQwenModel & m, int T_audio, std::vector<int32_t> & ids);

}  // namespace harkwell::canary_qwen
