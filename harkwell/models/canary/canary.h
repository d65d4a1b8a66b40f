#pragma once
// Canary: FastConformer encoder (core assembly), an optional projection to the decoder width, then a pre-norm
// transformer decoder (learned positions, self-attention over a cache, cross-attention over the cached
// encoder rows) steered by a prompt of special tokens, decoded greedily.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/encdec/encdec_cache.h"
#include "core/encdec/encdec_encoder.h"
#include "core/encdec/encdec_family.h"
#include "core/encdec/encdec_layer.h"
#include "core/encdec/encdec_loop.h"
#include "core/encdec/encdec_run.h"
#include "core/encdec/encdec_stack.h"
#include "core/blocks/fastconformer.h"
#include "core/frontends/mel_frontend.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/tokenizer.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell::canary {

extern const ArchOps arch;

inline constexpr int k_max_tokens = 512;

// The encoder and front-end values are the shared ones of encdec::EncoderHParams.
struct CanaryHParams : encdec::EncoderHParams {
    int32_t decoder_n_layers = 0;
    int32_t decoder_d_model = 0;
    int32_t decoder_n_heads = 0;
    int32_t decoder_d_ff = 0;
    int32_t max_position = 0;
    int32_t vocab_size = 0;
    std::string activation;
    bool pre_ln = true;
    bool learn_positional_encodings = false;
    bool encoder_decoder_proj = false;
    bool single_sp = false;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    std::string prompt_format;
    int32_t startoftranscript_id = -1;
    int32_t startofcontext_id = -1;
    int32_t endoftext_id = -1;
    int32_t pad_id = -1;
    int32_t nospeech_id = -1;
    int32_t pnc_id = -1;
    int32_t nopnc_id = -1;
    int32_t itn_id = -1;
    int32_t noitn_id = -1;
    int32_t timestamp_id = -1;
    int32_t notimestamp_id = -1;
    int32_t diarize_id = -1;
    int32_t nodiarize_id = -1;
    int32_t spkchange_id = -1;
    int32_t audioseparator_id = -1;
    int32_t transcribe_id = -1;
    int32_t translate_id = -1;
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_ids;
    std::vector<std::string> translation_pairs;
};

struct CanaryWeights : encdec::EncDecWeights {
    ggml_tensor * enc_proj_w = nullptr;  // [D, E], only with encoder_decoder_proj
    ggml_tensor * enc_proj_b = nullptr;  // [E]
    ggml_tensor * head_w = nullptr;      // [E, V]
};

// Self rows: n_ctx positions per layer and lane; cross rows: the encoder frames.
using CanaryKvCache = encdec::KvCache;

class CanaryModel : public harkwell_model {
public:
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    CanaryHParams hp;
    CanaryWeights w;
    core::ModelWeights weights;
    std::optional<MelFrontend> mel;
};

// enc_out, kv, mel, pos_emb, enc_out_host, the flash switches, force_step_graph and the last ids.
class CanarySession : public encdec::RunSession {};

// Dumps "enc.native" (the blocks) and "enc.final" (after the optional projection, the output).
using EncoderGraph = encdec::EncoderRecord;

inline constexpr int k_layer_taps = 64;

// The shared inputs and outputs plus the dumps.
struct DecoderGraph : encdec::DecoderRecord {
    std::array<ggml_tensor *, k_layer_taps> tap_self_attn_out{};
    std::array<ggml_tensor *, k_layer_taps> tap_cross_attn_out{};
    std::array<ggml_tensor *, k_layer_taps> tap_ffn_out{};
};

// ---- model (hparams.cpp, load.cpp) ----
void apply_family_invariants(harkwell_model & model);
harkwell_status read_canary_hparams(const gguf_context * gguf, CanaryHParams & hp);
harkwell_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w);
inline int64_t canary_max_audio_ms(const encdec::EncoderHParams & hp) { return encdec::max_audio_ms(hp); }
inline int canary_predict_t_enc(int n_frames, int factor) { return encdec::predict_t_enc(n_frames, factor); }

// ---- prompts (prompt.cpp) ----
int find_language_id(const CanaryHParams & hp, const char * code);
bool translation_pair_allowed(const CanaryHParams & hp, const char * source, const char * target);
std::vector<int32_t> build_prompt_canary(const CanaryHParams & hp, int src_id, int tgt_id, const char * task, bool pnc);
std::vector<int32_t> build_prompt_canary2(const CanaryModel & m, const CanaryHParams & hp, int src_id, int tgt_id,
                                          const char * task, bool pnc);
// The prompt the run parameters ask for: 0, 10 (a language or pair refused, `refusal` says which) or 1.
struct PromptRequest {
    std::string source, target, task;
    bool translate = false;
    bool pnc = true;
};
PromptRequest resolve_request(const harkwell_run_params * params);
harkwell_status resolve_prompt(const CanaryModel & m, const harkwell_run_params * params, std::vector<int32_t> & out,
                               bool log);

// ---- graphs (graphs.cpp) ----
encdec::StackView stack_view(const CanaryWeights & w, const CanaryHParams & hp);
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryModel & m, int n_frames, ggml_type flash_kv_type,
                                 bool flash);
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    CanaryKvCache & kv, const encdec::TokenCall & c);
encdec::StackGraph build_step_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    CanaryKvCache & kv, int max_n_kv, int t_enc, bool flash);
encdec::StackGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                            CanaryKvCache & kv, const encdec::LaneStep & s);

// ---- runs (run.cpp) ----
// The run's view of the model: numbers, graphs, prompt, texts and messages.
encdec::RunFamily run_family(const CanaryModel & m);
// The C entry points on the shared run: run, run_batch and the lock-step batched decode run_batch takes on
// GPU-like backends (callable on any backend).
using Entry = encdec::Entry<CanarySession, CanaryModel, run_family>;
inline constexpr auto run = &Entry::run;
inline constexpr auto run_batch = &Entry::run_batch;
inline constexpr auto run_batch_lockstep = &Entry::run_batch_lockstep;
// Encodes one utterance's mel features to the host: 0, 1 (no frames), 7 or 4.
harkwell_status encode_one_to_host(CanarySession & s, const CanaryModel & m, const std::vector<float> & mel,
                                   int n_frames, std::vector<float> & out, int & out_frames, int64_t & encode_us);
// Texts of a decoded id list: raw keeps control tokens, full drops them unless kept, minus one leading space.
void texts_of(const CanaryModel & m, const std::vector<int32_t> & ids, bool keep_control, std::string & raw,
              std::string & full);

}  // namespace harkwell::canary
