// FunASR-Nano hyper-parameters: the stt. keys, their checks, and the sizes derived from them.
#include <cstdarg>
#include <cstring>
#include <functional>

#include "core/frontends/mel_setup.h"
#include "core/audio_llm/audio_llm_load.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "models/funasr_nano/funasr_nano.h"

namespace harkwell::funasr_nano {

namespace {

// Reads the model's hyper-parameters from GGUF keys and refuses sets of values that this family's
// graphs and front end cannot run. All keys are read first, then the reader's status is tested,
// then block counts, and last the rules that tie fields together. The two helpers at the end turn
// frame counts into audio positions and the decoder's context length into the longest audio. They
// must agree on how many frames one position covers.
constexpr const char * kFamily = "funasr_nano";
using core::refuse;

}  // namespace

harkwell_status read_funasr_nano_hparams(const gguf_context * gguf, FunAsrNanoHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    // The reader gathers its result in r.status, so the reads below need no test of their own.
    core::KeyReader r{gguf, kFamily};
    sanm::read_encoder_keys(r, "stt.funasr_nano.encoder.", hp.enc);
    r.u32("stt.funasr_nano.adaptor.n_blocks", hp.adaptor_n_blocks);
    r.u32("stt.funasr_nano.adaptor.encoder_dim", hp.adaptor_encoder_dim);
    r.u32("stt.funasr_nano.adaptor.llm_dim", hp.adaptor_llm_dim);
    r.u32("stt.funasr_nano.adaptor.pre_ffn_dim", hp.adaptor_pre_ffn_dim);
    r.u32("stt.funasr_nano.adaptor.block_ffn_dim", hp.adaptor_block_ffn_dim);
    r.u32("stt.funasr_nano.adaptor.n_heads", hp.adaptor_n_heads);
    r.u32("stt.funasr_nano.adaptor.d_head", hp.adaptor_d_head);
    r.f32("stt.funasr_nano.adaptor.layer_norm_eps", hp.adaptor_layer_norm_eps, FloatRange::Positive);
    r.str("stt.funasr_nano.adaptor.activation", hp.adaptor_activation);
    r.u32("stt.funasr_nano.adaptor.downsample_rate", hp.adaptor_downsample_rate);
    r.flag("stt.funasr_nano.adaptor.use_low_frame_rate", hp.adaptor_use_low_frame_rate, true);
    using enum audio_llm::DecoderKey;
    audio_llm::read_decoder_keys(r, {"stt.funasr_nano.decoder.", "activation"},
                                 {Sizes, Vocab, MaxPositions, NormRope, Tie, HiddenAct}, hp.dec);
    core::read_frontend_keys(r, core::kFbankFrontendKeys, hp);
    r.flag("stt.frontend.apply_cmvn", hp.frontend_apply_cmvn, false);
    // The one test for all the reads above. Nothing should rely on hp before it, since a failed
    // read may leave a field at its default.
    if (r.status != HARKWELL_OK) return r.status;
    // Each block holds tensors of its own: a count past the file's tensors is damaged, whatever it would allocate.
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.funasr_nano.encoder.n_blocks", hp.enc.n_blocks); s != HARKWELL_OK) return s;
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.funasr_nano.encoder.tp_blocks", hp.enc.tp_blocks, 0); s != HARKWELL_OK) return s;
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.funasr_nano.adaptor.n_blocks", hp.adaptor_n_blocks); s != HARKWELL_OK) return s;
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.funasr_nano.decoder.n_layers", hp.dec.n_layers); s != HARKWELL_OK) return s;

    const FunAsrNanoHParams & h = hp;
    if (harkwell_status s = sanm::check_encoder(h.enc, kFamily); s != HARKWELL_OK) return s;
    // Each encoder input row is lfr_m mel frames joined together: 80 mels with lfr_m 7 need a
    // d_input of 560. The product is taken in 64 bits so that large values cannot wrap round to a
    // match.
    const int64_t stacked = static_cast<int64_t>(h.num_mels) * h.lfr_m;
    if (h.enc.d_input != stacked)
        return refuse("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", h.enc.d_input,
                      h.num_mels, h.lfr_m, static_cast<long long>(stacked));
    if (h.enc.attention_type != "sanm")
        return refuse("funasr_nano: unsupported encoder attention type \"%s\"", h.enc.attention_type.c_str());
    // The sign tests are needed beside the product: -16 heads of -64 would also multiply to 1024.
    // With 16 heads of 64, llm_dim must be 1024.
    if (h.adaptor_n_heads < 1 || h.adaptor_d_head < 1 ||
        static_cast<int64_t>(h.adaptor_llm_dim) != static_cast<int64_t>(h.adaptor_n_heads) * h.adaptor_d_head)
        return refuse("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", h.adaptor_llm_dim,
                      h.adaptor_n_heads, h.adaptor_d_head);
    if (h.adaptor_activation != "relu")
        return refuse("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                      h.adaptor_activation.c_str());
    // Must stay ahead of the remainder below, which divides by n_kv_heads and casts both counts to
    // unsigned.
    if (h.dec.n_layers < 1 || h.dec.hidden_size < 1 || h.dec.n_heads < 1 || h.dec.n_kv_heads < 1 ||
        h.dec.head_dim < 1 || h.dec.intermediate_size < 1)
        return refuse("funasr_nano: decoder hparams must be positive");
    // Each key/value head is shared by an equal group of query heads. 16 heads over 8 are groups
    // of 2, while 16 over 6 leave a remainder of 4 and are refused.
    if (static_cast<uint32_t>(h.dec.n_heads) % static_cast<uint32_t>(h.dec.n_kv_heads) != 0)
        return refuse("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", h.dec.n_heads,
                      h.dec.n_kv_heads);
    // "silu" and "swish" are two names for the same function.
    if (h.dec.hidden_act != "silu" && h.dec.hidden_act != "swish")
        return refuse("funasr_nano: unsupported decoder activation \"%s\"", h.dec.hidden_act.c_str());
    // FunAsrNanoWeights has no field for a separate output matrix, so an untied model would have
    // nowhere to put it.
    if (!h.dec.tie_word_embeddings)
        return refuse("funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                      "dec.token_embd.weight as the lm_head)");
    // Adaptor rows take the place of token embeddings in the prompt, so both must have the same
    // width.
    if (h.adaptor_llm_dim != h.dec.hidden_size)
        return refuse("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", h.adaptor_llm_dim,
                      h.dec.hidden_size);
    // The strings from here on each have one accepted value. A new one needs support in the front
    // end before it is let through here.
    if (h.frontend_type != "kaldi_fbank_lfr")
        return refuse("funasr_nano: unsupported frontend type \"%s\"", h.frontend_type.c_str());
    if (h.window != "hamming")
        return refuse("funasr_nano: unsupported frontend window \"%s\"", h.window.c_str());
    if (h.normalize != "none")
        return refuse("funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was "
                      "dropped at convert)",
                      h.normalize.c_str());
    if (h.fbank_style != "kaldi_htk")
        return refuse("funasr_nano: unsupported fbank_style \"%s\"", h.fbank_style.c_str());
    // The front end and the graph size their buffers from these: a zero, a wrap-around or a window wider
    // than the FFT would index outside them.
    if (h.num_mels <= 0 || h.sample_rate <= 0 || h.n_fft <= 0 ||
        h.win_length <= 0 || h.hop_length <= 0 || h.lfr_m <= 0 || h.lfr_n <= 0 ||
        h.win_length > h.n_fft)
        return refuse("funasr_nano: frontend geometry invalid (num_mels=%d sample_rate=%d n_fft=%d win_length=%d "
                      "hop_length=%d lfr_m=%d lfr_n=%d — all must be positive and win_length <= n_fft)",
                      h.num_mels, h.sample_rate, h.n_fft, h.win_length,
                      h.hop_length, h.lfr_m, h.lfr_n);
    // Runs after the geometry test, so the shared check gets positive sizes only.
    if (harkwell_status s = mel_setup::check_sizes({h.sample_rate, h.n_fft, h.win_length, h.hop_length, h.num_mels}, kFamily); s != HARKWELL_OK) return s;
    if (h.adaptor_encoder_dim != h.enc.d_model)
        return refuse("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d); the adaptor reads the encoder's "
                      "output frames",
                      h.adaptor_encoder_dim, h.enc.d_model);
    return HARKWELL_OK;
}

// Rounds up to one position per 8 frames: 1 to 8 frames give 1, and 9 give 2. Zero frames also
// give 1, as -1 / 8 is 0 in integer division. Without the low frame rate, each frame has a
// position of its own.
int32_t compute_fake_token_len(int32_t n_lfr_frames, bool use_low_frame_rate) {
    return use_low_frame_rate ? (n_lfr_frames - 1) / 8 + 1 : n_lfr_frames;
}

int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams & hp) {
    // Positions kept back for the prompt text and the answer: 48 + 256 = 304.
    const int32_t reserved = k_prompt_reserve + k_max_new_tokens;
    // Returns 0 when the reserves use up the whole context. The test also keeps the subtraction
    // below positive before its cast to unsigned, and the divisor above zero.
    if (hp.dec.max_position_embeddings <= reserved || hp.hop_length <= 0 || hp.sample_rate <= 0 ||
        hp.lfr_n <= 0)
        return 0;
    // The inverse of compute_fake_token_len: one position stands for 8 frames, or for 1. Change
    // both together.
    const uint64_t f = hp.adaptor_use_low_frame_rate ? 8 : 1;
    const uint64_t positions = static_cast<uint64_t>(hp.dec.max_position_embeddings - reserved);
    // Multiplies everything before the single division, so rounding happens once. With a context
    // of 1304, 1000 positions remain; at lfr_n 6, hop 160 and 16000 Hz that is 1000 * 8 * 6 * 160
    // * 1000 / 16000 = 480000 ms, or eight minutes.
    return static_cast<int64_t>(positions * f * static_cast<uint64_t>(hp.lfr_n) *
                                static_cast<uint64_t>(hp.hop_length) * 1000u /
                                static_cast<uint64_t>(hp.sample_rate));
}

}  // namespace harkwell::funasr_nano
