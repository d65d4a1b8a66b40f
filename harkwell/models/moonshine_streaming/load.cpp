// Moonshine streaming weights, load, session creation and K/V caches.
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

namespace harkwell::moonshine_streaming {

namespace {

// Binds the model's named tensors to the weight struct, opens sessions and publishes the family's
// operation table. Loading enters through the table's load entry, which goes by way of load_into
// to the shared stack loader, handing it the hyper-parameter reader and the weight builder. The
// builder derives every shape from the hyper-parameters, so these must have been read and checked
// first. Sessions take their per-layer buffers from the same hyper-parameters and therefore need a
// loaded model.
constexpr const char * kFamily = "moonshine_streaming";

const std::vector<ggml_type> & kF32 = core::f32_types();
const std::vector<ggml_type> & kConv = core::conv_types();

harkwell_status load_into(MoonshineStreamingModel & m, Loader & loader, const harkwell_model_load_params * params) {
    return rope_stack::load_stacks(m, loader, params, "moonshine-streaming", kFamily, read_moonshine_streaming_hparams,
                                   build_moonshine_streaming_weights);
}

}  // namespace

harkwell_status build_moonshine_streaming_weights(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                                  MoonshineStreamingWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & M = core::matrix_types();
    // Ae is the joint width of the attention heads, kept apart from de because the reader lets it
    // be smaller: 8 heads of 32 give 256 even when de is 320.
    const int64_t de = hp.encoder.d_model, Ae = static_cast<int64_t>(hp.encoder.n_heads) * hp.encoder.head_dim;
    const int64_t fe = hp.encoder.ffn_dim, F = hp.encoder.frame_len;
    const int64_t d = hp.decoder.d_model;
    const int64_t P = hp.decoder.max_position_embeddings;
    core::Binder bind(ctx, kFamily, true);
    w.comp_log_k = bind.req("enc.embedder.comp.log_k", kF32, {1});
    w.linear_w = bind.req("enc.embedder.linear.weight", M, {F, de});
    // Shapes list the innermost dimension first: kernel width 5, input channels, output channels.
    // The first convolution doubles the width and the second brings it back to de, which the
    // encoder layers expect.
    w.conv1_w = bind.req("enc.embedder.conv1.weight", kConv, {5, de, 2 * de});
    w.conv1_b = bind.req("enc.embedder.conv1.bias", kF32, {2 * de});
    w.conv2_w = bind.req("enc.embedder.conv2.weight", kConv, {5, 2 * de, de});
    w.conv2_b = bind.req("enc.embedder.conv2.bias", kF32, {de});
    w.enc_final_norm_w = bind.req("enc.final_norm.weight", kF32, {de});
    // One test covers all the requests above, so w may be partly filled when this returns an
    // error.
    if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
    if (!rope_stack::bind_encoder_layers(bind, hp.encoder.n_layers, de, Ae, fe, w.enc_blocks))
        return HARKWELL_ERR_GGUF_LOAD;
    // Position rows have the encoder's width because they apply before the projection, yet their
    // number P comes from the decoder's position limit.
    w.pos_emb = bind.req("adapter.pos_emb.weight", M, {de, P});
    // Without the projection w.proj stays null, which works because the reader has then required
    // de and d to be equal.
    if (hp.adapter_has_proj) w.proj = bind.req("adapter.proj.weight", M, {de, d});
    return rope_stack::bind_decoder(bind, ctx, kFamily, hp.decoder, w.token_embd, w.dec_final_norm_w, &w.lm_head,
                                    w.dec_blocks);
}

void apply_family_invariants(harkwell_model & m) { family_setup::set_invariants(m, {.streaming = true}); }

harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out) {
    return rope_stack::open_session<MoonshineStreamingSession, MoonshineStreamingModel>(
        arch, model, params, out, [](const MoonshineStreamingModel & m, MoonshineStreamingSession & s) {
            // Gives each decoder layer its own empty host buffer for keys and for values, so later
            // code can index by layer; 6 layers give 6 empty vectors in each.
            s.cross_k_host.assign(static_cast<size_t>(m.hp.decoder.n_layers), {});
            s.cross_v_host.assign(static_cast<size_t>(m.hp.decoder.n_layers), {});
        });
}

// The header's extern declaration gives this const object external linkage, which lets
// init_context above and the load entry's own template argument refer to it.
const ArchOps arch = {
    .name = "moonshine_streaming",
    .load = family_setup::load_entry<MoonshineStreamingModel, load_into, arch>,
    .init_context = init_context,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, &run_batch>,
    .stream_validate = contained_op<op_name::stream_validate, &stream_validate>,
    .stream_begin = contained_op<op_name::stream_begin, &stream_begin>,
    .stream_feed = contained_op<op_name::stream_feed, &stream_feed>,
    .stream_finalize = contained_op<op_name::stream_finalize, &stream_finalize>,
    .stream_reset = contained_op<op_name::stream_reset, &stream_reset>,
    .accepts_ext_kind = accepts_ext_kind,
};

}  // namespace harkwell::moonshine_streaming
