#pragma once
// GigaAM: its own log-mel front end (stored window and filter bank) -> two stride-2 1-D convolutions ->
// conformer blocks with rotary self-attention and a layer-norm convolution module -> a CTC head or an RNN
// transducer (one LSTM layer, ReLU joint), both decoded greedily on the host.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/batch.h"
#include "core/frontends/frontend_keys.h"
#include "core/host_decode.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/tokenizer.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell::gigaam {

inline constexpr const char * k_default_variant = "gigaam-v3-e2e-rnnt";
inline constexpr int k_max_audio_s = 25;
inline constexpr int k_ms_per_frame = 40;       // one encoder frame in every result entry
inline constexpr int k_max_symbols = 10;        // non-blank symbols per frame in a run
inline constexpr int k_lookahead = 32;          // frames per joint product while the predictor is unchanged
inline constexpr size_t k_compute_ctx_bytes = size_t{4} << 20;

extern const ArchOps arch;

struct GigaamHParams : core::FrontendHParams {
    bool is_ctc = false;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    int32_t head_feat_in = 0;       // CTC
    int32_t head_num_classes = 0;   // CTC, blank included
    int32_t pred_hidden = 0;        // RNNT
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_n_classes = 0;
    std::string joint_activation;
};

struct GigaamBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr, * ff1_linear1_b = nullptr;  // [d, d_ff]
    ggml_tensor * ff1_linear2_w = nullptr, * ff1_linear2_b = nullptr;  // [d_ff, d]
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * pointwise1_w = nullptr, * pointwise1_b = nullptr;    // [1, d, 2d]
    ggml_tensor * depthwise_w = nullptr, * depthwise_b = nullptr;      // [K, 1, d]
    ggml_tensor * conv_ln_w = nullptr, * conv_ln_b = nullptr;
    ggml_tensor * pointwise2_w = nullptr, * pointwise2_b = nullptr;    // [1, d, d]
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * linear_q_w = nullptr, * linear_q_b = nullptr;        // [d, d]
    ggml_tensor * linear_k_w = nullptr, * linear_k_b = nullptr;
    ggml_tensor * linear_v_w = nullptr, * linear_v_b = nullptr;
    ggml_tensor * linear_out_w = nullptr, * linear_out_b = nullptr;
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr, * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr, * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr, * norm_out_b = nullptr;
};

struct GigaamPredictor {
    struct LstmLayer {
        ggml_tensor * wx = nullptr;    // [H, 4H]
        ggml_tensor * wh = nullptr;    // [H, 4H]
        ggml_tensor * bias = nullptr;  // [4H]
    };
    ggml_tensor * embed = nullptr;     // [H, pred_vocab]
    std::vector<LstmLayer> lstm;
};

struct GigaamWeights {
    ggml_tensor * mel_filterbank = nullptr;  // [n_bins, num_mels]
    ggml_tensor * window = nullptr;          // [win_length]
    ggml_tensor * conv0_w = nullptr;         // [Ks, feat_in, d]
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv2_w = nullptr;         // [Ks, d, d]
    ggml_tensor * conv2_b = nullptr;
    std::vector<GigaamBlock> blocks;
    GigaamPredictor pred;                    // RNNT
    ggml_tensor * joint_enc_w = nullptr, * joint_enc_b = nullptr;    // [d, J]
    ggml_tensor * joint_pred_w = nullptr, * joint_pred_b = nullptr;  // [H, J]
    ggml_tensor * joint_out_w = nullptr, * joint_out_b = nullptr;    // [J, classes]
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;                // CTC: [1, d, classes]
};

// Host F32 copies of the decoder weights, made once at load (row-major, rows = ne1).
struct HostDecoderWeights {
    std::vector<float> embed;                      // pred_vocab rows of H
    std::vector<host_decode::LstmLayer> lstm;      // per LSTM layer: Wx, Wh, bias
    host_decode::Joint joint;                      // enc, pred and out halves
    std::vector<float> ctc_w;                      // classes rows of d
    std::vector<float> ctc_b;
};

class GigaamMelFrontend {
public:
    void init(const GigaamHParams & hp, const GigaamWeights & w);
    // Channel-major log-mel (band m, frame t at m * F + t): 0, or 1 for null samples or fewer than one window.
    int compute(const float * pcm, uint64_t n_samples, std::vector<float> & out, int32_t & n_frames,
                int n_threads) const;

    int32_t n_bins = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::vector<float> window;      // win_length values
    std::vector<float> filterbank;  // num_mels rows of n_bins
};


class GigaamModel : public harkwell_model {
public:
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    GigaamHParams hp;
    GigaamWeights w;
    GigaamMelFrontend frontend;
    core::ModelWeights weights;  // weight context, buffer and backends, freed in the safe order
    HostDecoderWeights host_decoder;
};

