// Voxtral hyper-parameters: the stt. keys in table order, their checks, and the sizes derived from them.
#include <cstdarg>
#include <cstdint>

#include "core/audio_llm/audio_llm_load.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/frontends/mel_setup.h"
#include "gguf.h"
#include "models/voxtral/voxtral.h"

namespace harkwell::voxtral {

namespace {

constexpr const char * kFamily = "voxtral";

using core::refuse;

}  // namespace

// Values are written straight into `hp` and checked afterwards, so on any error `hp` may be partly
// filled and must not be used. The order of the checks matters, because later ones divide by
// values that earlier ones proved positive.
harkwell_status read_voxtral_hparams(const gguf_context * gguf, VoxtralHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::KeyReader r{gguf, kFamily};
    r.u32("stt.voxtral.encoder.n_layers", hp.encoder_n_layers);
    r.u32("stt.voxtral.encoder.d_model", hp.encoder_d_model);
    r.u32("stt.voxtral.encoder.n_heads", hp.encoder_n_heads);
    r.u32("stt.voxtral.encoder.head_dim", hp.encoder_head_dim);
    r.u32("stt.voxtral.encoder.ffn_dim", hp.encoder_ffn_dim);
    r.u32("stt.voxtral.encoder.num_mel_bins", hp.encoder_num_mel_bins);
    r.u32("stt.voxtral.encoder.max_source_positions", hp.encoder_max_source_positions);
    r.str("stt.voxtral.encoder.activation", hp.encoder_activation);
    r.u32("stt.voxtral.projector.downsample_factor", hp.projector_downsample_factor);
    r.u32("stt.voxtral.projector.input_dim", hp.projector_input_dim);
    r.str("stt.voxtral.projector.hidden_act", hp.projector_hidden_act);
    using enum audio_llm::DecoderKey;
    audio_llm::read_decoder_keys(r, {"stt.voxtral.decoder.", "hidden_act", false}, {Sizes, HiddenAct, NormRope, MaxPositions, Tie, Vocab}, hp.dec);
    r.u32("stt.voxtral.audio_token_id", hp.audio_token_id);
    core::read_frontend_keys(r, core::kMelFrontendKeys, hp);
    // The reader gathers its status over all the keys, so one test here suffices, and no check
    // below judges values from a failed read.
    if (r.status != HARKWELL_OK) return r.status;

    const VoxtralHParams & h = hp;
    // `head_dim` is missing from this list because the equality check further down forces it to be
    // at least 1.
    if (h.encoder_n_layers <= 0 || h.encoder_d_model <= 0 || h.encoder_n_heads <= 0 || h.encoder_ffn_dim <= 0 ||
        h.encoder_num_mel_bins <= 0 || h.encoder_max_source_positions <= 0)
        return refuse("voxtral: encoder hparams must be positive");
    // Must follow the positivity test, which rules out division by zero. A width of 1280 with 20
    // heads passes and requires a `head_dim` of 64.
    if (h.encoder_d_model % h.encoder_n_heads != 0)
        return refuse("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", h.encoder_d_model,
                      h.encoder_n_heads);
    if (h.encoder_head_dim != h.encoder_d_model / h.encoder_n_heads)
        return refuse("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", h.encoder_head_dim,
                      h.encoder_d_model / h.encoder_n_heads);
    if (h.projector_downsample_factor < 1 || h.projector_input_dim < 1)
        return refuse("voxtral: projector hparams must be positive");
    // Computed in 64 bits so that a huge width or factor from the file cannot wrap round to a
    // matching value. For 1280 and 4 the projector input must be 5120.
    const int64_t stacked = static_cast<int64_t>(h.encoder_d_model) * h.projector_downsample_factor;
    if (h.projector_input_dim != stacked)
        return refuse("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", h.projector_input_dim,
                      static_cast<long long>(stacked));
    // Frame stacking needs whole groups: 1500 positions with a factor of 4 give 375 tokens, while
    // a factor of 8 would leave 4 positions over and is refused.
    if (h.encoder_max_source_positions % h.projector_downsample_factor != 0)
        return refuse("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                      h.encoder_max_source_positions, h.projector_downsample_factor);
    if (h.dec.n_layers < 1 || h.dec.hidden_size < 1 || h.dec.n_heads < 1 || h.dec.n_kv_heads < 1 ||
        h.dec.head_dim < 1 || h.dec.intermediate_size < 1)
        return refuse("voxtral: decoder hparams must be positive");
    // Each key/value head is shared by a whole number of query heads, for example 32 over 8.
    // Decoder `head_dim` is a key of its own and is not required to equal `hidden_size / n_heads`.
    if (h.dec.n_heads % h.dec.n_kv_heads != 0)
        return refuse("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec.n_heads,
                      h.dec.n_kv_heads);
    // Two names for the same function, so both are accepted.
    if (h.dec.hidden_act != "silu" && h.dec.hidden_act != "swish")
        return refuse("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec.hidden_act.c_str());
    // The encoder graph hard-codes its GELU; another name accepted here would run with the wrong
    // function and no error.
    if (h.encoder_activation != "gelu")
        return refuse("voxtral: unsupported encoder activation \"%s\" (only gelu)", h.encoder_activation.c_str());
    if (h.projector_hidden_act != "gelu")
        return refuse("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", h.projector_hidden_act.c_str());
    if (h.frontend_type != "mel") return refuse("voxtral: unsupported frontend type \"%s\"", h.frontend_type.c_str());

    // The run divides by these and sizes its buffers and embedding lookups from them.
    if (h.dec.vocab_size <= 0)
        return refuse("voxtral: stt.voxtral.decoder.vocab_size must be positive (got %d)", h.dec.vocab_size);
    if (h.dec.max_position_embeddings <= 0)
        return refuse("voxtral: stt.voxtral.decoder.max_position_embeddings must be positive (got %d)",
                      h.dec.max_position_embeddings);
    // Valid ids run from 0 to `vocab_size - 1`, so an id equal to the vocabulary size is already
    // out of range.
    if (h.audio_token_id < 0 || h.audio_token_id >= h.dec.vocab_size)
        return refuse("voxtral: stt.voxtral.audio_token_id (%d) outside the %d-token vocabulary", h.audio_token_id,
                      h.dec.vocab_size);
    MelConfig mc;
    mc.sample_rate = h.sample_rate;
    mc.n_mels = h.num_mels;
    mc.n_fft = h.n_fft;
    mc.win_length = h.win_length;
    mc.hop_length = h.hop_length;
    if (harkwell_status s = mel_setup::check_geometry(mc, kFamily); s != HARKWELL_OK) return s;
    const WindowGeometry g = window_geometry(h);
    // A frame count of 0 covers both a window shorter than one hop and a quotient too large for 32
    // bits. `tokens` needs no test, since the divisibility check above makes it at least 1.
    if (g.samples < 1 || g.samples > INT32_MAX || g.frames < 1)
        return refuse("voxtral: window of %lld samples and %d mel frames (stt.frontend.n_samples / chunk_length / "
                      "nb_max_frames) is outside 1 .. %d",
                      static_cast<long long>(g.samples), g.frames, INT32_MAX);
    // Every layer needs its own tensors: more layers than the file has tensors is a damaged count.
    const int64_t n_tensors = gguf_get_n_tensors(gguf);
    if (h.encoder_n_layers > n_tensors)
        return refuse("voxtral: stt.voxtral.encoder.n_layers (%d) exceeds the file's %lld tensors", h.encoder_n_layers,
                      static_cast<long long>(n_tensors));
    if (h.dec.n_layers > n_tensors)
        return refuse("voxtral: stt.voxtral.decoder.n_layers (%d) exceeds the file's %lld tensors", h.dec.n_layers,
                      static_cast<long long>(n_tensors));
    return HARKWELL_OK;
}

// Explicit sizes win over derived ones. With only a 16000 Hz rate and a hop of 160 set, the window
// is 30 s, or 480000 samples and 3000 frames.
WindowGeometry window_geometry(const VoxtralHParams & hp) {
    WindowGeometry g;
    if (hp.n_samples > 0) {
        g.samples = hp.n_samples;
    } else {
        const int64_t seconds = hp.chunk_length > 0 ? hp.chunk_length : 30;
        g.samples = seconds * hp.sample_rate;
    }
    if (hp.nb_max_frames > 0) {
        g.frames = hp.nb_max_frames;
    } else if (hp.hop_length > 0) {
        const int64_t f = g.samples / hp.hop_length;
        // An oversized count becomes 0 instead of being truncated, so the hparams reader can
        // refuse it.
        g.frames = f > INT32_MAX ? 0 : static_cast<int32_t>(f);
    }
    if (hp.encoder_max_source_positions > 0 && hp.projector_downsample_factor > 0)
        g.tokens = hp.encoder_max_source_positions / hp.projector_downsample_factor;
    return g;
}

// Rounds up: with 480000-sample windows, 480000 samples need one window and 480001 need two. Empty
// input still counts as one window, and the early return also prevents division by zero.
int64_t window_count(int64_t n_samples, int64_t window_samples) {
    if (window_samples < 1 || n_samples < 1) return 1;
    return (n_samples + window_samples - 1) / window_samples;
}

// Converts the decoder positions left after the prompt and generation reserves into audio time. It
// returns 0 when no limit can be derived, including when `nb_max_frames` is unset, as the
// fallbacks of `window_geometry` are not applied here.
int64_t voxtral_max_audio_ms(const VoxtralHParams & hp) {
    const int32_t msp = hp.encoder_max_source_positions, ds = hp.projector_downsample_factor;
    const int32_t reserved = k_prompt_allowance + k_gen_reserve;
    if (msp <= 0 || ds <= 0 || ds > msp || hp.nb_max_frames <= 0 || hp.hop_length <= 0 ||
        hp.sample_rate <= 0 || hp.dec.max_position_embeddings <= reserved)
        return 0;
    // At least 1, because a factor larger than the position count was rejected above; it is the
    // divisor below.
    const uint64_t tokens = static_cast<uint64_t>(msp / ds);
    // Scaling by 1000 before dividing keeps the fraction of a second: 3000 frames of 160 samples
    // at 22050 Hz give 21768 ms, not 21000.
    const uint64_t window_ms = static_cast<uint64_t>(hp.nb_max_frames) *
                               static_cast<uint64_t>(hp.hop_length) * 1000u /
                               static_cast<uint64_t>(hp.sample_rate);
    // Multiplies first to avoid rounding the time per token. With 30000 ms and 375 tokens per
    // window, 10000 free positions allow 800000 ms.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.dec.max_position_embeddings - reserved) * window_ms /
                                tokens);
}

}  // namespace harkwell::voxtral
