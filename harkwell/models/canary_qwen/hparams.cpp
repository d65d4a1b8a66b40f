// Canary-Qwen hyper-parameters: the stt. keys, their checks, and the limits derived from them.
#include <cstdarg>

#include "core/audio_llm/audio_llm_load.h"
#include "core/frontends/frontend_keys.h"
#include "core/frontends/mel_setup.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"
#include "models/canary_qwen/canary_qwen.h"

namespace harkwell::canary_qwen {

namespace {

constexpr const char * kFamily = "canary_qwen";

using core::refuse;

}  // namespace

// Reads the keys in groups, then checks them in an order where each test can rely on the ones
// before it. A refusal can leave hp partly filled, so hp is usable only after an OK status.
harkwell_status read_canary_qwen_hparams(const gguf_context * gguf, CanaryQwenHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::KeyReader r{gguf, kFamily};
    r.u32("stt.canary_qwen.encoder.n_layers", hp.enc_n_layers);
    r.u32("stt.canary_qwen.encoder.d_model", hp.enc_d_model);
    r.u32("stt.canary_qwen.encoder.n_heads", hp.enc_n_heads);
    r.u32("stt.canary_qwen.encoder.d_ff", hp.enc_d_ff);
    r.u32("stt.canary_qwen.encoder.conv_kernel", hp.enc_conv_kernel);
    r.u32("stt.canary_qwen.encoder.subsampling_factor", hp.enc_subsampling_factor);
    r.u32("stt.canary_qwen.encoder.subsampling_channels", hp.enc_subsampling_channels);
    r.u32("stt.canary_qwen.encoder.pos_emb_max_len", hp.enc_pos_emb_max_len);
    // Reader errors gather in r.status, so one test covers all the encoder keys above.
    if (r.status != HARKWELL_OK) return r.status;
    {
        // Missing or mistyped: logged by the reader, and the width falls back to the decoder's.
        uint32_t v = 0;
        // The status of this read is used up here and not stored in r.status, which is what makes
        // the key optional in practice.
        hp.proj_output_dim = read_required_u32_kv(gguf, "stt.canary_qwen.perception.output_dim", kFamily, v) ==
                                     HARKWELL_OK
                                 ? static_cast<int32_t>(v)
                                 : 0;
    }
    // The field defaults to 0, which is also a valid token id, so an absent key has to be detected
    // from the read result and not from the value.
    if (read_token_id_kv(gguf, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != KvResult::Read)
        return refuse("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kFamily);
    using enum audio_llm::DecoderKey;
    audio_llm::read_decoder_keys(r, {"stt.canary_qwen.decoder."}, {Sizes, MaxPositions, Vocab, NormRope, Tie}, hp.dec);
    core::read_sample_rate(r, hp.sample_rate);
    r.u32("stt.frontend.num_mels", hp.num_mels);
    r.u32("stt.frontend.n_fft", hp.n_fft);
    r.u32("stt.frontend.win_length", hp.win_length);
    r.u32("stt.frontend.hop_length", hp.hop_length);
    r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
    r.f32("stt.frontend.f_min", hp.f_min);
    r.f32("stt.frontend.f_max", hp.f_max);
    r.str("stt.frontend.pad_mode", hp.pad_mode);
    r.str("stt.frontend.normalize", hp.normalize);
    if (r.status != HARKWELL_OK) return r.status;
    // Has to wait for the decoder keys, because hidden_size is the fallback. An explicit 0 in the
    // file takes the same route as a missing key.
    if (hp.proj_output_dim == 0) hp.proj_output_dim = hp.dec.hidden_size;

    const CanaryQwenHParams & h = hp;
    // Every count sizes a tensor or divides another: zeros (and u32 values past INT32_MAX, read as negative)
    // are refused before anything uses them.
    const struct {
        // The key travels with its value so that the message can name the offending entry. The
        // subsampling factor and mel count are absent because they are compared with exact values
        // further down.
        const char * key;
        int32_t v;
    } counts[] = {{"stt.canary_qwen.encoder.n_layers", h.enc_n_layers},
                  {"stt.canary_qwen.encoder.d_model", h.enc_d_model},
                  {"stt.canary_qwen.encoder.n_heads", h.enc_n_heads},
                  {"stt.canary_qwen.encoder.d_ff", h.enc_d_ff},
                  {"stt.canary_qwen.encoder.conv_kernel", h.enc_conv_kernel},
                  {"stt.canary_qwen.encoder.subsampling_channels", h.enc_subsampling_channels},
                  {"stt.canary_qwen.perception.output_dim", h.proj_output_dim},
                  {"stt.canary_qwen.decoder.n_layers", h.dec.n_layers},
                  {"stt.canary_qwen.decoder.hidden_size", h.dec.hidden_size},
                  {"stt.canary_qwen.decoder.intermediate_size", h.dec.intermediate_size},
                  {"stt.canary_qwen.decoder.n_heads", h.dec.n_heads},
                  {"stt.canary_qwen.decoder.n_kv_heads", h.dec.n_kv_heads},
                  {"stt.canary_qwen.decoder.head_dim", h.dec.head_dim},
                  {"stt.canary_qwen.decoder.vocab_size", h.dec.vocab_size},
                  {"stt.frontend.sample_rate", h.sample_rate},
                  {"stt.frontend.n_fft", h.n_fft},
                  {"stt.frontend.win_length", h.win_length},
                  {"stt.frontend.hop_length", h.hop_length}};
    // Must come before the divisibility tests below: a zero n_kv_heads or enc_n_heads would make
    // their remainder a division by zero.
    for (const auto & c : counts)
        if (c.v <= 0) return refuse("%s: \"%s\" must be positive (got %d)", kFamily, c.key, c.v);
    // Layer lists are sized before the tensors are looked up: a count no file could back is refused first.
    if (h.enc_n_layers > 4096 || h.dec.n_layers > 4096)
        return refuse("%s: layer counts (encoder %d, decoder %d) exceed 4096", kFamily, h.enc_n_layers, h.dec.n_layers);
    // Each key/value head serves a whole group of query heads: 16 heads over 8 key/value heads
    // gives groups of two, while 16 over 6 is refused.
    if (h.dec.n_heads % h.dec.n_kv_heads != 0)
        return refuse("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kFamily, h.dec.n_heads,
                      h.dec.n_kv_heads);
    // The product is taken in 64 bits so that large file values cannot overflow. For example, 16
    // heads of 128 match a hidden size of 2048.
    if (static_cast<int64_t>(h.dec.n_heads) * h.dec.head_dim != h.dec.hidden_size)
        return refuse("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kFamily, h.dec.n_heads,
                      h.dec.head_dim, h.dec.hidden_size);
    if (h.proj_output_dim != h.dec.hidden_size)
        return refuse("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding "
                      "stream",
                      kFamily, h.proj_output_dim, h.dec.hidden_size);
    if (h.audio_locator_id < 0) return refuse("%s: audio_locator_id must be >= 0", kFamily);
    // Every placeholder is looked up in the embedding table before the audio replaces it.
    if (h.audio_locator_id >= h.dec.vocab_size)
        return refuse("%s: audio_locator_id (%d) must be below vocab_size (%d)", kFamily, h.audio_locator_id,
                      h.dec.vocab_size);
    // The encoder graph accepts just this geometry, so refusing it here stops the load before any
    // weights are read.
    if (h.enc_subsampling_factor != 8 || h.num_mels != 128)
        return refuse("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kFamily,
                      h.enc_subsampling_factor, h.num_mels);
    // Attention splits d_model evenly among the heads: 1024 over 8 gives 128 each.
    if (h.enc_d_model % h.enc_n_heads != 0)
        return refuse("%s: encoder d_model (%d) not divisible by n_heads (%d)", kFamily, h.enc_d_model, h.enc_n_heads);
    // An odd kernel has a centre frame with equal context on both sides, such as four and four for
    // a kernel of 9.
    if (h.enc_conv_kernel % 2 == 0)
        return refuse("%s: encoder conv_kernel (%d) must be odd", kFamily, h.enc_conv_kernel);
    // A window is laid inside one FFT frame, so it may be shorter than the frame but not longer.
    if (h.win_length > h.n_fft)
        return refuse("%s: frontend win_length (%d) exceeds n_fft (%d)", kFamily, h.win_length, h.n_fft);
    if (harkwell_status s = mel_setup::check_sizes({h.sample_rate, h.n_fft, h.win_length, h.hop_length, h.num_mels}, kFamily); s != HARKWELL_OK) return s;
    return HARKWELL_OK;
}

// Longest audio that still leaves room for prompt and answer, or 0 when the sizes allow no such
// figure.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams & hp) {
    // 288 equals k_max_new_tokens (256) plus k_prompt_reserve (32), the reserves that
    // set_context_limits publishes. Changing either constant means changing this literal in both
    // places.
    if (hp.dec.max_position_embeddings <= 288 || hp.enc_subsampling_factor <= 0 || hp.hop_length <= 0 ||
        hp.sample_rate <= 0)
        return 0;
    // One position holds factor * hop samples. With factor 8, hop 160, 16000 Hz and 4096
    // positions, that is 1280 * 3808 * 1000 / 16000 = 304640 ms. Multiplying before dividing keeps
    // the precision.
    return static_cast<int64_t>(hp.enc_subsampling_factor) * hp.hop_length *
           (static_cast<int64_t>(hp.dec.max_position_embeddings) - 288) * 1000 / hp.sample_rate;
}

// Looks up the pieces the chat template depends on, so a tokenizer without one of them fails at
// load and not during a run.
harkwell_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & chat) {
    return audio_llm::find_pieces(tok,
                                  {{"<|im_start|>", &chat.im_start},
                                   {"<|im_end|>", &chat.im_end},
                                   {"user", &chat.user},
                                   {"assistant", &chat.assistant}},
                                  "canary_qwen: chat-template piece \"%s\" not in tokenizer");
}

// Tokenizes the fixed text around the audio once per model. It needs resolve_chat_tokens to have
// run, since the marker ids come from m.chat.
harkwell_status build_static_prompt_segments(CanaryQwenModel & m) {
    if (!m.tok.has_encoder())
        return refuse("canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
    std::vector<int> ids;
    // The markers are inserted as ids, not passed as text to the encoder. Using assign also
    // discards earlier content, so a repeated call does not grow the segment.
    m.prefix_ids.assign(1, m.chat.im_start);
    if (harkwell_status s = m.tok.encode("user\nTranscribe the following: ", ids); s != HARKWELL_OK) {
        log_msg(HARKWELL_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
        return s;
    }
    m.prefix_ids.insert(m.prefix_ids.end(), ids.begin(), ids.end());
    // The suffix closes the user turn and opens the assistant's: im_end, newline, im_start,
    // "assistant\n". Generation continues right after it, so the order and both newlines matter.
    m.suffix_ids.assign(1, m.chat.im_end);
    ids.clear();
    if (harkwell_status s = m.tok.encode("\n", ids); s != HARKWELL_OK) return s;
    m.suffix_ids.insert(m.suffix_ids.end(), ids.begin(), ids.end());
    m.suffix_ids.push_back(m.chat.im_start);
    // Emptying the scratch vector keeps the newline's ids from being inserted a second time with
    // the next piece.
    ids.clear();
    if (harkwell_status s = m.tok.encode("assistant\n", ids); s != HARKWELL_OK) return s;
    m.suffix_ids.insert(m.suffix_ids.end(), ids.begin(), ids.end());
    return HARKWELL_OK;
}

}  // namespace harkwell::canary_qwen
