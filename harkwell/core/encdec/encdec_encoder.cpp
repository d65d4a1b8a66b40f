// The FastConformer encoder and mel front end of the encoder-decoder families: keys, checks, load steps and the
// encoder graph.
#include "core/encdec/encdec_encoder.h"

#include <utility>

#include "core/frontends/mel_config.h"
#include "core/frontends/mel_setup.h"
#include "core/graph_util.h"
#include "core/log.h"
#include "core/weights.h"
#include "gguf.h"

namespace harkwell::encdec {

using core::refuse;

// The table pairs each key suffix with the address of its field in hp, so the loop needs no code
// per key, and a further size takes one more entry. An entry pointing at the wrong field would
// still compile, since all of them are int32_t.
void read_encoder_keys(core::KeyReader & r, const std::string & prefix, bool use_bias_fallback, EncoderHParams & hp) {
    const std::pair<const char *, int32_t *> sizes[] = {
        {"n_layers", &hp.encoder_n_layers},
        {"d_model", &hp.encoder_d_model},
        {"n_heads", &hp.encoder_n_heads},
        {"d_ff", &hp.encoder_d_ff},
        {"conv_kernel", &hp.conv_kernel},
        {"subsampling_factor", &hp.subsampling_factor},
        {"subsampling_channels", &hp.subsampling_channels},
        {"pos_emb_max_len", &hp.pos_emb_max_len},
    };
    for (const auto & [key, field] : sizes) r.u32((prefix + key).c_str(), *field);
    r.flag((prefix + "use_bias").c_str(), hp.use_bias, use_bias_fallback);
}

void read_frontend_keys(core::KeyReader & r, EncoderHParams & hp) {
    static constexpr core::FrontendExtra kExtras[] = {{core::FrontendExtra::PadMode, "reflect"}};
    core::read_frontend_keys(r, {.extras = kExtras}, hp);
}

// pos_emb_max_len is not tested here; max_audio_ms answers 0 when it is not positive.
harkwell_status check_encoder(const EncoderHParams & hp, const char * family) {
    if (hp.encoder_n_layers <= 0 || hp.encoder_d_model <= 0 || hp.encoder_n_heads <= 0 || hp.encoder_d_ff <= 0 ||
        hp.conv_kernel <= 0 || hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0)
        return refuse("%s: encoder hparams must be positive", family);
    // Runs after the positivity tests, because a remainder by zero heads is undefined. Each head
    // takes an equal slice of the width: 1024 over 8 heads gives 128, while 1024 over 6 is
    // refused.
    if (hp.encoder_d_model % hp.encoder_n_heads != 0)
        return refuse("%s: encoder d_model (%d) not divisible by n_heads (%d)", family, hp.encoder_d_model,
                      hp.encoder_n_heads);
    return HARKWELL_OK;
}

harkwell_status check_frontend(const EncoderHParams & hp, const char * family) {
    // The front end divides by these and sizes its tables from them.
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
        return refuse("%s: frontend dimensions must be positive", family);
    // The window is applied inside one transform of n_fft samples, so it may be shorter than n_fft
    // but not longer.
    if (hp.win_length > hp.n_fft)
        return refuse("%s: frontend win_length (%d) > n_fft (%d)", family, hp.win_length, hp.n_fft);
    if (harkwell_status s = mel_setup::check_sizes(
            {hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels}, family);
        s != HARKWELL_OK)
        return s;
    // The band may start at 0 Hz but must have a width, so equal limits are refused too.
    if (hp.f_min < 0.0f || hp.f_min >= hp.f_max)
        return refuse("%s: frontend mel band invalid: f_min=%f f_max=%f", family, static_cast<double>(hp.f_min),
                      static_cast<double>(hp.f_max));
    if (hp.frontend_type != "mel")
        return refuse("%s: unsupported frontend type \"%s\" (only \"mel\")", family, hp.frontend_type.c_str());
    // install_mel writes its window and normalisation as constants and does not look at these
    // strings. Without this test and the next, a file naming another kind would load and get
    // features it does not expect.
    if (hp.window != "hann")
        return refuse("%s: unsupported frontend window \"%s\" (only \"hann\" is implemented)", family,
                      hp.window.c_str());
    if (hp.normalize != "per_feature")
        return refuse("%s: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)", family,
                      hp.normalize.c_str());
    // A power of two has a single bit set, so it shares none with the number below it: 512 & 511
    // is 0, but 400 & 399 is 384. Zero would pass this test as well, which is why the positivity
    // test comes first.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) return refuse("%s: frontend n_fft (%d) must be a power of 2", family, hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return refuse("%s: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                      family, hp.pad_mode.c_str());
    return HARKWELL_OK;
}

// silu and swish are two names of one function, so the three accepted strings mean two behaviours,
// which fits the single relu flag of the stack's view.
harkwell_status check_decoder_activation(const std::string & a, const char * family) {
    if (a != "relu" && a != "silu" && a != "swish")
        return refuse("%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", family,
                      a.c_str());
    return HARKWELL_OK;
}

int64_t max_audio_ms(const EncoderHParams & hp) {
    if (hp.pos_emb_max_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    // The first factor is widened so that the whole product is computed in 64 bits: 5000 positions
    // x 8 x 160 x 1000 is 6.4e9, beyond int32_t, and over 16000 Hz gives 400000 ms. Dividing last
    // means rounding down only once.
    return int64_t{hp.pos_emb_max_len} * hp.subsampling_factor * hp.hop_length * 1000 / hp.sample_rate;
}

// A power-of-two factor rounds up and any other factor rounds down, so 100 frames give 13 at
// factor 8 but 16 at factor 6. Input that is not positive gives 0, and factor 1 returns n
// unchanged.
int predict_t_enc(int n, int s) {
    if (n <= 0 || s <= 0) return 0;
    if (s == 1) return n;
    if ((s & (s - 1)) == 0) {
        int k = 0;
        while ((1 << k) < s) ++k;
        // This is n / s rounded up, the same as halving and rounding up k times: for n = 100 and s
        // = 8, k is 3 and (99 >> 3) + 1 = 13, as in 100, 50, 25, 13. Subtracting 1 first keeps
        // exact multiples from gaining a frame: 8 gives 1 and 9 gives 2.
        return ((n - 1) >> k) + 1;
    }
    return n / s;
}

harkwell_status install_mel(const EncoderHParams & hp, const gguf_context * gguf, const std::string & path,
                            const char * family, std::optional<MelFrontend> & out) {
    // Every setting goes into c before the stored tables are read against it, and the front end is
    // built last from the result. A failed read returns before emplace, so out keeps what it held.
    MelConfig c = mel_config_of(hp);
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    // check_frontend has accepted only "hann" and "per_feature", so both can be constants here;
    // the window takes the front end's more exact name.
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    if (harkwell_status s = mel_setup::read_stored_tables(gguf, path.c_str(), c, family); s != HARKWELL_OK) return s;
    out.emplace(c);
    return HARKWELL_OK;
}

harkwell_status bind_encoder(ggml_context * ctx, const EncoderHParams & hp, const char * family,
                             conformer::PreEncodeView & pre_encode, std::vector<fastconformer::Block> & blocks) {
    fastconformer::Dims d;
    d.n_layers = hp.encoder_n_layers;
    d.d_model = hp.encoder_d_model;
    d.n_heads = hp.encoder_n_heads;
    d.d_ff = hp.encoder_d_ff;
    d.conv_kernel = hp.conv_kernel;
    d.use_bias = true;  // the blocks need every bias, whatever use_bias says
    d.batch_norm = true;
    const int64_t freq = fastconformer::freq_bins_after_subsampling(hp.num_mels, false);
    // The two binders run in order and the second is skipped when the first fails. Either failure
    // is reported as the same load error, whatever status the binder returned.
    if (fastconformer::bind_pre_encode(ctx, hp.subsampling_channels, freq, hp.encoder_d_model, "enc.pre_encode.",
                                       family, pre_encode) != HARKWELL_OK ||
        fastconformer::bind_blocks(ctx, d, "enc.blocks.", family, blocks) != HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    return HARKWELL_OK;
}

ggml_tensor * find_token_embedding(ggml_context * ctx, const char * family) {
    ggml_tensor * t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (t == nullptr) log_msg(HARKWELL_LOG_ERROR, "%s: missing tensor \"dec.embed.token.weight\"", family);
    return t;
}

harkwell_status bind_decoder(core::Binder & b, const PrenormNames & layer_names, const char * final_norm, int n_layers,
                             int64_t E, int64_t I, int64_t V, int64_t P, EncDecWeights & w) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const auto & M = core::matrix_types();
    // The requested shapes tie the tensors together: the embedding, the position table and the
    // norms must all have width E. head_b is not bound here and stays as the family leaves it.
    w.token_embd = b.req("dec.embed.token.weight", M, {E, V});
    w.pos_enc = b.req("dec.embed.pos_enc", kF32, {E, P});
    w.embed_norm_w = b.req("dec.embed.norm.weight", kF32, {E});
    w.embed_norm_b = b.req("dec.embed.norm.bias", kF32, {E});
    // Failure is collected in the binder instead of being tested after each request. Stopping here
    // avoids going through every layer when the embeddings are already wrong.
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
    bind_prenorm_layers(b, layer_names, n_layers, E, I, M, w.dec_blocks);
    const std::string norm = final_norm;
    w.final_norm_w = b.req(norm + ".weight", kF32, {E});
    w.final_norm_b = b.req(norm + ".bias", kF32, {E});
    // One test covers the layers and the final norm, so the norm is still requested after a layer
    // has failed.
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

harkwell_status fold_encoder(core::ModelWeights & weights, std::vector<fastconformer::Block> & blocks,
                             const char * family) {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer * buf = nullptr;
    if (harkwell_status s =
            fastconformer::fuse_batch_norm(blocks, weights.plan.backends.back(), 1e-5f, family, ctx, buf);
        s != HARKWELL_OK)
        return s;
    // Ownership passes to weights before the second step reuses the two pointers. They are then
    // cleared, since a second step that allocates nothing would otherwise have the first
    // allocation kept twice.
    if (ctx != nullptr || buf != nullptr) weights.keep(ctx, buf);
    ctx = nullptr;
    buf = nullptr;
    if (harkwell_status s = load_common::promote_conv_pw_f16_to_f32_on_cpu(
            weights.plan, fastconformer::conv_pw_slots(blocks), family, ctx, buf);
        s != HARKWELL_OK)
        return s;
    // If the promotion fails, the function returns before this point, but the batch norm
    // allocation already belongs to weights.
    if (ctx != nullptr || buf != nullptr) weights.keep(ctx, buf);
    return HARKWELL_OK;
}

EncoderRecord build_encoder(ggml_context * ctx, const EncoderHParams & hp,
                            const fastconformer::EncoderWeights & weights, int n_frames, ggml_type flash_kv_type,
                            bool flash, const EncoderSpec & spec) {
    EncoderRecord out;
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", spec.label,
                static_cast<void *>(ctx), n_frames);
        return out;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_msg(HARKWELL_LOG_ERROR,
                "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                spec.label, hp.subsampling_factor, hp.num_mels);
        return out;
    }
    fastconformer::EncoderParams ep;
    ep.d_model = hp.encoder_d_model;
    ep.n_heads = hp.encoder_n_heads;
    ep.conv_kernel = hp.conv_kernel;
    ep.flash_kv_type = flash_kv_type;
    ep.use_flash = flash;
    ep.policy = spec.policy;
    ep.label = spec.label;
    const fastconformer::EncoderGraph eg = fastconformer::build_encoder(ctx, weights, ep, n_frames, hp.num_mels);
    out.mel_in = eg.mel_in;
    out.pos_emb_in = eg.pos_emb;
    out.tap_pre_encode = eg.pre_encode_out;
    // The inputs and the pre-encode tap may already be set on this return, so a caller must test
    // graph, not the other fields, to see whether the build succeeded.
    if (eg.mel_in == nullptr || eg.enc_final == nullptr) return out;
    const size_t n = eg.block_outs.size();
    if (n > 0) out.tap_block_first = eg.block_outs[0];
    // The default of -1 fails the first comparison, so it never reaches the cast to size_t, where
    // it would become a huge index. Block 0 is left out because it is already the first tap.
    if (spec.mid_block >= 1 && static_cast<size_t>(spec.mid_block) < n)
        out.tap_block_mid = eg.block_outs[static_cast<size_t>(spec.mid_block)];
    // With a single block the first and last outputs are the same tensor, so only the first tap is
    // set.
    if (n > 1) out.tap_block_last = eg.block_outs[n - 1];
    // The head must set out.output, because the graph is expanded from that tensor below. It only
    // adds nodes to ctx, so it can run before the graph exists.
    spec.head(ctx, eg, out);  // [E, T]
    // The capacity is fixed at creation and a ggml graph does not grow, so a much deeper encoder
    // or a larger head would need a higher number.
    out.graph = graph::new_graph(ctx, 16384);
    if (out.graph == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", spec.label);
        return out;
    }
    // Expansion walks back from the output through its sources. The block taps are computed
    // because the output depends on them; a tap that the output does not depend on would stay out
    // of the graph.
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

}  // namespace harkwell::encdec
