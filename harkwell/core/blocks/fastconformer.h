#pragma once
// FastConformer assembly shared by the conformer families (Parakeet and its embedded Sortformer, Cohere,
// Canary, Canary-Qwen; MedASR takes the batch-norm folding): binding of the subsampling and the blocks by
// their GGUF names, batch norm folded into a per-channel scale and shift at load, the relative-position
// table and the chunked attention mask the runs upload, and the encoder graph (subsampling, optional input
// scaling, the blocks of conformer.h). Builders only add nodes; shapes are ggml order.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/blocks/conformer.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "harkwell.h"

namespace harkwell::fastconformer {

// One block as a family holds it: the view the block builder reads (bn_scale / bn_shift filled by
// fuse_batch_norm; conv_ln_* = the "conv.bn" weight and bias for layer-norm models) and the raw statistics.
struct Block {
    conformer::BlockView view;
    ggml_tensor * bn_weight = nullptr;  // [D] "conv.bn.weight"
    ggml_tensor * bn_bias = nullptr;    // [D] "conv.bn.bias"
    ggml_tensor * bn_mean = nullptr;    // [D] batch norm only
    ggml_tensor * bn_var = nullptr;     // [D] batch norm only
};

struct Dims {
    int32_t n_layers = 0;
    int32_t d_model = 0;   // D
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    bool use_bias = false;    // biases of the linear layers and convolutions; absent ones stay null
    bool batch_norm = true;   // false: the convolution module normalises with "conv.bn" as a layer norm
};

// Binds "<prefix>%d.<tensor>" for every block (prefix "enc.blocks." or an embedded model's own), in the
// family order: per block the tensors without bias in position order, then the biases. 0, 1 for a null
// context or a bad geometry, 4 at the first missing or mismatching tensor (logged by find_tensor).
harkwell_status bind_blocks(ggml_context * ctx, const Dims & dims, const char * prefix, const char * label,
                            std::vector<Block> & out);

// Binds "<prefix>conv.{0,2,3,5,6}.{weight,bias}" and "<prefix>out.{weight,bias}" (prefix "enc.pre_encode.").
// freq_bins = mel bins left after the three stride-2 stages (freq_bins_after_subsampling). 0, 1 or 4.
harkwell_status bind_pre_encode(ggml_context * ctx, int32_t channels, int64_t freq_bins, int32_t d_model,
                                const char * prefix, const char * label, conformer::PreEncodeView & out);

// Lengths after each stride-2 stage: n -> (n - 1) / 2 + 1, or n / 2 + 1 with causal padding.
std::array<int64_t, 3> subsampled_lengths(int64_t n, bool causal);
inline int64_t freq_bins_after_subsampling(int64_t n_mels, bool causal) { return subsampled_lengths(n_mels, causal)[2]; }

// scale = w / sqrt(var + eps), shift = b - mean * scale, in single precision.
void fold_batch_norm(const float * w, const float * b, const float * mean, const float * var, int64_t n, float eps,
                     float * scale, float * shift);

struct BnStats {
    ggml_tensor * weight = nullptr;
    ggml_tensor * bias = nullptr;
    ggml_tensor * mean = nullptr;
    ggml_tensor * var = nullptr;
};

// Reads the four statistics (F32, n values each) from their backend and folds them into host vectors.
// False after "<label> fuse_batch_norm: missing raw BN tensor at layer %d" or a size message.
bool read_folded_batch_norm(const BnStats & bn, int layer, float eps, const char * label, std::vector<float> & scale,
                            std::vector<float> & shift);

// Creates bn_scale / bn_shift [D] for every block in a new context allocated on `backend` and fills them
// from each block's statistics (eps 1e-5 in every family). The context and buffer go to the caller, who
// frees them with the model. No blocks: nothing, 0. 8 when the context or buffer cannot be made, 4 for
// missing statistics.
harkwell_status fuse_batch_norm(std::span<Block> blocks, ggml_backend_t backend, float eps, const char * label,
                                ggml_context *& out_ctx, ggml_backend_buffer_t & out_buffer);

// The F16 pointwise weights of every block (pointwise1, then pointwise2) for
// load_common::promote_conv_pw_f16_to_f32_on_cpu.
std::vector<load_common::F32Slot> conv_pw_slots(std::span<Block> blocks);

// Rows of the positional input for T encoder frames and the distance its row 0 stands for. Limited regular
// attention (both sides >= 0, not chunked): att_left + att_right + 1 rows from +att_left down; otherwise
// 2T - 1 rows centred on row T - 1.
struct RelPosGeometry {
    int64_t rows = 0;
    int64_t centre = 0;
};
RelPosGeometry rel_pos_geometry(int64_t T, int32_t att_left, int32_t att_right, bool chunked);

// [d, rows] table: row p encodes x = centre - p as sin / cos pairs (element 2i: sin(x f_i), 2i + 1:
// cos(x f_i), f_i = exp(2i * -ln(10000) / d)), in single precision.
std::vector<float> rel_pos_table(int64_t d, const RelPosGeometry & geometry);

// M x M additive mask of chunked attention: chunks of att_right + 1 frames, each seeing its own chunk and
// att_left / chunk earlier ones (one chunk of everything when att_right < 0).
std::vector<float> chunked_attention_mask(int64_t M, int32_t att_left, int32_t att_right);

struct EncoderWeights {
    conformer::PreEncodeView pre_encode;
    std::span<const Block> blocks;
};

struct EncoderParams {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    bool xscaling = false;       // subsampled frames times sqrt(D)
    int32_t att_left = -1;       // both >= 0 and not chunked: limited regular attention
    int32_t att_right = -1;
    bool chunked = false;        // chunked attention through an "attn.chunked_mask.in" input
    int32_t conv_left = -1;      // either < 0: symmetric (K - 1) / 2
    int32_t conv_right = -1;
    bool batch_norm = true;      // false: layer-norm convolution module
    uint32_t flash_kv_type = GGML_TYPE_COUNT;  // see conformer::BlockParams
    bool use_flash = true;
    conformer::ConvPolicy policy;
    int32_t n_batch = 1;
    bool padded = false;         // a padded batch: valid, padding and convolution masks are inputs
    const char * name_prefix = "enc.pre_encode";
    const char * label = "conformer";
    const conformer::BlockObserver * block0_observer = nullptr;
    // Between the subsampling (and scaling) and the first block: speaker kernels, frame gathers. May change T.
    std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> after_subsampling;
};

// Inputs the caller fills after allocation, and what the graph gives. Null members were not made.
struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;         // "mel.in" F32 [n_mel_frames, n_mels, 1, B]
    ggml_tensor * pos_emb = nullptr;        // "pos_emb.in" F32 [D, rows]: rel_pos_table(rel_pos_geometry(T, ...))
    ggml_tensor * chunked_mask = nullptr;   // "attn.chunked_mask.in" F32 [T, T, 1, 1]
    ggml_tensor * attn_pad_mask = nullptr;  // "attn.pad_mask.in" F32 [T, 1, 1, B] (fill_keypad_mask)
    ggml_tensor * conv_pad_mask = nullptr;  // "conv.pad_mask.batch.in" F32 [T, 1, B, 1] (fill_valid_frame_mask)
    conformer::PreEncodeValidMasks valid_masks;  // subsampled_lengths of each item, per stage
    ggml_tensor * pre_encode_out = nullptr; // "enc.pre_encode.out" [D, T, B]
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * enc_final = nullptr;      // "enc.final" [D, T, B]; null when the build failed (logged)
    int64_t T = 0;                          // encoder frames the blocks saw
};

EncoderGraph build_encoder(ggml_context * ctx, const EncoderWeights & weights, const EncoderParams & params,
                           int64_t n_mel_frames, int64_t n_mels);

}  // namespace harkwell::fastconformer
