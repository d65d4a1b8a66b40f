// SANM block binding and the residual stack.
#include "core/blocks/sanm_stack.h"

#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/weights.h"

namespace harkwell::sanm {

// Only stores what the reader delivers. Ranges are judged afterwards by check_encoder, which does
// not look at sanm_shift, attention_type or normalize_before.
void read_encoder_keys(core::KeyReader & r, const std::string & prefix, EncoderHParams & hp) {
    // Returns a temporary string; the c_str() taken from it stays valid until the end of the full
    // call expression, so it must not be kept in a variable.
    const auto key = [&](const char * name) { return prefix + name; };
    r.u32(key("n_blocks").c_str(), hp.n_blocks);
    r.u32(key("tp_blocks").c_str(), hp.tp_blocks);
    r.u32(key("d_model").c_str(), hp.d_model);
    r.u32(key("d_input").c_str(), hp.d_input);
    r.u32(key("n_heads").c_str(), hp.n_heads);
    r.u32(key("d_ff").c_str(), hp.d_ff);
    r.u32(key("kernel_size").c_str(), hp.kernel_size);
    r.u32(key("sanm_shift").c_str(), hp.sanm_shift);
    r.str(key("attention_type").c_str(), hp.attention_type);
    r.flag(key("normalize_before").c_str(), hp.normalize_before, true);
}

// At least two blocks are required because encoders0 is one of them: the residual stack then has a
// block to run, and its first, middle and last taps are set. tp_blocks may be 0. An even kernel is
// refused because symmetric padding of (K - 1) / 2 would shorten the sequence.
harkwell_status check_encoder(const EncoderHParams & h, const char * family) {
    if (h.n_blocks < 2 || h.tp_blocks < 0 || h.d_model <= 0 || h.d_input <= 0 || h.n_heads <= 0 || h.d_ff <= 0 ||
        h.kernel_size <= 0 || h.kernel_size % 2 == 0)
        return core::refuse("%s: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                            "d_ff=%d kernel=%d — kernel must be positive and odd)",
                            family, h.n_blocks, h.tp_blocks, h.d_model, h.d_input, h.n_heads, h.d_ff, h.kernel_size);
    // Comes after the range test, which has already ruled out n_heads = 0 and with it a division
    // by zero.
    if (h.d_model % h.n_heads != 0)
        return core::refuse("%s: encoder d_model (%d) not divisible by n_heads (%d)", family, h.d_model, h.n_heads);
    return HARKWELL_OK;
}

// d_in shapes only the attention norm and the input side of qkv; everything after that projection
// is d_model wide. On failure the view stays partly filled: tensors found earlier keep their
// pointers, and the failing one and those after it are null.
harkwell_status bind_block(ggml_context * ctx, const std::string & p, int64_t d_in, int64_t d_model, int64_t d_ff,
                           int64_t kernel_size, const char * label, SanmBlockView & b) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const std::vector<ggml_type> & kTaps = core::conv_types();
    const auto & M = core::matrix_types();
    bool ok = true;
    // Stops at the first failure: its message is the one that names the fault.
    auto bind = [&](const char * suffix, const std::vector<ggml_type> & types, const std::vector<int64_t> & ne) {
        // After a failure the remaining calls return null without a lookup, so they cannot log
        // further messages.
        if (!ok) return static_cast<ggml_tensor *>(nullptr);
        ggml_tensor * t = weights::find_tensor(ctx, (p + suffix).c_str(), types, ne, label);
        ok = t != nullptr;
        return t;
    };
    b.norm_attn_w = bind(".norm_attn.weight", kF32, {d_in});
    b.norm_attn_b = bind(".norm_attn.bias", kF32, {d_in});
    b.qkv_w = bind(".attn.qkv.weight", M, {d_in, 3 * d_model});
    b.qkv_b = bind(".attn.qkv.bias", kF32, {3 * d_model});
    b.out_w = bind(".attn.out.weight", M, {d_model, d_model});
    b.out_b = bind(".attn.out.bias", kF32, {d_model});
    b.fsmn_w = bind(".attn.fsmn.weight", kTaps, {kernel_size, 1, d_model});
    b.norm_ffn_w = bind(".norm_ffn.weight", kF32, {d_model});
    // Both norm biases are required here, although SanmBlockView itself allows them to be absent.
    b.norm_ffn_b = bind(".norm_ffn.bias", kF32, {d_model});
    b.fc1_w = bind(".ffn.fc1.weight", M, {d_model, d_ff});
    b.fc1_b = bind(".ffn.fc1.bias", kF32, {d_ff});
    b.fc2_w = bind(".ffn.fc2.weight", M, {d_ff, d_model});
    b.fc2_b = bind(".ffn.fc2.bias", kF32, {d_model});
    return ok ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

