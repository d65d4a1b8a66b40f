// The shared keys and checks of the Moonshine families.
#include "core/rope/rope_hparams.h"

#include "core/frontends/frontend_keys.h"
#include "core/key_reader.h"

namespace harkwell::rope_stack {

using core::refuse;

// Reads the hyper-parameters into plain structs and checks them in a separate pass. The read
// functions return no status, as key lookups go through the shared TableReader; the check
// functions look only at the filled structs, so they must run after the reads, and each returns at
// its first failing test. Names are appended directly to the prefix, which must therefore end in
// its dot.
void read_stack_keys(family_kv::TableReader & r, const std::string & prefix, bool with_head_dim, StackHParams & out) {
    const auto key = [&prefix](const char * name) { return prefix + name; };
    r.u32(key("n_layers").c_str(), out.n_layers);
    r.u32(key("d_model").c_str(), out.d_model);
    r.u32(key("n_heads").c_str(), out.n_heads);
    // The fallback is the n_heads value read on the line before, so the order matters: 8 heads and
    // no n_kv_heads key give 8 key-value heads.
    r.opt_u32(key("n_kv_heads").c_str(), out.n_heads, out.n_kv_heads);
    if (with_head_dim) r.u32(key("head_dim").c_str(), out.head_dim);
    r.u32(key("ffn_dim").c_str(), out.ffn_dim);
    r.str(key("activation").c_str(), out.activation);
}

void read_decoder_keys(family_kv::TableReader & r, const std::string & prefix, bool with_head_dim, bool tie_fallback,
                       DecoderHParams & out) {
    // DecoderHParams derives from StackHParams, so the shared reader fills the base part in place.
    read_stack_keys(r, prefix, with_head_dim, out);
    r.u32((prefix + "vocab_size").c_str(), out.vocab_size);
    r.u32((prefix + "max_position_embeddings").c_str(), out.max_position_embeddings);
    r.flag((prefix + "tie_word_embeddings").c_str(), out.tie_word_embeddings, tie_fallback);
}

void read_token_keys(family_kv::TableReader & r, const std::string & prefix, float rotary_fallback, SharedHParams & out) {
    const auto key = [&prefix](const char * name) { return prefix + name; };
    r.u32(key("bos_token_id").c_str(), out.bos_token_id);
    r.u32(key("eos_token_id").c_str(), out.eos_token_id);
    r.u32(key("pad_token_id").c_str(), out.pad_token_id);
    r.u32(key("decoder_start_token_id").c_str(), out.decoder_start_token_id);
    r.opt_f32(key("partial_rotary_factor").c_str(), rotary_fallback, out.partial_rotary_factor, FloatRange::Family);
    r.opt_f32(key("rope_theta").c_str(), 10000.0f, out.rope_theta, FloatRange::Positive);
    r.flag(key("attention_bias").c_str(), out.attention_bias, false);
    r.opt_u32(key("pad_head_dim_to_multiple_of").c_str(), 0, out.pad_head_dim_to_multiple_of);
}

// These keys have full fixed names and take no family prefix, unlike the other readers' keys.
void read_frontend_keys(family_kv::TableReader & r, SharedHParams & out) {
    r.str("stt.frontend.type", out.frontend.frontend_type);
    r.u32("stt.frontend.sample_rate", out.frontend.sample_rate);
    r.flag("stt.capability.lang_detect", out.capability_lang_detect, false);
    r.flag("stt.capability.translate", out.capability_translate, false);
    r.flag("stt.capability.timestamps", out.capability_timestamps, false);
}

harkwell_status check_rotary_factor(const SharedHParams & hp, const char * family) {
    // Written as a negated range so that NaN is refused too, since every comparison with NaN is
    // false. 0 is refused and 1 accepted.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return refuse("%s: invalid partial_rotary_factor=%g (expected (0, 1])", family,
                      static_cast<double>(hp.partial_rotary_factor));
    return HARKWELL_OK;
}

harkwell_status check_raw_frontend(const SharedHParams & hp, const char * family) {
    const core::FrontendHParams & f = hp.frontend;
    // The type is tested first, so a file with another front end is refused for its type, whatever
    // its sample rate.
    if (f.frontend_type != "raw")
        return refuse("%s: unsupported frontend type \"%s\" (only \"raw\")", family, f.frontend_type.c_str());
    if (harkwell_status s = core::check_sample_rate(family, f.sample_rate); s != HARKWELL_OK) return s;
    return HARKWELL_OK;
}

harkwell_status check_tokens(const SharedHParams & hp, int32_t vocab_size, const char * family,
                             const std::string & prefix) {
    // The ids start at -1 in SharedHParams, so one that was never filled in fails here. Bos and
    // pad are tested only for their sign, while the start and end tokens must also lie below
    // vocab_size: with 32768 entries, 32767 is the last one accepted.
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return refuse("%s: special token IDs must be set", family);
    // The start token indexes the embedding table and the end token is compared with its rows' argmax.
    if (hp.decoder_start_token_id >= vocab_size || hp.eos_token_id >= vocab_size)
        return refuse("%s: decoder_start_token_id (%d) and eos_token_id (%d) must be below vocab_size (%d)", family,
                      hp.decoder_start_token_id, hp.eos_token_id, vocab_size);
    // A head widened far past its size would only size huge graph buffers.
    if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > 1024)
        return refuse("%s: %spad_head_dim_to_multiple_of=%d out of range (0..1024)", family, prefix.c_str(),
                      hp.pad_head_dim_to_multiple_of);
    return HARKWELL_OK;
}

}  // namespace harkwell::rope_stack
