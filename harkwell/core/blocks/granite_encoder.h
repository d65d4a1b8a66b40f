#pragma once
// The conformer block both Granite speech encoders are built from: half-step feed-forward, block-local Shaw
// attention (shaw_attn.h), a GLU / depthwise / batch-norm / SiLU convolution module and a closing layer norm,
// plus the host side every run needs: stacked mel frames, the distance table and the last block's mask, and
// the batch-norm folding at load. What each family does between blocks (captures, CTC self-conditioning)
// stays in the family.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/frontends/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "harkwell.h"

namespace harkwell::core {
class Binder;
}

namespace harkwell::granite_conformer {

// The 34 tensors of one block in file order; the two fused batch-norm slots are filled after load.
enum EncSlot : int {
    kNormFf1W, kNormFf1B, kFf1UpW, kFf1UpB, kFf1DownW, kFf1DownB, kNormAttnW, kNormAttnB, kAttnQW, kAttnKvW,
    kAttnOutW, kAttnOutB, kAttnRelPos, kNormConvW, kNormConvB, kConvPw1W, kConvPw1B, kConvDwW, kBnW, kBnB,
    kBnMean, kBnVar, kConvPw2W, kConvPw2B, kBnScale, kBnShift, kNormFf2W, kNormFf2B, kFf2UpW, kFf2UpB,
    kFf2DownW, kFf2DownB, kNormPostW, kNormPostB, kEncSlots
};

struct EncBlock {
    std::array<ggml_tensor *, kEncSlots> t{};
};

// A family's names of a block's stored tensors after "enc.blocks.<l>.", in slot order (none for the fused slots).
using EncNames = std::array<const char *, kEncSlots>;

// A block's sizes as the file gives them: width H, feed-forward H * ff_mult, attention n_heads * head_dim,
// convolution channels H * conv_expansion.
struct EncSizes {
    int64_t hidden = 0, ff_mult = 0, n_heads = 0, head_dim = 0, max_pos_emb = 0, conv_kernel = 0, conv_expansion = 0;
};
template <class HParams>
EncSizes enc_sizes_of(const HParams & hp) {
    return {hp.enc_hidden, hp.enc_ff_mult, hp.enc_n_heads, hp.enc_head_dim, hp.enc_max_pos_emb, hp.enc_conv_kernel,
            hp.enc_conv_expansion};
}

// The encoder's input projection and its CTC head with the self-conditioning bypass, C classes wide.
struct EncoderEnds {
    ggml_tensor * enc_in_w = nullptr, * enc_in_b = nullptr;          // [input_dim, H] / [H]
    ggml_tensor * ctc_proj_w = nullptr, * ctc_proj_b = nullptr;      // [H, C] / [C]
    ggml_tensor * ctc_bypass_w = nullptr, * ctc_bypass_b = nullptr;  // [C, H] / [H]
};

// "enc.input_linear", "enc.ctc_proj" and "enc.ctc_bypass", each ".weight" then ".bias": matrices of the core's
// matrix types, biases F32. A failure is the binder's.
void bind_ends(core::Binder & b, int64_t input_dim, int64_t hidden, int64_t classes, EncoderEnds & out);

// Binds n_layers blocks by the family's names (matrices of the core's matrix types, convolution kernels F32 or
// F16, the rest F32) up to the layer of the binder's first failure. Only whole blocks are kept, appended as
// they bind: a hostile count is never a vector's size.
void bind_blocks(core::Binder & b, const EncNames & names, const EncSizes & sizes, int n_layers,
                 std::vector<EncBlock> & blocks);

// Sizes and graph inputs shared by the blocks of one encoder graph.
struct EncGeometry {
    int hidden = 0;
    int n_heads = 0;
    int head_dim = 0;
    int conv_kernel = 0;      // odd
    int conv_expansion = 0;
    int context_size = 0;     // S
    int n_blocks = 0;         // ceil(T / S)
    int T = 0;
    ggml_tensor * dists = nullptr;     // I32 [S * S]
    ggml_tensor * mask = nullptr;      // F32 [S, S, n_blocks]
    ggml_tensor * zero_pad = nullptr;  // F32 [hidden, n_blocks * S - T, 1] or none when nothing is added
};

// The graph inputs of an encoder over T frames in blocks of S, named as the dumps and runs find them.
struct EncInputs {
    ggml_tensor * mel_in = nullptr;           // "enc.mel_in" [input_dim, T]
    ggml_tensor * attention_dists = nullptr;  // "enc.attention_dists" I32 [S * S]
    ggml_tensor * last_block_mask = nullptr;  // "enc.last_block_mask" [S, S, n_blocks]
    ggml_tensor * zero_pad = nullptr;         // "enc.zero_pad" [H, n_blocks * S - T] or none
    int32_t n_blocks = 0;
    int32_t last_block_len = 0;
};

// Makes `in`'s inputs for T >= 1 frames of input_dim values and answers the geometry the blocks read, whose
// sizes come from `dims` (hidden ... context_size).
EncGeometry make_inputs(ggml_context * ctx, int T, int input_dim, EncGeometry dims, EncInputs & in);

// The same with the sizes of a family's "enc_" hyper-parameters.
template <class HParams>
EncGeometry make_inputs(ggml_context * ctx, const HParams & hp, int T, EncInputs & in) {
    EncGeometry dims;
    dims.hidden = hp.enc_hidden;
    dims.n_heads = hp.enc_n_heads;
    dims.head_dim = hp.enc_head_dim;
    dims.conv_kernel = hp.enc_conv_kernel;
    dims.conv_expansion = hp.enc_conv_expansion;
    dims.context_size = hp.enc_context_size;
    return make_inputs(ctx, T, hp.enc_input_dim, dims, in);
}

// Log-mel frames of the samples stacked in pairs: frame t = mel frames 2t and 2t + 1 (T * 2 * n_mels floats,
// frame-major). An odd last frame is dropped. 1 for no samples or fewer than two frames; the front end's
// status; 4 (logged with `label`) for a mel row shorter than its frames.
harkwell_status stack_mel_frames(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                                 const char * label, std::vector<float> & out, int & n_frames);
// Entry i * S + j = clamp(i - j, -S, S) + max_pos_emb: the relative-position row of query i and key j.
std::vector<int32_t> attention_dists(int context_size, int max_pos_emb);
// S x S zeros; with 0 < v < S the keys v.. of every row get a large finite negative.
std::vector<float> last_block_mask(int context_size, int n_real);
// Uploads the distance table, the block mask (zeros, the last block's slice when it is short) and zero_pad.
void upload_inputs(const EncGeometry & g, int max_pos_emb);

// The block's state after its first four modules (feed-forward, attention, convolution, feed-forward).
using BlockTaps = std::array<ggml_tensor *, 4>;

// One block: [hidden, T] -> [hidden, T], or null when the attention refuses (logged). `taps`, when given,
// receives the block's state after each of its first four modules.
ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * x, const EncBlock & block, const EncGeometry & g,
                            BlockTaps * taps = nullptr);

// Creates the scale / shift slots of every block on `backend` from its batch-norm statistics (eps 1e-5). The
// context and buffer go to the caller. 0, 7 (logged "<label>: BatchNorm-fusion ... — out of memory.") or 4.
harkwell_status fuse_batch_norm(std::span<EncBlock> blocks, int64_t channels, ggml_backend_t backend, const char * label,
                                ggml_context *& out_ctx, ggml_backend_buffer_t & out_buffer);

}  // namespace harkwell::granite_conformer
