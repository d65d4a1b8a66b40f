// Whisper hyper-parameters: the stt. keys in table order, then the checks that keep the graphs and the front
// end within what this implementation computes.
#include <cmath>

#include "core/family_kv.h"
#include "core/frontends/frontend_keys.h"
#include "core/frontends/mel_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"
#include "models/whisper/whisper.h"

namespace harkwell::whisper {

namespace {

// Reads every Whisper setting from the GGUF metadata into one WhisperHParams and refuses files the
// rest of the code could not run. A key reader carries a status through the key reads, and that
// status is tested once after the last key. The checks that follow run in a fixed order, because
// later ones divide by values that earlier ones have proved positive. Both tables below steer the
// shared front-end key reading, whose results meet the same checks.
constexpr const char * kFamily = "whisper";

using core::refuse;

// The core reader plus the keys only Whisper has: optional ids that keep their -1 when absent, and id lists.
struct KeyReader : core::KeyReader {
    // Passing out as both fallback and destination leaves the caller's value standing when the key
    // is absent. Once status holds an error the read is skipped, so the first failure is the one
    // reported.
    void keep_u32(const char * key, int32_t & out) {
        if (status == HARKWELL_OK) status = family_kv::read_optional_u32(gguf, key, kFamily, out, out);
    }
    // Only a wrong type counts as an error. A missing list passes without a log line, because
    // suppression lists are optional.
    void ids(const char * key, std::vector<int32_t> & out) {
        if (status != HARKWELL_OK || read_int32_array_kv(gguf, key, out) != KvResult::WrongType) return;
        log_msg(HARKWELL_LOG_ERROR, "%s: KV %s has wrong type (expected int32 array)", kFamily, key);
        status = HARKWELL_ERR_GGUF_LOAD;
    }
};

// These values equal the ones the checks further down insist on: reflect padding, a centered
// transform and slaney filters.
constexpr core::FrontendExtra kFrontendExtras[] = {
    {core::FrontendExtra::PadMode, "reflect"}, {core::FrontendExtra::Center, nullptr, true},
    {core::FrontendExtra::MelNorm, "slaney"}};
// The float keys are optional, so a file without them can still load, provided the resulting
// dither passes the zero test at the end.
constexpr core::FrontendKeyTable kFrontendKeys{.floats = core::FrontendKeyTable::Floats::Optional,
                                               .fallbacks = {0.0f, 0.0f, 0.0f, 8000.0f},
                                               .dither_range = FloatRange::Family,
                                               .extras = kFrontendExtras};

}  // namespace

// Fields are written straight into hp as keys are read, so after a failure hp may hold a mix of
// old and new values and must not be used.
harkwell_status read_whisper_hparams(const gguf_context * gguf, WhisperHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    KeyReader r;
    r.gguf = gguf;
    r.family = kFamily;
    r.u32("stt.whisper.encoder.n_layers", hp.encoder_n_layers);
    r.u32("stt.whisper.encoder.d_model", hp.encoder_d_model);
    r.u32("stt.whisper.encoder.n_heads", hp.encoder_n_heads);
    r.u32("stt.whisper.encoder.ffn_dim", hp.encoder_ffn_dim);
    r.u32("stt.whisper.encoder.num_mel_bins", hp.num_mel_bins);
    r.u32("stt.whisper.encoder.max_source_positions", hp.max_source_positions);
    r.str("stt.whisper.encoder.activation", hp.encoder_activation);
    r.u32("stt.whisper.decoder.n_layers", hp.decoder_n_layers);
    r.u32("stt.whisper.decoder.d_model", hp.decoder_d_model);
    r.u32("stt.whisper.decoder.n_heads", hp.decoder_n_heads);
    r.u32("stt.whisper.decoder.ffn_dim", hp.decoder_ffn_dim);
    r.u32("stt.whisper.decoder.max_target_positions", hp.max_target_positions);
    r.u32("stt.whisper.decoder.vocab_size", hp.vocab_size);
    r.str("stt.whisper.decoder.activation", hp.decoder_activation);
    // The last argument is the value for an absent key. Here and for scale_embedding it is the one
    // setting the checks accept, so only a file that states the opposite is refused.
    r.flag("stt.whisper.decoder.tie_word_embeddings", hp.tie_word_embeddings, true);
    r.flag("stt.whisper.decoder.scale_embedding", hp.scale_embedding, false);
    r.u32("stt.whisper.decoder_start_token_id", hp.decoder_start_token_id);
    r.u32("stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id);
    r.keep_u32("stt.whisper.sot_token_id", hp.sot_token_id);
    r.keep_u32("stt.whisper.transcribe_token_id", hp.transcribe_token_id);
    r.keep_u32("stt.whisper.translate_token_id", hp.translate_token_id);
    r.keep_u32("stt.whisper.prev_sot_token_id", hp.prev_sot_token_id);
    // Without its own sot key the decoder start token serves as sot. This has to follow both
    // reads, and a negative start token copied here is still refused below.
    if (r.status == HARKWELL_OK && hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    r.ids("stt.whisper.suppress_tokens", hp.suppress_tokens);
    r.ids("stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens);
    core::read_frontend_keys(r, kFrontendKeys, hp);
    r.keep_u32("stt.frontend.chunk_length", hp.chunk_length);
    r.keep_u32("stt.frontend.n_samples", hp.n_samples);
    r.keep_u32("stt.frontend.nb_max_frames", hp.nb_max_frames);
    r.flag("stt.capability.lang_detect", hp.capability_lang_detect, false);
    r.flag("stt.capability.translate", hp.capability_translate, false);
    r.flag("stt.capability.timestamps", hp.capability_timestamps, false);
    // Nothing may be judged before this test, since after a failed read the remaining fields can
    // be unset.
    if (r.status != HARKWELL_OK) return r.status;

    const WhisperHParams & h = hp;
    // Zero must be ruled out before the remainder below, where a head count of 0 would divide by
    // zero.
    if (h.encoder_n_layers <= 0 || h.encoder_d_model <= 0 || h.encoder_n_heads <= 0 || h.encoder_ffn_dim <= 0 ||
        h.num_mel_bins <= 0 || h.max_source_positions <= 0)
        return refuse("whisper: encoder hparams must be positive");
    // Each head takes an equal slice of the width: 384 over 6 heads gives 64 each, while 384 over
    // 5 leaves 4 and is refused.
    if (h.encoder_d_model % h.encoder_n_heads != 0)
        return refuse("whisper: encoder d_model (%d) not divisible by n_heads (%d)", h.encoder_d_model,
                      h.encoder_n_heads);
    if (h.decoder_n_layers <= 0 || h.decoder_d_model <= 0 || h.decoder_n_heads <= 0 || h.decoder_ffn_dim <= 0 ||
        h.max_target_positions <= 0 || h.vocab_size <= 0)
        return refuse("whisper: decoder hparams must be positive");
    if (h.decoder_d_model % h.decoder_n_heads != 0)
        return refuse("whisper: decoder d_model (%d) not divisible by n_heads (%d)", h.decoder_d_model,
                      h.decoder_n_heads);
    // The encoder's output feeds the decoder's cross-attention directly, and the graphs use a
    // single width D for both sides.
    if (h.encoder_d_model != h.decoder_d_model)
        return refuse("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                      h.encoder_d_model, h.decoder_d_model);
    if (h.encoder_activation != "gelu" || h.decoder_activation != "gelu")
        return refuse("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                      h.encoder_activation.c_str(), h.decoder_activation.c_str());
    if (!h.tie_word_embeddings)
        return refuse("whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                      "tensor in the catalog)");
    if (h.scale_embedding)
        return refuse("whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
                      "apply the sqrt(d_model) embed scale)");
    // Both ids are mandatory, so a negative value counts as missing. The upper bound against the
    // vocabulary is tested later, in check_token_ids.
    if (h.decoder_start_token_id < 0 || h.no_timestamps_token_id < 0)
        return refuse("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    // A positive hop_length is also what makes the division of n_samples below valid.
    if (h.num_mels <= 0 || h.sample_rate <= 0 || h.n_fft <= 0 || h.win_length <= 0 || h.hop_length <= 0)
        return refuse("whisper: frontend dimensions must be positive");
    // A window's samples and frames size the runs' buffers: one far beyond what the encoder takes (twice its
    // reach) is refused here, while one slightly off still meets the run's own frame check.
    const int64_t reach = int64_t{2} * h.max_source_positions;  // mel frames the encoder takes
    // With 1500 source positions reach is 3000, so 6000 frames pass and 6001 are refused. The
    // product is formed in 64 bits, so a huge position count cannot overflow it.
    if (h.nb_max_frames > 2 * reach)
        return refuse("whisper: stt.frontend.nb_max_frames (%d) is far beyond the encoder's %lld frames", h.nb_max_frames,
                      static_cast<long long>(reach));
    // The division drops the remainder: with a hop of 160 and a reach of 3000, 480000 samples
    // count as 3000 frames and pass, 960159 still count as 6000, and 960160 make 6001 and are
    // refused.
    if (h.n_samples / h.hop_length > 2 * reach)
        return refuse("whisper: stt.frontend.n_samples (%d) is far beyond the encoder's %lld frames of %d samples",
                      h.n_samples, static_cast<long long>(reach), h.hop_length);
    // The loader relies on this equality when it asks for a stored window of exactly n_fft values.
    if (h.win_length != h.n_fft)
        return refuse("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                      h.win_length, h.n_fft);
    // Two separate keys give the number of mel bands, one for the filter bank's rows and one for
    // the encoder's input, and they have to agree.
    if (h.num_mels != h.num_mel_bins)
        return refuse("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.num_mels, h.num_mel_bins);
    if (harkwell_status s = mel_setup::check_sizes({h.sample_rate, h.n_fft, h.win_length, h.hop_length, h.num_mels}, kFamily); s != HARKWELL_OK) return s;
    if (h.frontend_type != "mel")
        return refuse("whisper: unsupported frontend type \"%s\" (only \"mel\")", h.frontend_type.c_str());
    if (h.window != "hann" && h.window != "hann_periodic")
        return refuse("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                      h.window.c_str());
    // This is the name stored in the file. install_mel_from_buffers translates it to the name the
    // mel front end is configured with.
    if (h.normalize != "whisper_logmel")
        return refuse("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                      h.normalize.c_str());
    if (h.mel_norm != "slaney")
        return refuse("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                      h.mel_norm.c_str());
    if (h.pad_mode != "reflect")
        return refuse("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                      h.pad_mode.c_str());
    if (!h.center) return refuse("whisper: non-centered STFT is not supported");
    // Written as a negated equality rather than as != 0 plus a separate NaN test. Negative zero
    // compares equal to 0 and passes.
    if (!(h.dither == 0.0f))  // NaN fails too
        return refuse("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                      static_cast<double>(h.dither));
    return HARKWELL_OK;
}

}  // namespace harkwell::whisper
