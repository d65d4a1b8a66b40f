// Qwen3-ASR hyper-parameters: the stt. keys, their checks, and the limits derived from them.
#include <climits>
#include <cstdarg>

#include "core/frontends/mel_setup.h"
#include "core/audio_llm/audio_llm_load.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"
#include "models/qwen3_asr/qwen3_asr.h"

namespace harkwell::qwen3_asr {

namespace {

// Labels the messages of the key reader and the shared size checks.
constexpr const char * kFamily = "qwen3_asr";

using core::refuse;

// Three ceiling halvings, as the stride-2 convolutions shrink a length.
int64_t halved3(int64_t m) {
    // Each pass rounds up, so an odd length keeps its last frame: 100 gives 50, 25, 13. Zero stays
    // zero. The 64-bit type keeps m + 1 from overflowing at INT32_MAX.
    for (int i = 0; i < 3; ++i) m = (m + 1) / 2;
    return m;
}

}  // namespace

// Reads every key first and judges the values afterwards. On any return but HARKWELL_OK, hp may
// already be partly or wholly filled and must not be used.
harkwell_status read_qwen3_asr_hparams(const gguf_context * gguf, QwenAsrHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::KeyReader r{gguf, kFamily};
    r.u32("stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers);
    r.u32("stt.qwen3_asr.encoder.d_model", hp.enc_d_model);
    r.u32("stt.qwen3_asr.encoder.n_heads", hp.enc_n_heads);
    r.u32("stt.qwen3_asr.encoder.ffn_dim", hp.enc_ffn_dim);
    r.u32("stt.qwen3_asr.encoder.num_mel_bins", hp.enc_num_mel_bins);
    r.u32("stt.qwen3_asr.encoder.downsample_hidden", hp.enc_downsample_hidden);
    r.u32("stt.qwen3_asr.encoder.output_dim", hp.enc_output_dim);
    r.u32("stt.qwen3_asr.encoder.max_source_positions", hp.enc_max_source_positions);
    r.u32("stt.qwen3_asr.encoder.n_window", hp.enc_n_window);
    r.u32("stt.qwen3_asr.encoder.n_window_infer", hp.enc_n_window_infer);
    r.u32("stt.qwen3_asr.encoder.conv_chunksize", hp.enc_conv_chunksize);
    r.str("stt.qwen3_asr.encoder.activation", hp.enc_activation);
    using enum audio_llm::DecoderKey;
    const audio_llm::DecoderKeys dec{"stt.qwen3_asr.decoder."};
    // The shared decoder keys are read in two groups, around the rope_mrope keys that are named
    // here one by one.
    audio_llm::read_decoder_keys(r, dec, {Sizes, HiddenAct, NormRope}, hp.dec);
    r.u32("stt.qwen3_asr.decoder.rope_mrope_section_t", hp.dec_rope_section_t);
    r.u32("stt.qwen3_asr.decoder.rope_mrope_section_h", hp.dec_rope_section_h);
    r.u32("stt.qwen3_asr.decoder.rope_mrope_section_w", hp.dec_rope_section_w);
    r.flag("stt.qwen3_asr.decoder.rope_mrope_interleaved", hp.dec_rope_mrope_interleaved, true);
    audio_llm::read_decoder_keys(r, dec, {MaxPositions, Tie, Vocab}, hp.dec);
    r.u32("stt.qwen3_asr.audio_token_id", hp.audio_token_id);
    r.u32("stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id);
    r.u32("stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id);
    core::read_frontend_keys(r, core::kMelFrontendKeys, hp);
    // The reads above share one status, tested once here. The checks below must stay after it, or
    // they would judge fields that were never read.
    if (r.status != HARKWELL_OK) return r.status;
    // Each block holds tensors of its own: a count past the file's tensors is damaged, whatever it would allocate.
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers); s != HARKWELL_OK) return s;
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.qwen3_asr.decoder.n_layers", hp.dec.n_layers); s != HARKWELL_OK) return s;

    const QwenAsrHParams & h = hp;
    // Must precede the remainder below, which would divide by zero if n_heads were 0.
    if (h.enc_n_layers <= 0 || h.enc_d_model <= 0 || h.enc_n_heads <= 0 || h.enc_ffn_dim <= 0 ||
        h.enc_downsample_hidden <= 0 || h.enc_output_dim <= 0 || h.enc_num_mel_bins <= 0)
        return refuse("qwen3_asr: encoder hparams must be positive");
    // build_enc_block takes d_model / n_heads as the head width. With 14 heads, 896 gives 64
    // exactly, but 900 would also give 64 and leave 4 features in no head.
    if (h.enc_d_model % h.enc_n_heads != 0)
        return refuse("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    // Guards the next remainder in the same way, and makes head_dim usable in the section check.
    if (h.dec.n_layers <= 0 || h.dec.hidden_size <= 0 || h.dec.n_heads <= 0 || h.dec.n_kv_heads <= 0 ||
        h.dec.head_dim <= 0 || h.dec.intermediate_size <= 0)
        return refuse("qwen3_asr: decoder hparams must be positive");
    // Each key/value head serves a whole number of query heads: 16 heads over 8 key/value heads
    // makes groups of 2.
    if (h.dec.n_heads % h.dec.n_kv_heads != 0)
        return refuse("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec.n_heads, h.dec.n_kv_heads);
    // Two names for the same function, x * sigmoid(x).
    if (h.dec.hidden_act != "silu" && h.dec.hidden_act != "swish")
        return refuse("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec.hidden_act.c_str());
    // The encoder graph has GELU built in, in the stem, the blocks and the projection, so another
    // name here could not be honoured.
    if (h.enc_activation != "gelu")
        return refuse("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", h.enc_activation.c_str());
    if (h.frontend_type != "mel") return refuse("qwen3_asr: unsupported frontend type \"%s\"", h.frontend_type.c_str());
    if (!h.dec.tie_word_embeddings)
        return refuse("qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
                      "lm_head)");
    // Sections read as unsigned: sum them wide so huge values cannot wrap into a match.
    const int64_t sections = static_cast<int64_t>(static_cast<uint32_t>(h.dec_rope_section_t)) +
                             static_cast<uint32_t>(h.dec_rope_section_h) + static_cast<uint32_t>(h.dec_rope_section_w);
    // Rotary embedding turns values in pairs, so a head has head_dim / 2 frequencies to share
    // among the three sections. For head_dim 128, sections 24, 20 and 20 add up to the required
    // 64.
    if (sections != h.dec.head_dim / 2)
        return refuse("qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no "
                      "longer valid",
                      static_cast<long long>(sections), h.dec.head_dim / 2);
    if (!h.dec_rope_mrope_interleaved)
        return refuse("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
                      "interleaved MRoPE layout");
    if (h.enc_output_dim != h.dec.hidden_size)
        return refuse("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                      h.enc_output_dim, h.dec.hidden_size);
    // The front end sizes its frames and tables from these: a zero, a wrap-around or a window wider than the
    // FFT would index outside them.
    if (h.num_mels <= 0 || h.sample_rate <= 0 || h.n_fft <= 0 || h.win_length <= 0 ||
        h.hop_length <= 0 || h.win_length > h.n_fft)
        return refuse("qwen3_asr: frontend geometry invalid (num_mels=%d sample_rate=%d n_fft=%d win_length=%d "
                      "hop_length=%d — all must be positive and win_length <= n_fft)",
                      h.num_mels, h.sample_rate, h.n_fft, h.win_length,
                      h.hop_length);
    // Runs after the sign checks, so the shared limits see positive sizes only.
    if (harkwell_status s = mel_setup::check_sizes({h.sample_rate, h.n_fft, h.win_length, h.hop_length, h.num_mels}, kFamily); s != HARKWELL_OK) return s;
    // The encoder input is sized by num_mel_bins and filled with the front end's bands.
    if (h.num_mels != h.enc_num_mel_bins)
        return refuse("qwen3_asr: stt.frontend.num_mels (%d) != stt.qwen3_asr.encoder.num_mel_bins (%d)",
                      h.num_mels, h.enc_num_mel_bins);
    // A window of 2 * n_window frames is counted in 32-bit arithmetic.
    if (h.enc_n_window < 0 || h.enc_n_window > INT32_MAX / 2)
        return refuse("qwen3_asr: stt.qwen3_asr.encoder.n_window (%u) does not fit a window of 2 * n_window frames",
                      static_cast<uint32_t>(h.enc_n_window));
    // Prompt ids become rows of the embedding table.
    const struct {
        // Named in the refusal, so the message points at the key to look at.
        const char * key;
        int32_t id;
    } ids[] = {{"stt.qwen3_asr.audio_token_id", h.audio_token_id},
               {"stt.qwen3_asr.audio_start_token_id", h.audio_start_token_id},
               {"stt.qwen3_asr.audio_end_token_id", h.audio_end_token_id}};
    // Valid ids run from 0 to vocab_size - 1. A vocabulary size of zero or less fails here too,
    // since no id can lie below it.
    for (const auto & id : ids)
        if (id.id < 0 || id.id >= h.dec.vocab_size)
            return refuse("qwen3_asr: %s (%u) is not a row of the %d-token vocabulary", id.key,
                          static_cast<uint32_t>(id.id), h.dec.vocab_size);
    return HARKWELL_OK;
}

// Derives the audio limit from the decoder's context length. Call it once m.hp has been read and
// checked.
void set_context_limits(QwenAsrModel & m) {
    const QwenAsrHParams & hp = m.hp;
    const int64_t P = static_cast<uint32_t>(hp.dec.max_position_embeddings);
    const int64_t hop = hp.hop_length, sr = hp.sample_rate;
    // Zero stays in place when the context length or the front-end rates are not positive, or when
    // the context has no room for audio.
    m.caps.max_audio_ms = 0;
    if (hp.dec.max_position_embeddings <= 0) return;
    constexpr int64_t kReserved = k_prompt_reserve + k_max_new_tokens;  // 304
    // At least one position must remain for audio after the reserve, so 305 is the smallest
    // context that gets a limit.
    if (hop > 0 && sr > 0 && P >= kReserved + 1) {
        // One audio row stands for 8 mel frames; computed wide, the product of two file values can exceed 64 bits.
        const unsigned __int128 ms = static_cast<unsigned __int128>(P - kReserved) * static_cast<uint64_t>(hop) * 8000u /
                                     static_cast<uint64_t>(sr);
        // With 65536 positions, hop 160 and 16000 Hz, 65232 rows remain at 80 ms each: 5218560 ms,
        // about 87 minutes. Results past INT64_MAX are clamped.
        m.caps.max_audio_ms = ms > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ms);
    }
    if (hop > 0 && sr > 0) {
        // Kept as a double because the quotient need not be whole: hop 160 at 16000 Hz gives 80
        // ms, but at 22050 Hz about 58.05.
        const double ms_per_token = static_cast<double>(hop) * 8.0 * 1000.0 / static_cast<double>(sr);
        audio_llm::publish_limits(m, {.ctx_tokens = hp.dec.max_position_embeddings,
                                      .prompt_reserve = k_prompt_reserve,
                                      .output_reserve = k_max_new_tokens,
                                      .ms_per_audio_token = ms_per_token,
                                      .n_kv_heads = hp.dec.n_kv_heads,
                                      .head_dim = hp.dec.head_dim,
                                      .n_layers = hp.dec.n_layers});
        // Set after publish_limits, so this value stands whatever that call does to the field.
        m.fixed_max_audio = false;
    }
}

// Splits n mel frames into windows and counts the encoder rows they yield. For n=250 and
// n_window=50: windows of 100 frames, 3 of them, the last with 50; 13 rows per full window and 7
// for the last; 39 rows with padding, 33 without.
EncoderTiming compute_encoder_timing(int32_t n, const QwenAsrHParams & hp) {
    EncoderTiming t;
    const int32_t w = hp.enc_n_window;
    t.n_mel_frames = n;
    // The load keeps n_window within half the i32 range; anything outside it here is treated as no window.
    if (w > INT32_MAX / 2) return t;
    const int32_t c = 2 * w;
    t.chunk_frames = c;
    // No frames or no window leaves n_chunks at its default, and build_encoder_graph refuses a
    // count of zero or less.
    if (n <= 0 || w <= 0) return t;
    // Ceiling division. Unsigned arithmetic is needed: n and c can each be near INT32_MAX, and
    // their sum fits 32 bits only without a sign.
    t.n_chunks = static_cast<int32_t>((static_cast<uint32_t>(n) + static_cast<uint32_t>(c) - 1u) / static_cast<uint32_t>(c));
    t.last_chunk_frames = n - (t.n_chunks - 1) * c;
    if (t.last_chunk_frames == 0) t.last_chunk_frames = c;
    // Equals halved3(2 * w), since the first halving of 2 * w gives w back. It must match the
    // width the convolution stem produces, or the stem refuses the graph.
    t.tokens_per_chunk = ((w + 1) / 2 + 1) / 2;
    // Counted from the real frames only, although pack_mel_chunks fills the last window up to full
    // length with zeros.
    t.last_chunk_tokens = static_cast<int32_t>(halved3(t.last_chunk_frames));
    t.padded_tokens = t.n_chunks * t.tokens_per_chunk;
    // Sizes the attention mask; the encoder cuts its rows from padded_tokens down to this count
    // before the blocks.
    t.total_tokens = (t.n_chunks - 1) * t.tokens_per_chunk + t.last_chunk_tokens;
    // The count if all frames were shrunk in one piece. It can differ from total_tokens, as each
    // window rounds up by itself: 250 frames give 32 here but 33 in windows of 100.
    t.full_length_tokens = static_cast<int32_t>(halved3(n));
    return t;
}

}  // namespace harkwell::qwen3_asr
