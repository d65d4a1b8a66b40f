// Voxtral load and session creation.
#include "core/audio_llm/audio_llm_load.h"
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/frontends/mel_setup.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/voxtral/voxtral.h"

namespace harkwell::voxtral {

namespace {

constexpr const char * kFamily = "voxtral";

// The steps run in a fixed order. The hyperparameters come first because the limits, the
// vocabulary check, the mel front end and the weight builder all read them, and the weights come
// late so that a bad vocabulary or missing control token is refused before any tensor is loaded.
// The first failing step returns its status and the rest are skipped.
harkwell_status load_into(VoxtralModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s =
            audio_llm::start_load(m, loader, {.family = kFamily, .default_variant = k_default_variant});
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = read_voxtral_hparams(loader.gguf, m.hp); s != HARKWELL_OK) return s;
    VoxtralHParams & hp = m.hp;

    m.caps.max_audio_ms = voxtral_max_audio_ms(hp);
    const int32_t msp = hp.encoder_max_source_positions, ds = hp.projector_downsample_factor;
    // The test ds <= msp keeps the integer quotient msp / ds at one or more, so the division below
    // cannot be by zero. When a value is out of range the limits are simply not published and the
    // load goes on.
    if (msp > 0 && ds > 0 && hp.dec.max_position_embeddings > 0 && ds <= msp && hp.nb_max_frames > 0 &&
        hp.hop_length > 0 && hp.sample_rate > 0) {
        // The milliseconds per audio token are the length of one window divided by its tokens.
        // With hop 160, 3000 frames, 16000 Hz, 1500 positions and a factor of 4, that is 30000 ms
        // over 375 tokens, or 80 ms each.
        audio_llm::publish_limits(m, {.ctx_tokens = hp.dec.max_position_embeddings,
                                      .prompt_reserve = k_prompt_allowance,
                                      .output_reserve = k_gen_reserve,
                                      .ms_per_audio_token = static_cast<double>(hp.hop_length) *
                                                            hp.nb_max_frames * 1000.0 /
                                                            hp.sample_rate / static_cast<double>(msp / ds),
                                      .n_kv_heads = hp.dec.n_kv_heads,
                                      .head_dim = hp.dec.head_dim,
                                      .n_layers = hp.dec.n_layers});
    }

    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    // This counts the tokenizer's own pieces, which may differ from hp.dec.vocab_size; the check
    // below receives both numbers together with the end id.
    hp.tokenizer_vocab = static_cast<int32_t>(m.tok.pieces.size());
    if (harkwell_status s = audio_llm::check_vocab(kFamily, hp.tokenizer_vocab, hp.dec.vocab_size, hp.eos_id);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = resolve_specials(m.tok, hp, m.specials); s != HARKWELL_OK) return s;

    // The stored tables are read into mc before the front end is built from it, so both calls must
    // stay ahead of the constructor.
    MelConfig mc = mel_setup::config_of(hp);
    if (harkwell_status s = mel_setup::read_stored_tables(loader.gguf, loader.path.c_str(), mc, kFamily);
        s != HARKWELL_OK)
        return s;
    m.mel = std::make_unique<MelFrontend>(mc);

    // The builder runs as a callback because it needs m.weights.ctx, which it reads when called
    // and not when the lambda is made.
    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_voxtral_weights(m.weights.ctx, hp, m.w); });
        s != HARKWELL_OK)
        return s;

    // Packing works on the decoder blocks that the weight builder filled in, so it can only follow
    // a successful load.
    return m.pack_layers(m.w.dec_blocks, hp.dec, kFamily);
}

}  // namespace

audio_llm::DecoderView VoxtralModel::decoder_view() const { return view_of(hp.dec, w.token_embd, w.output_norm, w.output, true); }

void apply_family_invariants(harkwell_model & m) {
    family_setup::set_invariants(m, {.translate = true, .features = (1u << 0) | (1u << 3)});
}

// Fills every id the prompt builders push, so that they need no lookup or check of their own.
// hp.dec.vocab_size must be set already, since the range test at the end depends on it.
harkwell_status resolve_specials(const Tokenizer & tok, const VoxtralHParams & hp, PromptSpecials & out) {
    if (harkwell_status s = audio_llm::find_pieces(tok,
                                                   {{"[INST]", &out.inst},
                                                    {"[BEGIN_AUDIO]", &out.begin_audio},
                                                    {"[/INST]", &out.inst_end},
                                                    {"[TRANSCRIBE]", &out.transcribe}},
                                                   "voxtral: control token \"%s\" not in tokenizer");
        s != HARKWELL_OK)
        return s;
    out.bos = tok.bos_id;
    out.eos = tok.eos_id;
    if (out.bos < 0 || out.eos < 0) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral: tokenizer missing bos/eos id");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The begin id is a row of the embedding table; the end id only ever compares, but one outside the
    // vocabulary could never end a run.
    if (out.bos >= hp.dec.vocab_size || out.eos >= hp.dec.vocab_size) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral: tokenizer bos/eos id (%d/%d) outside the %d-token vocabulary", out.bos,
                out.eos, hp.dec.vocab_size);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    return HARKWELL_OK;
}

const ArchOps arch = {
    .name = "voxtral",
    .load = family_setup::load_entry<VoxtralModel, load_into, arch>,
    .init_context = audio_llm::session_entry<VoxtralSession, VoxtralModel, arch, true, k_init_kv_ctx>,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, &run_batch>,
};

}  // namespace harkwell::voxtral
