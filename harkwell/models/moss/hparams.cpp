// Moss hyper-parameters: the stt. keys in table order, their checks, and the audio-token count.
#include <cstdarg>

#include "core/frontends/mel_setup.h"
#include "core/audio_llm/audio_llm_load.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

constexpr const char * kFamily = "moss";

using core::refuse;

// The core key reader plus this family's array key.
struct KeyReader : core::KeyReader {
    // Reads only while no earlier key has failed, so the first error is kept and the caller can
    // test status once after a run of reads.
    void i32_array(const char * key, std::vector<int32_t> & out) {
        if (status == HARKWELL_OK) status = read_required_i32_array(gguf, key, out);
    }
};

}  // namespace

// Absent, wrongly typed and empty arrays are each refused with their own message, so on
// HARKWELL_OK out has at least one entry.
harkwell_status read_required_i32_array(const gguf_context * gguf, const char * key, std::vector<int32_t> & out) {
    switch (read_int32_array_kv(gguf, key, out)) {
    case KvResult::Absent: return refuse("moss: missing required KV %s", key);
    case KvResult::WrongType: return refuse("moss: KV %s has wrong type (want i32 array)", key);
    case KvResult::Read: break;
    }
    if (out.empty()) return refuse("moss: KV %s is an empty array", key);
    return HARKWELL_OK;
}

