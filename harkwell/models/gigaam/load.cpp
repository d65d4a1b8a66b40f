// GigaAM load and session creation.
#include "core/backend.h"
#include "core/blas_threads.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/padded_batch.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/gigaam/gigaam.h"

namespace harkwell::gigaam {

namespace {

// Loads a GigaAM model in a fixed order and publishes the family's entry points in the arch table.
// Hyper-parameters come first because they size the weight tensors; the weights come next because
// the host decoder copies and the front end are filled from them.
constexpr const char * kFamily = "gigaam";

harkwell_status load_into(GigaamModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s = family_setup::read_model_keys(m, loader, k_default_variant, read_gigaam_hparams); s != HARKWELL_OK)
        return s;
    // 25 s becomes 25000 ms. The limit is advisory: a longer run logs a warning and goes on.
    m.caps.max_audio_ms = int64_t{k_max_audio_s} * 1000;

    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_gigaam_weights(m.weights.ctx, m.hp, m.w); });
        s != HARKWELL_OK)
        return s;
    // The host decoders and the front end's mel product use small BLAS calls.
    core::hold_blas_to_one_thread();
    // This and the front end's init read tensor data back to the host, so both must follow
    // weights.load.
    build_host_decoder_weights(m.w, m.hp, m.host_decoder);
    m.frontend.init(m.hp, m.w);
    return HARKWELL_OK;
}

}  // namespace

void apply_family_invariants(GigaamModel & m) {
    family_setup::set_invariants(m, {.timestamps = HARKWELL_TIMESTAMPS_TOKEN});
}

const ArchOps arch = {
    .name = "gigaam",
    .load = family_setup::load_entry<GigaamModel, load_into, arch>,
    .init_context = family_setup::plain_session_entry<GigaamSession, arch>,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, planned_batch_entry<run_batch_planned>>,
};

}  // namespace harkwell::gigaam
