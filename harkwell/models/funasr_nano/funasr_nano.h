#pragma once
// FunASR-Nano: Kaldi filter-bank LFR features -> SANM encoder -> a small transformer adaptor that maps each
// encoder frame into the decoder's embedding space -> a Qwen-style causal LM that reads a chat prompt in
// which audio rows stand in for the audio and writes the transcript greedily.
#include "core/audio_llm/audio_llm_model.h"
#include "core/frontends/kaldi_fbank.h"
#include "core/blocks/sanm_stack.h"

struct gguf_context;

namespace harkwell::funasr_nano {

inline constexpr const char * k_default_variant = "fun-asr-nano-2512";
inline constexpr int k_max_new_tokens = 256;
inline constexpr int k_prompt_reserve = 48;

extern const ArchOps arch;

struct FunAsrNanoHParams : core::FrontendHParams {
    sanm::EncoderHParams enc;
    int32_t adaptor_n_blocks = 0;
    int32_t adaptor_encoder_dim = 0;
    int32_t adaptor_llm_dim = 0;
    int32_t adaptor_pre_ffn_dim = 0;
    int32_t adaptor_block_ffn_dim = 0;
    int32_t adaptor_n_heads = 0;
    int32_t adaptor_d_head = 0;
    float adaptor_layer_norm_eps = 0.0f;
    std::string adaptor_activation;
    int32_t adaptor_downsample_rate = 0;
    bool adaptor_use_low_frame_rate = true;
    audio_llm::DecoderHParams dec;
    bool frontend_apply_cmvn = false;
    int32_t eos_id = -1;  // from the tokenizer
};

using ChatTokens = audio_llm::ChatMlTokens;

using AdaptorBlock = audio_llm::EncoderBlock;

using DecBlock = causal_lm::GatedBlock;

struct FunAsrNanoWeights {
    sanm::EncoderWeights enc;
    ggml_tensor * adaptor_linear1_w = nullptr;  // [encoder_dim, pre_ffn_dim]
    ggml_tensor * adaptor_linear1_b = nullptr;
    ggml_tensor * adaptor_linear2_w = nullptr;  // [pre_ffn_dim, llm_dim]
    ggml_tensor * adaptor_linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor_blocks;
    ggml_tensor * token_embd = nullptr;         // [H, vocab], any type; also the tied head
    std::vector<DecBlock> layers;
    ggml_tensor * output_norm = nullptr;        // [H]
};

// dec_views: one per layer, over w.layers.
class FunAsrNanoModel : public audio_llm::Model {
public:
    FunAsrNanoHParams hp;
    FunAsrNanoWeights w;
    std::unique_ptr<KaldiFbankFrontend> frontend;
    std::string chat_template;
    ChatTokens chat;

    audio_llm::DecoderView decoder_view() const;
};

class FunAsrNanoSession : public audio_llm::Session {
public:
    std::vector<float> features;
    std::vector<float> pe;
    std::vector<float> enc_out;
    std::vector<float> adaptor_out;
};

struct EncoderGraph {
    ggml_tensor * features = nullptr;   // "frontend.in", renamed "frontend.fbank.lfr.cmvn.out"
    ggml_tensor * pe = nullptr;         // "pe.in"
    ggml_tensor * out = nullptr;        // "enc.tp_norm.out" [d_model, T]
    sanm::EncoderTaps taps;             // embed "enc.embed.out" .. tp_norm (= out)
    ggml_cgraph * graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor * enc_in = nullptr;     // "adaptor.enc_in" [encoder_dim, T]
    ggml_tensor * out = nullptr;        // "adaptor.out" [llm_dim, T]
    ggml_tensor * linear1 = nullptr;
    ggml_tensor * linear2 = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_cgraph * graph = nullptr;
};

// ---- model (load.cpp, hparams.cpp, weights.cpp) ----
void apply_family_invariants(FunAsrNanoModel & model);
harkwell_status read_funasr_nano_hparams(const gguf_context * gguf, FunAsrNanoHParams & hp);
harkwell_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHParams & hp, FunAsrNanoWeights & w);
int32_t compute_fake_token_len(int32_t n_lfr_frames, bool use_low_frame_rate);
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams & hp);

// ---- graphs (encoder.cpp, decoder.cpp) ----
EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int n_lfr_frames);
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int T_in);
audio_llm::PrefillGraph build_prefill_graph(ggml_context * ctx, const FunAsrNanoModel & model,
                                            const causal_lm::KvCache & kv, const audio_llm::PrefillSpec & spec);
audio_llm::StepGraph build_step_graph(ggml_context * ctx, const FunAsrNanoModel & model, const causal_lm::KvCache & kv,
                                      int max_n_kv, bool use_flash);
audio_llm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context * ctx, const FunAsrNanoModel & model,
                                                           const causal_lm::KvCache & kv, int T, int max_audio_tokens,
                                                           int B, bool use_flash);
audio_llm::StepBatchedGraph build_step_graph_batched(ggml_context * ctx, const FunAsrNanoModel & model,
                                                     const causal_lm::KvCache & kv, int max_n_kv, int B,
                                                     bool use_flash);

// ---- prompt (prompt.cpp) ----
harkwell_status encode_with_chat_specials(const Tokenizer & tok, const ChatTokens & chat, const std::string & text,
                                          std::vector<int> & out_ids);
// language null or empty: none. itn_on: the run parameters' ITN is ON (2).
harkwell_status build_funasr_nano_prompt(const Tokenizer & tok, const ChatTokens & chat, const char * language,
                                         bool itn_on, int n_audio, std::vector<int> & out_ids, int & out_prefix_len);

// ---- runs (run.cpp, run_batch.cpp) ----
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
harkwell_status run_batch(harkwell_session * session, const float * const * pcm_list, const int32_t * n_samples_list,
                          int32_t n, const harkwell_run_params * params);
// Frees the session's compute context and makes a new one of mib MiB: 0, or 4 when ggml cannot.

}  // namespace harkwell::funasr_nano