// Reads all keys first and then checks them against each other. hp is filled along the way, so
// after a failure it may be partly written and must not be used. The order of the checks matters:
// several divide by values that an earlier one has shown to be positive.
harkwell_status read_moss_hparams(const gguf_context * gguf, MossHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    KeyReader r;
    r.gguf = gguf;
    r.family = kFamily;
    r.u32("stt.moss.encoder.n_layers", hp.encoder_n_layers);
    r.u32("stt.moss.encoder.d_model", hp.encoder_d_model);
    r.u32("stt.moss.encoder.n_heads", hp.encoder_n_heads);
    r.u32("stt.moss.encoder.ffn_dim", hp.encoder_ffn_dim);
    r.u32("stt.moss.encoder.num_mel_bins", hp.encoder_num_mel_bins);
    r.u32("stt.moss.encoder.max_source_positions", hp.encoder_max_source_positions);
    r.str("stt.moss.encoder.activation", hp.encoder_activation);
    r.u32("stt.moss.adaptor.input_dim", hp.adaptor_input_dim);
    r.u32("stt.moss.audio_merge_size", hp.audio_merge_size);
    using enum audio_llm::DecoderKey;
    audio_llm::read_decoder_keys(r, {"stt.moss.decoder."}, {Sizes, HiddenAct, NormRope, MaxPositions, Tie, Vocab}, hp.dec);
    r.u32("stt.moss.audio_token_id", hp.audio_token_id);
    r.f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second, FloatRange::Positive);
    r.u32("stt.moss.time_marker_every_seconds", hp.time_marker_every_seconds);
    r.flag("stt.moss.enable_time_marker", hp.enable_time_marker, true);
    r.i32_array("stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens);
    r.i32_array("stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens);
    r.i32_array("stt.moss.digit_tokens", hp.digit_tokens);
    // Has to come before the size test, or a missing key would be reported as a wrong number of
    // digit tokens.
    if (r.status != HARKWELL_OK) return r.status;
    // One token per decimal digit, since the time markers are written digit by digit.
    if (hp.digit_tokens.size() != 10)
        return refuse("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());
    core::read_frontend_keys(r, core::kMelFrontendKeys, hp);
    if (r.status != HARKWELL_OK) return r.status;

    const MossHParams & h = hp;
    // Also makes the modulo by encoder_n_heads below well defined.
    if (h.encoder_n_layers < 1 || h.encoder_d_model < 1 || h.encoder_n_heads < 1 || h.encoder_ffn_dim < 1 ||
        h.encoder_num_mel_bins < 1)
        return refuse("moss: encoder hparams must be positive");
    if (h.encoder_d_model % h.encoder_n_heads != 0)
        return refuse("moss: encoder d_model (%d) not divisible by n_heads (%d)", h.encoder_d_model, h.encoder_n_heads);
    if (h.encoder_activation != "gelu")
        return refuse("moss: unsupported encoder activation \"%s\" (only gelu)", h.encoder_activation.c_str());
    // The product is taken in 64 bits so that large keys cannot wrap into a match. With merge 4
    // and hidden size 1024 the adaptor input must be 4096.
    if (h.audio_merge_size < 1 ||
        static_cast<int64_t>(h.adaptor_input_dim) != static_cast<int64_t>(h.audio_merge_size) * h.dec.hidden_size)
        return refuse("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", h.adaptor_input_dim,
                      h.dec.hidden_size, h.audio_merge_size);
    // Zero widths can satisfy the product test above (0 == 4 * 0), so they are caught here, before
    // the modulo by n_kv_heads.
    if (h.dec.hidden_size < 1 || h.dec.n_layers < 1 || h.dec.n_heads < 1 || h.dec.n_kv_heads < 1 ||
        h.dec.head_dim < 1 || h.dec.intermediate_size < 1)
        return refuse("moss: decoder hparams must be positive");
    // Key and value heads are shared by equal groups of query heads: 16 heads over 8 give groups
    // of 2, while 16 over 6 is refused.
    if (h.dec.n_heads % h.dec.n_kv_heads != 0)
        return refuse("moss: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec.n_heads, h.dec.n_kv_heads);
    // Both names stand for the same function, x * sigmoid(x).
    if (h.dec.hidden_act != "silu" && h.dec.hidden_act != "swish")
        return refuse("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec.hidden_act.c_str());
    if (h.frontend_type != "mel") return refuse("moss: unsupported frontend type \"%s\"", h.frontend_type.c_str());
    // MossWeights has no separate output matrix; token_embd serves as the head as well.
    if (!h.dec.tie_word_embeddings)
        return refuse("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    // The adaptor reads merge encoder frames per token while its width is checked against the decoder's:
    // only equal widths make a graph whose shapes agree.
    if (h.encoder_d_model != h.dec.hidden_size)
        return refuse("moss: encoder d_model (%d) != decoder hidden_size (%d); the adaptor merges encoder frames into "
                      "decoder-width tokens",
                      h.encoder_d_model, h.dec.hidden_size);
    // encode_one copies the front end's mel buffer straight into a tensor sized by the encoder's
    // bin count, so the two must agree.
    if (h.encoder_num_mel_bins != h.num_mels)
        return refuse("moss: encoder num_mel_bins (%d) != frontend num_mels (%d)", h.encoder_num_mel_bins,
                      h.num_mels);
    // The front end sizes its tables and buffers from these before any weight is bound: a zero, a wrap-around,
    // a window wider than the FFT or an FFT of more than 4 s at 16 kHz would index outside them or allocate
    // without bound.
    constexpr int32_t kMaxFft = 65536;
    if (h.num_mels < 1 || h.sample_rate < 1 || h.n_fft < 1 || h.win_length < 1 ||
        h.hop_length < 1 || h.win_length > h.n_fft || h.n_fft > kMaxFft ||
        h.hop_length > kMaxFft)
        return refuse("moss: frontend geometry invalid (num_mels=%d sample_rate=%d n_fft=%d win_length=%d "
                      "hop_length=%d — all must be positive, n_fft and hop_length at most %d, win_length <= n_fft)",
                      h.num_mels, h.sample_rate, h.n_fft, h.win_length,
                      h.hop_length, kMaxFft);
    // Runs after the plain range tests, so it is given positive values only.
    if (harkwell_status s = mel_setup::check_sizes({h.sample_rate, h.n_fft, h.win_length, h.hop_length, h.num_mels}, kFamily); s != HARKWELL_OK) return s;
    // Every chunk is encoded whole: one whose frames cannot fit the position table would fail every run, and
    // its buffer is sized from these keys alone.
    const int64_t chunk = chunk_samples(h);
    // The stem halves the frames, so 1500 positions take 3000; one more is let through. A chunk of
    // 480000 samples with hop 160 makes 3000 and passes, as would 3001, while 3002 is refused.
    // hop_length is known to be positive by now.
    if (chunk / h.hop_length > 2 * static_cast<int64_t>(h.encoder_max_source_positions) + 1)
        return refuse("moss: a chunk of %lld samples makes %lld mel frames, more than the %d encoder positions take",
                      static_cast<long long>(chunk), static_cast<long long>(chunk / h.hop_length),
                      h.encoder_max_source_positions);
    return HARKWELL_OK;
}

// Every id that goes into the prompt is used as a row index into the token embeddings, so it must
// lie in 0 to vocab_size - 1. The first bad id stops the check.
harkwell_status check_prompt_ids(const MossHParams & hp) {
    const int32_t V = hp.dec.vocab_size;
    // Each list is paired with its key, so the message can name the key and the index of the bad
    // entry.
    const struct {
        const char * key;
        const std::vector<int32_t> * ids;
    } lists[] = {{"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix_tokens},
                 {"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix_tokens},
                 {"stt.moss.digit_tokens", &hp.digit_tokens}};
    for (const auto & l : lists)
        for (size_t i = 0; i < l.ids->size(); ++i)
            if ((*l.ids)[i] < 0 || (*l.ids)[i] >= V)
                return refuse("moss: %s[%zu] = %d is not a row of the %d-token embedding table", l.key, i,
                              (*l.ids)[i], V);
    if (hp.audio_token_id < 0 || hp.audio_token_id >= V)
        return refuse("moss: stt.moss.audio_token_id = %d is not a row of the %d-token embedding table",
                      hp.audio_token_id, V);
    return HARKWELL_OK;
}

// Rounds up without floating point: (n - 1) / s + 1. With hop 160 and merge 4, s is 1280, so 1 and
// 1280 samples give 1 token and 1281 give 2. encode_one multiplies the result by the merge size to
// get the frames to keep.
int32_t audio_token_length(int32_t n, const MossHParams & hp) {
    // The factor 2 is the stem's halving of the frame rate. The product is 64-bit to avoid
    // overflow.
    const int64_t s = static_cast<int64_t>(hp.hop_length) * hp.audio_merge_size * 2;
    // Covers empty input and also guards the division against a zero hop or merge size.
    if (s <= 0 || n <= 0) return 0;
    return static_cast<int32_t>((n - 1) / s + 1);
}

// A positive n_samples wins; otherwise the chunk is 30 seconds, 480000 samples at 16 kHz. The
// 64-bit result lets callers range-check it before narrowing.
int64_t chunk_samples(const MossHParams & hp) {
    return hp.n_samples > 0 ? hp.n_samples : 30 * static_cast<int64_t>(hp.sample_rate);
}

}  // namespace harkwell::moss
