// Moonshine weights, load, session creation and K/V caches.
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/moonshine/moonshine.h"

namespace harkwell::moonshine {

namespace {

// Connects the Moonshine family to the shared stack code: tensors from the GGUF file are bound by
// name, type and shape, and the entry points are published in one ops table. Loading runs through
// load_into, which hands the shared loader the hyperparameter reader and build_moonshine_weights.
// The binder takes its shapes from the hyperparameters, so those have to be read first. Sessions
// open against a loaded model, and each carries its own K/V cache and flash attention flags.
constexpr const char * kFamily = "moonshine";

const std::vector<ggml_type> & kF32 = core::f32_types();
const std::vector<ggml_type> & kConv = core::conv_types();

harkwell_status load_into(MoonshineModel & m, Loader & loader, const harkwell_model_load_params * params) {
    return rope_stack::load_stacks(m, loader, params, "moonshine", kFamily, read_moonshine_hparams,
                                   build_moonshine_weights);
}

}  // namespace

harkwell_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const int64_t de = hp.encoder.d_model, fe = hp.encoder.ffn_dim;
    const auto & ch = hp.conv_stem.channels;
    const auto & ks = hp.conv_stem.kernel_sizes;
    core::Binder bind(ctx, kFamily, true);
    // Shapes are kernel, input channels, output channels, so each stage's input count is the
    // previous stage's output count. The first convolution has no bias. Both lists must hold three
    // entries before this runs.
    w.conv0_w = bind.req("enc.conv.0.weight", kConv, {ks[0], 1, ch[0]});
    w.conv1_w = bind.req("enc.conv.1.weight", kConv, {ks[1], ch[0], ch[1]});
    w.conv1_b = bind.req("enc.conv.1.bias", kF32, {ch[1]});
    w.conv2_w = bind.req("enc.conv.2.weight", kConv, {ks[2], ch[1], ch[2]});
    w.conv2_b = bind.req("enc.conv.2.bias", kF32, {ch[2]});
    w.conv_norm_w = bind.req("enc.conv.norm.weight", kF32, {de});
    w.conv_norm_b = bind.req("enc.conv.norm.bias", kF32, {de});
    w.enc_final_norm_w = bind.req("enc.final_norm.weight", kF32, {de});
    if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
    if (!rope_stack::bind_encoder_layers(bind, hp.encoder.n_layers, de, de, fe, w.enc_blocks))
        return HARKWELL_ERR_GGUF_LOAD;
    // No separate head tensor is bound: the token embedding doubles as the head, so null is passed
    // in its place.
    return rope_stack::bind_decoder(bind, ctx, kFamily, hp.decoder, w.token_embd, w.dec_final_norm_w, nullptr,
                                    w.dec_blocks);
}

void apply_family_invariants(harkwell_model & m) { family_setup::set_invariants(m, {}); }

harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out) {
    return rope_stack::open_session<MoonshineSession, MoonshineModel>(
        arch, model, params, out, [](const MoonshineModel & m, MoonshineSession & s) {
            // Metal decodes without flash attention. The encoder's flag is left at its default of
            // true.
            s.flash_decoder = m.weights.plan.primary_kind != BackendKind::Metal;
        });
}

bool kv_cache_init(MoonshineKvCache & kv, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type) {
    return encdec::kv_init(kv, backend,
                           {.n_ctx = n_ctx, .n_enc = n_cross, .width = d_model, .n_layers = n_layers, .type = type},
                           kFamily);
}

// Designated initialisers must follow the declaration order of ArchOps. The loader template takes
// this same table as an argument, which needs it to have linkage; the extern declaration in the
// header gives it that.
const ArchOps arch = {
    .name = "moonshine",
    .load = family_setup::load_entry<MoonshineModel, load_into, arch>,
    .init_context = init_context,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, &run_batch>,
};

}  // namespace harkwell::moonshine