class GigaamSession : public harkwell_session {
public:
    void on_scratch_released() override { last_enc_out = nullptr; }

    ggml_tensor * last_enc_out = nullptr;
    std::vector<float> mel_features;  // one utterance's log-mel
    std::vector<float> encoded_host;  // one utterance's encoder output read back, frame-major
};

struct GigaamEncoderGraph {
    ggml_tensor * mel_in = nullptr;         // "mel.in" F32 [n, num_mels, B]
    ggml_tensor * output = nullptr;         // "enc.out" [T, d, B]
    ggml_tensor * attn_pad_mask = nullptr;  // "enc.attn_pad_mask" F32 [T, 1, 1, B]
    ggml_tensor * conv_pad_mask = nullptr;  // "enc.conv_pad_mask" F32 [T, 1, B, 1]
    ggml_tensor * pre_mask_s1 = nullptr;    // "enc.pre_encode.mask_s1" F32 [(n - 1) / 2 + 1, 1, B]
    ggml_tensor * pre_mask_s2 = nullptr;    // "enc.pre_encode.mask_s2" F32 [(n - 1) / 4 + 1, 1, B]
    ggml_tensor * subsample_out = nullptr;  // "enc.subsample.out" [d, T, B]
    ggml_tensor * positions = nullptr;      // "enc.positions" I32 [T]
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * mid_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * encoded = nullptr;        // "rnnt.encoded" [d, T, B]
    int32_t mid_index = -1;
    int32_t last_index = -1;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * block0_after_attn = nullptr;
    ggml_tensor * block0_after_conv = nullptr;
    ggml_cgraph * graph = nullptr;
};

// ---- model (load.cpp, hparams.cpp, weights.cpp) ----
void apply_family_invariants(GigaamModel & model);
harkwell_status read_gigaam_hparams(const gguf_context * gguf, GigaamHParams & hp);
harkwell_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w);
harkwell_status build_host_decoder_weights(const GigaamWeights & w, const GigaamHParams & hp, HostDecoderWeights & host);

// ---- graph (encoder.cpp) ----
GigaamEncoderGraph build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHParams & hp,
                                       int n_mel_frames, const char * backend_name, int n_batch, bool use_masks);
// Nodes of the encoder graph (8192, more for a deeper file) and the metadata context that holds it.
int graph_nodes(const GigaamHParams & hp);
size_t compute_ctx_bytes(const GigaamHParams & hp);

// ---- decoding and runs (decode.cpp, run.cpp) ----
// Greedy transducer decoding of T frames of d floats, at most max_symbols symbols per frame (<= 0: no limit).
harkwell_status decode_rnnt_greedy(const HostDecoderWeights & host, const GigaamHParams & hp, const float * enc, int T,
                                   int max_symbols, std::vector<int32_t> & ids, std::vector<int32_t> & frames);
// Greedy CTC: 0, or 1 for bad sizes or host weights of the wrong size.
harkwell_status decode_ctc_greedy(const HostDecoderWeights & host, const GigaamHParams & hp, const float * enc, int T,
                                  std::vector<int32_t> & ids, std::vector<int32_t> & frames);
// The ids a decode emits, the encoder frame of each, and its status and time.
struct DecodedTokens {
    std::vector<int32_t> ids, frames;
    harkwell_status status = HARKWELL_OK;
    int64_t us = 0;
};
// Decodes T frames of `enc` (touches no session: a batch decodes its items at once); item >= 0 is the
// utterance's index in a batch.
DecodedTokens decode_tokens(const GigaamModel & model, const float * enc, int T, int width, int item);
// Installs a decode as the session's result; a failed decode's status is returned and nothing installed.
harkwell_status install_tokens(GigaamSession & session, const GigaamModel & model, const DecodedTokens & decoded);
// Decodes T frames of `enc` and installs the result; item >= 0 is the utterance's index in a batch.
harkwell_status decode_and_populate(GigaamSession & session, const GigaamModel & model, const float * enc, int T,
                                    int width, int item);
// Encoder frames each utterance of a batch decodes: all T, or with masks its own (F - 1) / 4 + 1.
std::vector<int> valid_lengths(const std::vector<int> & mel_frames, int T, bool masks);
harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples, const harkwell_run_params * params);
// The padded batch (core/padded_batch.h) of conformer encodes and host decodes; the arch table's run_batch
// is this with GigaAM's own plan (an empty `plan`) and lanes.
harkwell_status run_batch_planned(harkwell_session * session, const float * const * pcm_list,
                                  const int32_t * n_samples_list, int32_t n, const harkwell_run_params * params,
                                  const BatchPlan & plan, int lanes = 0);

}  // namespace harkwell::gigaam
