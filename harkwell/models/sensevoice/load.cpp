// SenseVoice load and session creation.
#include "core/backend.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/padded_batch.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/sensevoice/sensevoice.h"

namespace harkwell::sensevoice {

namespace {

// Loads a SenseVoice model and publishes the family's entry points in arch. load_into reads keys
// and tokenizer, then the weights, and last builds the front end, which needs values from both
// earlier stages. Any failing stage returns its status before the front end exists.
constexpr const char * kFamily = "sensevoice";

harkwell_status load_into(SenseVoiceModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s = family_setup::read_model_keys(m, loader, k_default_variant, read_sensevoice_hparams); s != HARKWELL_OK)
        return s;
    SenseVoiceHParams & hp = m.hp;
    // Taken from the tokenizer's piece count and set before the weights are built, because the
    // builder receives hp.
    hp.vocab_size = static_cast<int32_t>(m.tok.pieces.size());
    // Widened to 64 bits before the multiplication; a window of 30 s would give 30000 ms.
    m.caps.max_audio_ms = int64_t{k_window_s} * 1000;

    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_sensevoice_weights(m.weights.ctx, hp, m.w); });
        s != HARKWELL_OK)
        return s;

    // The normalisation vectors are stored as model tensors, so this must follow the weight load.
    // Each is copied to host memory as d_input floats, one per stacked feature.
    KaldiFbankParams fp = fbank_params_of(hp, hp.d_input);
    fp.apply_cmvn = true;
    fp.cmvn_shift.resize(static_cast<size_t>(hp.d_input));
    fp.cmvn_scale.resize(static_cast<size_t>(hp.d_input));
    ggml_backend_tensor_get(m.w.cmvn_shift, fp.cmvn_shift.data(), 0, fp.cmvn_shift.size() * sizeof(float));
    ggml_backend_tensor_get(m.w.cmvn_scale, fp.cmvn_scale.data(), 0, fp.cmvn_scale.size() * sizeof(float));
    // Takes ownership of fp, vectors included, so fp must not be used afterwards.
    m.frontend = std::make_unique<KaldiFbankFrontend>(std::move(fp));
    return HARKWELL_OK;
}

}  // namespace

void apply_family_invariants(SenseVoiceModel & m) {
    // Each feature is one bit of a 64-bit set, so the shifted one must be 64 bits wide too.
    family_setup::set_invariants(m, {.features = (uint64_t{1} << 3) | (uint64_t{1} << HARKWELL_FEATURE_ITN)});
}

const ArchOps arch = {
    .name = "sensevoice",
    .load = family_setup::load_entry<SenseVoiceModel, load_into, arch>,
    .init_context = family_setup::plain_session_entry<SenseVoiceSession, arch>,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, planned_batch_entry<run_batch_planned>>,
};

}  // namespace harkwell::sensevoice
