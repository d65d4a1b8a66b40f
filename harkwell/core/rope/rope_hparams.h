#pragma once
// The hyper-parameters both Moonshine families read under their own prefix ("stt.moonshine.",
// "stt.moonshine_streaming."): the two stacks' sizes, the token ids and rotary settings, the raw front end
// and the capabilities, with the checks whose meaning is the same in both.
#include <cstdint>
#include <string>

#include "core/family_kv.h"
#include "core/frontends/frontend_keys.h"
#include "harkwell.h"

namespace harkwell::rope_stack {

// One stack's sizes.
struct StackHParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;  // only where the family's keys give it
    int32_t ffn_dim = 0;
    std::string activation;
};

struct DecoderHParams : StackHParams {
    int32_t vocab_size = 0;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = false;
};

// The family-wide values after the stacks.
struct SharedHParams {
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.0f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    core::FrontendHParams frontend;  // only its type and sample rate: the front end is raw PCM
    bool capability_lang_detect = false;
    bool capability_translate = false;
    bool capability_timestamps = false;
};

// 250 ms of audio per decoder position: the longest audio a decoder of `d.max_position_embeddings` positions
// is given (0 when the file gives none).
inline constexpr int64_t k_ms_per_position = 250;
inline int64_t max_audio_ms(const DecoderHParams & d) {
    const int64_t p = d.max_position_embeddings;
    return p > 0 ? p * k_ms_per_position : 0;
}

// "<prefix>n_layers", d_model, n_heads, n_kv_heads (absent: n_heads), head_dim when `with_head_dim`, ffn_dim
// and activation (prefix "stt.moonshine.encoder.").
void read_stack_keys(family_kv::TableReader & r, const std::string & prefix, bool with_head_dim, StackHParams & out);
// The stack's keys, then vocab_size, max_position_embeddings and tie_word_embeddings (absent: `tie_fallback`).
void read_decoder_keys(family_kv::TableReader & r, const std::string & prefix, bool with_head_dim, bool tie_fallback,
                       DecoderHParams & out);
// "<prefix>bos_token_id" ... "<prefix>pad_head_dim_to_multiple_of" (prefix "stt.moonshine."); the rotary factor
// falls back to `rotary_fallback`.
void read_token_keys(family_kv::TableReader & r, const std::string & prefix, float rotary_fallback, SharedHParams & out);
// "stt.frontend.type", "stt.frontend.sample_rate" and the three "stt.capability." flags.
void read_frontend_keys(family_kv::TableReader & r, SharedHParams & out);

// 0, or 4 after "<family>: invalid partial_rotary_factor=..." unless it lies in (0, 1].
harkwell_status check_rotary_factor(const SharedHParams & hp, const char * family);
// 0, or 4 unless the front end is raw 16 kHz PCM.
harkwell_status check_raw_frontend(const SharedHParams & hp, const char * family);
// 0, or 4 unless every special id is set, the start and end tokens index the vocabulary and the head padding
// ("<prefix>pad_head_dim_to_multiple_of") is within 0..1024.
harkwell_status check_tokens(const SharedHParams & hp, int32_t vocab_size, const char * family,
                             const std::string & prefix);

}  // namespace harkwell::rope_stack
