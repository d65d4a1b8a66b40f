#pragma once
// MedASR: log-mel front end -> a dense projection and two stride-2 1-D convolutions -> conformer blocks with
// rotary attention, weighted residuals and a batch norm folded at load -> a final norm and a linear CTC head,
// decoded greedily on the host.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/batch.h"
#include "core/frontends/frontend_keys.h"
#include "core/frontends/mel_frontend.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/tokenizer.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell::medasr {

inline constexpr const char * k_default_variant = "medasr";
inline constexpr int k_ms_per_token_frame = 40;  // token times, whatever the frame duration
inline constexpr size_t k_compute_ctx_bytes = size_t{4} << 20;
inline constexpr float k_bn_eps = 1e-5f;

extern const ArchOps arch;

struct MedAsrHParams : core::FrontendHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    std::string hidden_act;
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f;
    float conv_residual_w1 = 1.0f;
    float ff_residual_w0 = 1.0f;
    float ff_residual_w1 = 1.0f;
    float layer_norm_eps = 1e-5f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.0f;
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

struct MedAsrBlock {
    ggml_tensor * norm_ff1 = nullptr;
    ggml_tensor * ff1_up = nullptr, * ff1_down = nullptr;        // [d, I], [I, d]
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * attn_q = nullptr, * attn_k = nullptr, * attn_v = nullptr, * attn_o = nullptr;
    ggml_tensor * norm_conv = nullptr;
    ggml_tensor * conv_pointwise1 = nullptr;                     // [1, d, 2d]
    ggml_tensor * conv_depthwise = nullptr;                      // [K, 1, d]
    ggml_tensor * conv_pointwise2 = nullptr;                     // [1, d, d]
    ggml_tensor * norm_ff2 = nullptr;
    ggml_tensor * ff2_up = nullptr, * ff2_down = nullptr;
    ggml_tensor * norm_post = nullptr;
};

// A layer's batch norm as stored: only alive from binding to the fold.
struct RawBnTensors {
    ggml_tensor * weight = nullptr;
    ggml_tensor * bias = nullptr;
    ggml_tensor * running_mean = nullptr;
    ggml_tensor * running_var = nullptr;
};

struct MedAsrWeights {
    ggml_tensor * mel_filterbank = nullptr;  // [M, n_bins]
    ggml_tensor * window = nullptr;          // [win_length]
    ggml_tensor * dense0_w = nullptr, * dense0_b = nullptr;  // [Mb, d]
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;    // [Ks, d, d]
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;    // [Ks, d, C]
    ggml_tensor * dense1_w = nullptr, * dense1_b = nullptr;  // [C, d]
    std::vector<MedAsrBlock> blocks;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;        // [1, d, V]
    std::vector<RawBnTensors> raw_bn;                        // emptied by fuse_batch_norm
    std::vector<std::vector<float>> bn_scale;                // per layer, d values
    std::vector<std::vector<float>> bn_shift;
};

class MedAsrModel : public harkwell_model {
public:
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    MedAsrHParams hp;
    MedAsrWeights w;
    core::ModelWeights weights;  // weight context, buffer and backends, freed in the safe order
    std::unique_ptr<MelFrontend> frontend;
};

class MedAsrSession : public harkwell_session {
public:
    void on_scratch_released() override { last_output = nullptr; }

    ggml_tensor * last_output = nullptr;
    std::vector<float> mel;      // frame-major, one utterance
    std::vector<float> enc_out;  // debug copy of the encoder output
    std::vector<float> logits;   // [T x V] an utterance; a batch's items at a stride of the longest
};

struct EncoderBuild {
    ggml_tensor * mel_in = nullptr;         // "mel.in" F32 [M, T, 1, B]
    ggml_tensor * positions = nullptr;      // "enc.positions" I32 [T2]
    ggml_tensor * attn_pad_mask = nullptr;  // "enc.attn_pad_mask" F32 [T2, 1, 1, B]
    ggml_tensor * conv_pad_mask = nullptr;  // "enc.conv_pad_mask" F32 [T2, 1, B, 1]
    std::vector<ggml_tensor *> bn_scale;    // "enc.block.%d.conv_bn.scale" F32 [d]
    std::vector<ggml_tensor *> bn_shift;    // "enc.block.%d.conv_bn.bias"
    ggml_tensor * subsampling_out = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * post_ff1 = nullptr, * post_attn = nullptr, * post_conv = nullptr, * post_ff2 = nullptr;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * logits_raw = nullptr;     // "enc.ctc_logits.raw" [V, T2, B]
    ggml_tensor * logits = nullptr;         // "enc.ctc_logits" [T2, V, B]
    ggml_tensor * output = nullptr;         // what the runs read: the raw logits, or the subsampling without blocks
    ggml_cgraph * graph = nullptr;
};

// ---- model (load.cpp, hparams.cpp, weights.cpp) ----
void apply_family_invariants(MedAsrModel & model);
harkwell_status read_medasr_hparams(const gguf_context * gguf, MedAsrHParams & hp);
harkwell_status build_medasr_weights(ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w);
harkwell_status fuse_batch_norm(const gguf_context * gguf, ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w);
MelConfig mel_config(const MedAsrHParams & hp, const std::vector<float> & window, const std::vector<float> & bank_file);

// ---- graph (encoder.cpp) ----
EncoderBuild build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHParams & hp, int n_mel_frames,
                                 const char * backend_name, int n_batch, bool use_masks);
int graph_nodes(const MedAsrHParams & hp);
size_t compute_ctx_bytes(const MedAsrHParams & hp);

// ---- runs and decoding (run.cpp) ----
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams & hp);
int64_t medasr_max_audio_ms(const MedAsrHParams & hp);
// Encoder frames of an utterance of F mel frames: two valid stride-S convolutions of kernel Ks.
int expected_encoder_frames(const MedAsrHParams & hp, int F);
// Greedy CTC over n_frames rows of vocab logits; ids 1, 2 and 3 are never emitted but merge with their repeats.
void decode_ctc_greedy(const float * logits, int vocab, int n_frames, int blank_id, std::vector<int32_t> & tokens,
                       std::vector<int32_t> & frames);
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
// The padded batch (core/padded_batch.h) of CTC logits; the arch table's run_batch is this with MedASR's own
// plan (an empty `plan`) and lanes.
harkwell_status run_batch_planned(harkwell_session * session, const float * const * pcm_list,
                                  const int32_t * n_samples_list, int32_t n, const harkwell_run_params * params,
                                  const BatchPlan & plan, int lanes = 0);

}  // namespace harkwell::medasr
