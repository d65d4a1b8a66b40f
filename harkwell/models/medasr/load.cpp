// MedASR load and session creation.
#include "core/backend.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/padded_batch.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/medasr/medasr.h"

namespace harkwell::medasr {

namespace {

// Loads a MedASR model and publishes the family's entry points in the arch table. load_into works
// in a fixed order, since each step needs the one before: hyper-parameters, weights, the
// batch-norm fold, then the mel front end. The first failing step ends the load with its status.
constexpr const char * kFamily = "medasr";

// Sized as four bytes an element, so the tensor must be stored as F32.
std::vector<float> read_all(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

harkwell_status load_into(MedAsrModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s = family_setup::read_model_keys(m, loader, k_default_variant, read_medasr_hparams); s != HARKWELL_OK)
        return s;
    m.caps.max_audio_ms = medasr_max_audio_ms(m.hp);

    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_medasr_weights(m.weights.ctx, m.hp, m.w); });
        s != HARKWELL_OK)
        return s;
    // The fold needs the weight data in place, and the encoder takes only the folded scale and
    // shift.
    if (harkwell_status s = fuse_batch_norm(nullptr, m.weights.ctx, m.hp, m.w); s != HARKWELL_OK) return s;
    // Window and filterbank come from the file's own tensors, so this cannot move above the weight
    // load.
    m.frontend = std::make_unique<MelFrontend>(mel_config(m.hp, read_all(m.w.window), read_all(m.w.mel_filterbank)));
    return HARKWELL_OK;
}

}  // namespace

void apply_family_invariants(MedAsrModel & m) {
    family_setup::set_invariants(m, {.timestamps = HARKWELL_TIMESTAMPS_TOKEN});
}

const ArchOps arch = {
    .name = "medasr",
    .load = family_setup::load_entry<MedAsrModel, load_into, arch>,
    .init_context = family_setup::plain_session_entry<MedAsrSession, arch>,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, planned_batch_entry<run_batch_planned>>,
};

}  // namespace harkwell::medasr
