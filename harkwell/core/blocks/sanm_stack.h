#pragma once
// What the SANM-encoder families share beyond the single block: binding one block's thirteen tensors by
// their GGUF names, and a stack of residual blocks whose first, middle and last outputs carry their layer
// index in their names (so tensor dumps line up with the reference's layers).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/key_reader.h"
#include "core/blocks/sanm.h"
#include "harkwell.h"

namespace harkwell::sanm {

// Binds "<prefix>.norm_attn.weight" ... "<prefix>.ffn.fc2.bias" in SanmBlockView order: matrices of any
// matrix type, the FSMN taps F32 or F16 [K, 1, d_model], norms and biases F32. 0, or 4 at the first missing
// or mismatching tensor (logged by find_tensor with `label`).
harkwell_status bind_block(ggml_context * ctx, const std::string & prefix, int64_t d_in, int64_t d_model, int64_t d_ff,
                           int64_t kernel_size, const char * label, SanmBlockView & out);

struct StackNames {
    const char * format;   // "enc.encoders.%d.out"
    ggml_tensor ** first;  // output of block 0
    ggml_tensor ** mid;    // of block m / 2
    ggml_tensor ** last;   // of block m - 1
};

// sanm_block_residual over every block in order; the three named outputs are marked for dumping. With no
// blocks x comes back unchanged and the three slots are left as they were.
ggml_tensor * residual_stack(ggml_context * ctx, ggml_tensor * x, std::span<const SanmBlockView> blocks,
                             const SanmBlockParams & params, const StackNames & names);

// The SANM encoder of SenseVoice and FunASR-Nano: a first block projecting d_in to d_model, residual blocks, a
// layer norm, the "tp" residual blocks and their layer norm.
struct EncoderWeights {
    SanmBlockView encoders0;  // input width d_in
    std::vector<SanmBlockView> encoders;
    ggml_tensor * after_norm_w = nullptr, * after_norm_b = nullptr;
    std::vector<SanmBlockView> tp_encoders;
    ggml_tensor * tp_norm_w = nullptr, * tp_norm_b = nullptr;
};

struct EncoderSizes {
    int64_t d_in = 0, d_model = 0, d_ff = 0, kernel_size = 0;
    int n_blocks = 0;   // encoders0 included
    int tp_blocks = 0;
};

// The encoder's keys, the same under every family's "stt.<family>.encoder." prefix.
struct EncoderHParams {
    int32_t n_blocks = 0;
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;

    EncoderSizes sizes() const { return {d_input, d_model, d_ff, kernel_size, n_blocks, tp_blocks}; }
};

// n_blocks, tp_blocks, d_model, d_input, n_heads, d_ff, kernel_size, sanm_shift, attention_type and
// normalize_before (true when absent) under `prefix`, in that order.
void read_encoder_keys(core::KeyReader & r, const std::string & prefix, EncoderHParams & hp);

// 0, or 4 after "<family>: encoder hparams invalid (...)" unless n_blocks >= 2, tp_blocks >= 0, the widths and
// heads are positive and the kernel positive and odd, or after "<family>: encoder d_model (D) not divisible by
// n_heads (H)".
harkwell_status check_encoder(const EncoderHParams & hp, const char * family);

// Binds "enc.encoders0.0", the n_blocks - 1 "enc.encoders.<i>", "enc.after_norm", the "enc.tp_encoders.<i>" and
// "enc.tp_norm", in that order. Blocks are grown one by one: a count the file does not back fails at its first
// missing tensor, not in an allocation sized by the count. 0, or 4 at the first failure (logged with `label`).
harkwell_status bind_encoder(ggml_context * ctx, const EncoderSizes & sizes, const char * label, EncoderWeights & w);

// The stages of one encoder graph; embed is the caller's (the input, "enc.embed.out"), the rest are marked for
// the dumps under their "enc.*.out" names.
struct EncoderTaps {
    ggml_tensor * embed = nullptr;
    ggml_tensor * encoders0 = nullptr;
    ggml_tensor * encoders_first = nullptr, * encoders_mid = nullptr, * encoders_last = nullptr;
    ggml_tensor * after_norm = nullptr;
    ggml_tensor * tp_first = nullptr, * tp_mid = nullptr, * tp_last = nullptr;
    ggml_tensor * tp_norm = nullptr;
};

// x [d_in, T, B] -> [d_model, T, B] after the tp norm, each stage kept in `taps`.
ggml_tensor * encoder(ggml_context * ctx, ggml_tensor * x, const EncoderWeights & w, const SanmBlockParams & params,
                      EncoderTaps & taps);

// The dumps of the taps, "encoder.embed.pos_added" to "encoder.tp_norm"; a middle or last block only where it is
// another block than the one before.
void dump_taps(const EncoderTaps & taps);

}  // namespace harkwell::sanm
