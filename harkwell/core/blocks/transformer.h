#pragma once
// Pre-norm transformer encoder pieces as ggml graph fragments: the attention core shared with the
// encoder-decoder caches, the encoder block of the Whisper kind (also the Voxtral, Qwen3-ASR and Moss
// encoders, the FunASR-Nano adaptor and the Moonshine streaming encoder) and the two-convolution stem in
// front of it. Builders only add nodes; the caller owns the context and computes the graph. Shapes are ggml
// order: a sequence is [d, T, B].
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

namespace harkwell::core {
class Binder;
}

namespace harkwell::transformer {

// Weights of one encoder block, borrowed from the family. "or none" tensors may be null: their term is
// skipped. A = n_heads * head_dim, the attention width.
struct EncoderBlockView {
    ggml_tensor * norm_attn_w = nullptr;  // [d]
    ggml_tensor * norm_attn_b = nullptr;  // [d] or none
    ggml_tensor * q_w = nullptr;          // [d, A]
    ggml_tensor * q_b = nullptr;          // [A] or none
    ggml_tensor * k_w = nullptr;          // [d, A]
    ggml_tensor * k_b = nullptr;          // [A] or none
    ggml_tensor * v_w = nullptr;          // [d, A]
    ggml_tensor * v_b = nullptr;          // [A] or none
    ggml_tensor * out_w = nullptr;        // [A, d]
    ggml_tensor * out_b = nullptr;        // [d] or none
    ggml_tensor * norm_ffn_w = nullptr;   // [d]
    ggml_tensor * norm_ffn_b = nullptr;   // [d] or none
    ggml_tensor * fc1_w = nullptr;        // [d, F]
    ggml_tensor * fc1_b = nullptr;        // [F] or none
    ggml_tensor * fc2_w = nullptr;        // [F, d]
    ggml_tensor * fc2_b = nullptr;        // [d] or none
};

// A family's names of one block's parts after its prefix, in EncoderBlockView's order; each names a ".weight"
// and a ".bias" (the key none without key_bias).
struct EncoderBlockNames {
    const char * norm_attn = ".norm_attn";
    const char * q = ".attn.q";
    const char * k = ".attn.k";
    const char * v = ".attn.v";
    const char * out = ".attn.out";
    const char * norm_ffn = ".norm_ffn";
    const char * fc1 = ".ffn.fc1";
    const char * fc2 = ".ffn.fc2";
    bool key_bias = true;
};

// Binds one block's tensors under `prefix` ("enc.blocks.3") by `names`, in that order; matrices of the types
// `matrix`, the rest F32; d wide, f the feed-forward width. A failure is the binder's.
void bind_encoder_block(core::Binder & b, const std::string & prefix, int64_t d, int64_t f,
                        const std::vector<ggml_type> & matrix, const EncoderBlockNames & names, EncoderBlockView & out);

enum class Activation { GeluErf, Relu };

// How attention runs.
struct AttnOpts {
    bool use_flash = false;
    int32_t head_pad = 0;  // > 1: heads zero-extended to a multiple of this inside the attention only
    float scale = 0.0f;    // of the scores; 0: 1/sqrt(head_dim) of the real head, also when the heads are widened
    // Added to the raw scores q.k before the scale, [Tk, Tq or 1, 1 or H, 1 or B] or null: softmax((s + bias) scale
    // + mask). Relative-position scores, or a padding mask [Tk, 1, 1, B] that the add broadcasts over the query rows
    // (`mask` repeats it into [Tk, Tq]). The fused kernel has no such term: with one, the explicit path runs.
    ggml_tensor * score_bias = nullptr;
};

struct EncoderBlockParams {
    int32_t n_heads = 0;
    int32_t head_dim = 0;  // 0: d / n_heads
    float norm_eps = 1e-5f;
    Activation activation = Activation::GeluErf;
    AttnOpts attn;
    // Additive key mask [T, T, 1, B] (or [T, T, 1, 1] for every item), F32 or F16; 0 visible, -inf or -1e30
    // hidden. A padding mask [T, 1, 1, B] is repeated over the query rows. Null: every frame sees every frame.
    ggml_tensor * mask = nullptr;
};

// Scaled dot-product attention. q [hd, Tq, H, B]; k, v [hd, Tk, Hkv, B] (views are fine; H a multiple of
// Hkv); mask additive to the scaled scores [Tk, Tq or 1, 1 or H, 1 or B] or null. Returns [hd * H, Tq, B].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     const AttnOpts & opts);

// x [A, T, B] -> [hd, T, H, B] contiguous, ready for attend().
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, int64_t head_dim, int64_t n_heads);

// (x - mean) / sqrt(var + eps) * w (+ b) over the first dimension.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps);

// x + Wout attn(LN(x)) (+ bias), then + W2 act(W1 LN(x) + b1) + b2. x [d, T, B] -> [d, T, B]; null when
// the head geometry does not divide.
ggml_tensor * build_encoder_block(ggml_context * ctx, ggml_tensor * x, const EncoderBlockView & view,
                                  const EncoderBlockParams & params);

// Two 1-D convolutions over time: kernel 3 stride 1 pad 1 + GELU, kernel 3 stride 2 pad 1 + GELU.
struct ConvStemView {
    ggml_tensor * conv0_w = nullptr;  // [3, n_mels, d], F32 or F16
    ggml_tensor * conv0_b = nullptr;  // [d]
    ggml_tensor * conv1_w = nullptr;  // [3, d, d]
    ggml_tensor * conv1_b = nullptr;  // [d]
};

// Binds "enc.conv.0.weight" [3, n_mels, d], "enc.conv.0.bias" [d], "enc.conv.1.weight" [3, d, d] and
// "enc.conv.1.bias" [d], in that order (kernels F32 or F16). A failure is the binder's.
void bind_conv_stem(core::Binder & b, int64_t n_mels, int64_t d, ConvStemView & out);

// mel [n_mels, T, B] (the bins of a frame contiguous) -> [d, (T - 1) / 2 + 1, B]. With `conv0_out`, the
// first convolution's output (after its GELU) as [d, T, B] is made too and handed out there.
ggml_tensor * build_conv_stem(ggml_context * ctx, ggml_tensor * mel, const ConvStemView & view,
                              ggml_tensor ** conv0_out = nullptr);

}  // namespace harkwell::transformer
