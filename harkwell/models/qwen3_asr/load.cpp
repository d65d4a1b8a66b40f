// Qwen3-ASR load and session creation.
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
#include "models/qwen3_asr/qwen3_asr.h"

namespace harkwell::qwen3_asr {

namespace {

// Builds a ready model from a GGUF file and publishes the operations table for this family.
// Loading runs in a fixed order, each step reading what the one before left in the model:
// tokenizer, hyperparameters, front end, weights, packed decoder layers. The first status other
// than HARKWELL_OK ends it.
constexpr const char * kFamily = "qwen3_asr";

harkwell_status load_into(QwenAsrModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s = audio_llm::start_chatml_load(m, loader, kFamily, k_default_variant); s != HARKWELL_OK)
        return s;
    if (harkwell_status s = read_qwen3_asr_hparams(loader.gguf, m.hp); s != HARKWELL_OK) return s;
    QwenAsrHParams & hp = m.hp;
    set_context_limits(m);

    // Both values come from the tokenizer, not from the hyperparameter reader, so they must be set
    // before the two checks below use them.
    hp.eos_id = m.tok.eos_id;
    hp.tokenizer_vocab = static_cast<int32_t>(m.tok.pieces.size());
    if (harkwell_status s = audio_llm::check_vocab(kFamily, hp.tokenizer_vocab, hp.dec.vocab_size, hp.eos_id);
        s != HARKWELL_OK)
        return s;
    // The end token is fed back through the embedding table like every generated id.
    if (harkwell_status s = audio_llm::check_rows(kFamily, {{"eos", hp.eos_id}}, hp.dec.vocab_size, "vocabulary");
        s != HARKWELL_OK)
        return s;

    // The stored tables go into mc first because the front end is constructed from it.
    MelConfig mc = mel_setup::config_of(hp);
    if (harkwell_status s = mel_setup::read_stored_tables(loader.gguf, loader.path.c_str(), mc, kFamily); s != HARKWELL_OK) return s;
    m.frontend = std::make_unique<MelFrontend>(mc);

    // The builder captures hp by reference and creates its tensors in m.weights.ctx, so hp must be
    // complete by now.
    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_qwen3_asr_weights(m.weights.ctx, hp, m.w); });
        s != HARKWELL_OK)
        return s;

    // Has to follow the weight load, since dec_blocks is filled by the builder above.
    return m.pack_layers(m.w.dec_blocks, hp.dec, kFamily);
}

}  // namespace

audio_llm::DecoderView QwenAsrModel::decoder_view() const { return view_of(hp.dec, w.token_embd, w.output_norm); }

void apply_family_invariants(QwenAsrModel & m) { family_setup::set_invariants(m, {}); }

const ArchOps arch = {
    .name = "qwen3_asr",
    .load = family_setup::load_entry<QwenAsrModel, load_into, arch>,
    .init_context = audio_llm::session_entry<QwenAsrSession, QwenAsrModel, arch, false, 2048>,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, &run_batch>,
};

}  // namespace harkwell::qwen3_asr