ggml_tensor * residual_stack(ggml_context * ctx, ggml_tensor * x, std::span<const SanmBlockView> blocks,
                             const SanmBlockParams & params, const StackNames & names) {
    const int m = static_cast<int>(blocks.size());
    for (int i = 0; i < m; ++i) {
        x = sanm_block_residual(ctx, x, blocks[static_cast<size_t>(i)], params);
        // For m = 49 these are blocks 0, 24 and 48. In short stacks they coincide: m = 2 has block
        // 1 as both middle and last, and m = 1 puts the same tensor in all three slots.
        if (i == 0 || i == m / 2 || i == m - 1) {
            ggml_format_name(x, names.format, i);
            debug::mark_tensor_for_dump(x);
        }
        if (i == 0 && names.first != nullptr) *names.first = x;
        if (i == m / 2 && names.mid != nullptr) *names.mid = x;
        if (i == m - 1 && names.last != nullptr) *names.last = x;
    }
    return x;
}

harkwell_status bind_encoder(ggml_context * ctx, const EncoderSizes & z, const char * label, EncoderWeights & w) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const auto block = [&](const std::string & prefix, int64_t d_in, SanmBlockView & b) {
        return bind_block(ctx, prefix, d_in, z.d_model, z.d_ff, z.kernel_size, label, b) == HARKWELL_OK;
    };
    // Starts from an empty vector, so binding again does not append to old blocks. Each block is
    // filled through the reference emplace_back returns, which stays valid because the vector does
    // not grow until that block is bound.
    const auto blocks = [&](const char * format, int n, std::vector<SanmBlockView> & out) {
        out.clear();
        for (int i = 0; i < n; ++i)
            if (!block(core::Binder::name(format, i), z.d_model, out.emplace_back())) return false;
        return true;
    };
    core::Binder b(ctx, label, true);  // the first failure is the one message
    // encoders0 is counted in n_blocks, hence the minus one: 50 blocks mean encoders 0 to 48. The
    // short-circuit keeps a failed first block from starting the others.
    if (!block("enc.encoders0.0", z.d_in, w.encoders0) || !blocks("enc.encoders.%d", z.n_blocks - 1, w.encoders))
        return HARKWELL_ERR_GGUF_LOAD;
    w.after_norm_w = b("enc.after_norm.weight", kF32, {z.d_model});
    w.after_norm_b = b("enc.after_norm.bias", kF32, {z.d_model});
    // The norm is checked before the tp blocks are tried, so a missing after_norm tensor ends the
    // binding with its own message.
    if (!b.ok() || !blocks("enc.tp_encoders.%d", z.tp_blocks, w.tp_encoders)) return HARKWELL_ERR_GGUF_LOAD;
    w.tp_norm_w = b("enc.tp_norm.weight", kF32, {z.d_model});
    w.tp_norm_b = b("enc.tp_norm.bias", kF32, {z.d_model});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

using graph::marked;

// Every block gets the same params, so one pair of masks serves the whole graph. The taps are only
// pointers to nodes of this graph and live no longer than its context; t.embed is not touched
// here.
ggml_tensor * encoder(ggml_context * ctx, ggml_tensor * x, const EncoderWeights & w, const SanmBlockParams & p,
                      EncoderTaps & t) {
    // Has to come first: it brings the width from d_in to d_model, which the residual sums of the
    // following stack rely on.
    x = t.encoders0 = marked(sanm_block_projection(ctx, x, w.encoders0, p), "enc.encoders0.0.out");
    x = residual_stack(ctx, x, w.encoders, p, {"enc.encoders.%d.out", &t.encoders_first, &t.encoders_mid, &t.encoders_last});
    x = t.after_norm = marked(sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    // With tp_blocks = 0 this returns x as it is and leaves the three tp taps untouched, so
    // tp_norm is applied directly to the after_norm output.
    x = residual_stack(ctx, x, w.tp_encoders, p, {"enc.tp_encoders.%d.out", &t.tp_first, &t.tp_mid, &t.tp_last});
    return t.tp_norm = marked(sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
}

void dump_taps(const EncoderTaps & t) {
    using debug::dump_if;
    dump_if(t.embed, "encoder.embed.pos_added");
    dump_if(t.encoders0, "encoder.encoders0.0");
    dump_if(t.encoders_first, "encoder.encoders.0");
    // Comparing each tap with the one before is enough: with two blocks only first and middle are
    // dumped, and with one block only the first.
    if (t.encoders_mid != t.encoders_first) dump_if(t.encoders_mid, "encoder.encoders.mid");
    if (t.encoders_last != t.encoders_mid) dump_if(t.encoders_last, "encoder.encoders.last");
    dump_if(t.after_norm, "encoder.after_norm");
    dump_if(t.tp_first, "encoder.tp_encoders.0");
    if (t.tp_mid != t.tp_first) dump_if(t.tp_mid, "encoder.tp_encoders.mid");
    if (t.tp_last != t.tp_mid) dump_if(t.tp_last, "encoder.tp_encoders.last");
    dump_if(t.tp_norm, "encoder.tp_norm");
}

}  // namespace harkwell::sanm
