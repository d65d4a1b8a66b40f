// Moss load, session creation and the per-run scratch.
#include "core/audio_llm/audio_llm_load.h"
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/frontends/mel_setup.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

constexpr const char * kFamily = "moss";

// The configuration comes from the hyper-parameters, then the tables stored in the model file are
// read into it. Both must be done before MelFrontend is constructed from it.
harkwell_status build_frontend(MossModel & m, const std::string & path, const gguf_context * gguf) {
    MelConfig c = mel_setup::config_of(m.hp);
    if (harkwell_status s = mel_setup::read_stored_tables(gguf, path.c_str(), c, kFamily); s != HARKWELL_OK) return s;
    m.frontend = std::make_unique<MelFrontend>(c);
    return HARKWELL_OK;
}

// Each step uses what the previous ones filled in: the tokenizer gives the vocabulary, the
// hyper-parameters are checked against it, and only then are the weights bound and the decoder
// layers packed. The first failure is returned at once.
harkwell_status load_into(MossModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s = audio_llm::start_load(m, loader,
                                                  {.family = kFamily,
                                                   .default_variant = k_default_variant,
                                                   .chat_template = &m.chat_template});
        s != HARKWELL_OK)
        return s;
    MossHParams & hp = m.hp;
    if (harkwell_status s = read_moss_hparams(loader.gguf, hp); s != HARKWELL_OK) return s;

    // These three come from the tokenizer, not from the moss keys, so they are set after
    // read_moss_hparams and then compared with the decoder's own vocab_size.
    hp.n_vocab = static_cast<int32_t>(m.tok.pieces.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    if (harkwell_status s = audio_llm::check_vocab(kFamily, hp.n_vocab, hp.dec.vocab_size, hp.eos_id);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = check_prompt_ids(hp); s != HARKWELL_OK) return s;

    // A model without a positive max_position_embeddings loads normally but publishes no limits.
    if (hp.dec.max_position_embeddings > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
        // One audio token spans merge * 2 * hop samples: with merge 4, hop 160 and 16 kHz that is
        // 1280 samples, or 80 ms. The fixed prompt tokens are reserved from the context along with
        // the output.
        audio_llm::publish_limits(
            m, {.ctx_tokens = hp.dec.max_position_embeddings,
                .prompt_reserve = static_cast<int32_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size()),
                .output_reserve = k_output_reserve,
                .ms_per_audio_token = static_cast<double>(hp.audio_merge_size) * (2.0 * hp.hop_length) *
                                      1000.0 / static_cast<double>(hp.sample_rate),
                .n_kv_heads = hp.dec.n_kv_heads,
                .head_dim = hp.dec.head_dim,
                .n_layers = hp.dec.n_layers});
    }

    // The front end's tables are sized by num_mels, which the first convolution's weight (bound, and backed by
    // the file) has confirmed.
    if (harkwell_status s = m.weights.load(
            m, loader.path.c_str(), params, kFamily, [&] { return build_moss_weights(m.weights.ctx, hp, m.w); },
            [&] { return build_frontend(m, loader.path, loader.gguf); });
        s != HARKWELL_OK)
        return s;

    // Packing works on the decoder blocks that the weight load has just bound, so it must stay
    // last.
    return m.pack_layers(m.w.dec_blocks, hp.dec, kFamily);
}

}  // namespace

// The view is built from the weight pointers on each call, so it is usable only after the weights
// are bound.
audio_llm::DecoderView MossModel::decoder_view() const { return view_of(hp.dec, w.token_embd, w.output_norm); }

// features is a bit mask in which a feature's number is its shift count.
void apply_family_invariants(MossModel & m) {
    family_setup::set_invariants(m, {.timestamps = HARKWELL_TIMESTAMPS_SEGMENT,
                                     .features = (1u << 3) | (1u << HARKWELL_FEATURE_DIARIZATION)});
}

const ArchOps arch = {
    .name = "moss",
    .load = family_setup::load_entry<MossModel, load_into, arch>,
    .init_context = audio_llm::session_entry<MossSession, MossModel, arch, true, 2048>,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, &run_batch>,
};

}  // namespace harkwell::moss
