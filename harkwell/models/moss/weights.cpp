// Moss weights: every tensor bound by name, type and shape in table order; the first failing group ends
// the binding.
#include "core/blocks/gated_layers.h"
#include "core/log.h"
#include "core/blocks/transformer.h"
#include "core/weights.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

// Points the fields of MossWeights at the tensors of a ggml context, checking them on the way.
// build_moss_weights first bounds the layer counts, then binds the encoder, the adaptor, the token
// table and the decoder in that order, mostly through one Binder. An error returns at once and
// leaves the later groups unbound, so w may be used only after HARKWELL_OK.
const std::vector<ggml_type> & kF32 = core::f32_types();
const std::vector<ggml_type> & kConv = core::conv_types();

std::string at(const char * format, int i) { return core::Binder::name(format, i); }

int64_t tensor_count(ggml_context * ctx) {
    int64_t n = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) ++n;
    return n;
}

}  // namespace

harkwell_status build_moss_weights(ggml_context * ctx, const MossHParams & hp, MossWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & M = core::matrix_types();
    // Each layer binds tensors of its own: a count beyond the file's tensors is refused before the block
    // vectors are sized from it.
    const int64_t n_tensors = tensor_count(ctx);
    for (const auto & [key, n] : {std::pair{"stt.moss.encoder.n_layers", hp.encoder_n_layers},
                                  std::pair{"stt.moss.decoder.n_layers", hp.dec.n_layers}}) {
        // This is only an upper bound: with 300 tensors a count of 300 passes here and fails
        // later, when a layer's tensor is not found.
        if (n > n_tensors) {
            log_msg(HARKWELL_LOG_ERROR, "moss: %s (%d) exceeds the %lld tensors of the file", key, n,
                    static_cast<long long>(n_tensors));
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    core::Binder b(ctx, "moss", true);  // the first failure is the one message
    const int64_t d = hp.encoder_d_model, F = hp.encoder_ffn_dim, n_mels = hp.encoder_num_mel_bins;
    // Shapes are in ggml order, fastest-varying dimension first, so {3, n_mels, d} is a kernel of
    // width 3 from n_mels to d channels.
    w.conv0_w = b.req("enc.conv.0.weight", kConv, {3, n_mels, d});
    if (b.ok()) w.conv0_b = b.req("enc.conv.0.bias", kF32, {d});
    if (b.ok()) w.conv1_w = b.req("enc.conv.1.weight", kConv, {3, d, d});
    if (b.ok()) w.conv1_b = b.req("enc.conv.1.bias", kF32, {d});
    if (b.ok()) w.pos_emb = b.req("enc.pos_emb.weight", kF32, {d, hp.encoder_max_source_positions});
    if (b.ok()) w.final_norm_w = b.req("enc.final_norm.weight", kF32, {d});
    if (b.ok()) w.final_norm_b = b.req("enc.final_norm.bias", kF32, {d});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;

    w.enc_blocks.assign(static_cast<size_t>(hp.encoder_n_layers), {});
    for (int i = 0; i < hp.encoder_n_layers; ++i) {
        transformer::bind_encoder_block(b, at("enc.blocks.%d", i), d, F, M, {.key_bias = false},
                                        w.enc_blocks[static_cast<size_t>(i)]);
        if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
    }

    const int64_t H = hp.dec.hidden_size, I = hp.dec.intermediate_size, V = hp.dec.vocab_size;
    // The adaptor takes adaptor_input_dim features to the decoder's width H, so its output is as
    // wide as a row of the token table.
    w.fc1_w = b.req("adaptor.fc1.weight", M, {hp.adaptor_input_dim, H});
    if (b.ok()) w.fc1_b = b.req("adaptor.fc1.bias", kF32, {H});
    if (b.ok()) w.fc2_w = b.req("adaptor.fc2.weight", M, {H, H});
    if (b.ok()) w.fc2_b = b.req("adaptor.fc2.bias", kF32, {H});
    if (b.ok()) w.norm_out_w = b.req("adaptor.norm_out.weight", kF32, {H});
    if (b.ok()) w.norm_out_b = b.req("adaptor.norm_out.bias", kF32, {H});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;

    // Fetched directly instead of through the Binder, so presence, shape and type each need their
    // own check here. The pointer belongs to ctx and is valid only as long as ctx is.
    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "moss: missing tensor \"dec.token_embd.weight\"");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // A table with more dimensions would be read as a flat [H, V] one by the row lookups.
    const ggml_tensor * e = w.token_embd;
    if (e->ne[0] != H || e->ne[1] != V || e->ne[2] != 1 || e->ne[3] != 1) {
        // The second number folds the higher dimensions in: a table of [H, V, 2] is printed as [H,
        // 2V], so the mismatch shows.
        log_msg(HARKWELL_LOG_ERROR, "moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                static_cast<long long>(e->ne[0]), static_cast<long long>(e->ne[1] * e->ne[2] * e->ne[3]),
                static_cast<long long>(H), static_cast<long long>(V));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The row lookup and the tied head take no integer table.
    if (!weights::type_allowed(e, "dec.token_embd.weight", M, "moss")) return HARKWELL_ERR_GGUF_LOAD;

    const int64_t hd = hp.dec.head_dim;
    // Q and Kv come from head_dim, not from H / n_heads, so they may differ from H: 16 heads of
    // 128 with 8 key/value heads give 2048 and 1024. The cast makes the product 64-bit.
    const int64_t Q = static_cast<int64_t>(hp.dec.n_heads) * hd, Kv = static_cast<int64_t>(hp.dec.n_kv_heads) * hd;
    const causal_lm::GatedLayerTable layers{.mismatch = "moss: ffn gate/up dtype mismatch at layer %d"};
    if (harkwell_status s = causal_lm::bind_gated_layers(b, layers, {H, Q, Kv, hd, I}, hp.dec.n_layers, w.dec_blocks);
        s != HARKWELL_OK)
        return s;
    w.output_norm = b.req("dec.output_norm.weight", kF32, {H});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::moss
