// Parakeet load: keys, tensor binding, batch norm folded at load, F16 point-wise weights promoted on CPU, the
// host copies of the head, the embedded diariser; session creation and the stream-extension checks.
#include <cstring>

#include "core/backend.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/frontends/mel_config.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/parakeet/parakeet.h"
#include "models/sortformer/sortformer.h"

namespace harkwell::parakeet {

namespace {

constexpr const char * kFamily = "parakeet";
// The letters are packed with the first in the lowest byte: 0x50 is P and 0x4B is K.
// accepts_ext_kind compares these values with the kind a caller passes.
constexpr uint32_t kPkst = 0x54534B50;  // "PKST"
constexpr uint32_t kPkbs = 0x53424B50;  // "PKBS"

const std::vector<ggml_type> & kF32 = core::f32_types();

fastconformer::Dims dims_of(const ParakeetHParams & hp) {
    fastconformer::Dims d;
    d.n_layers = hp.n_layers;
    d.d_model = hp.d_model;
    d.n_heads = hp.n_heads;
    d.d_ff = hp.d_ff;
    d.conv_kernel = hp.conv_kernel;
    d.use_bias = hp.use_bias;
    // This must agree with the test in load_into that decides on folding, since both depend on the
    // same conv_norm_type.
    d.batch_norm = hp.conv_norm_type == 0;
    return d;
}

// "stt.parakeet.diarizer.embedded" must be a BOOL and the prefix a STRING: a file that says otherwise is
// damaged rather than silently single-speaker (or read through a mistyped getter).
harkwell_status diarizer_keys(const gguf_context * g, bool & embedded, std::string & prefix) {
    // Both outputs are set before the lookup, so a file without the key returns OK with no
    // diariser and the default prefix.
    embedded = false;
    prefix = "sortformer.";
    const int64_t k = gguf_find_key(g, "stt.parakeet.diarizer.embedded");
    if (k < 0) return HARKWELL_OK;
    // The type is tested first because gguf's typed getters abort the process on a mismatch
    // instead of returning an error.
    if (gguf_get_kv_type(g, k) != GGUF_TYPE_BOOL) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet: KV \"stt.parakeet.diarizer.embedded\" has wrong type (expected bool)");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    embedded = gguf_get_val_bool(g, k);
    // The prefix key is read only when a diariser is embedded; otherwise a malformed prefix has no
    // effect.
    if (!embedded) return HARKWELL_OK;
    if (read_optional_string_kv(g, "stt.parakeet.diarizer.tensor_prefix", kFamily, prefix, "sortformer.") !=
        HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    return HARKWELL_OK;
}

// Sizes, band limits and normalisation come from the file, while padding and window are fixed
// here. That loses nothing for the window, because validate accepts no other name than "hann".
MelConfig mel_config(const ParakeetHParams & hp) {
    MelConfig c = mel_sizes_of(hp);
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.normalize = hp.normalize;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    return c;  // dither is not applied
}

// The steps depend on one another: keys give the shapes, shapes allow binding, and the loaded
// weights can then be folded, promoted and copied to the host. Moving a later step ahead would
// make it work on tensors that are not loaded or are about to be replaced.
harkwell_status load_into(ParakeetModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s = family_setup::read_model_keys(m, loader, k_default_variant, read_parakeet_hparams); s != HARKWELL_OK)
        return s;
    bool embedded = false;
    std::string prefix;
    if (harkwell_status s = diarizer_keys(loader.gguf, embedded, prefix); s != HARKWELL_OK) return s;
    const ParakeetHParams & hp = m.hp;
    // A chunked_limited model with att_context_left = -1 still loads but does not offer streaming.
    // The buffered style needs no such test, since its contexts come from menus that were checked
    // to be non-empty.
    if ((hp.att_context_style == kChunkedLimited && hp.att_context_left >= 0 && hp.att_context_right >= 0) ||
        hp.att_context_style == kChunkedLimitedWithRc)
        m.caps.streaming = true;
    m.mel.emplace(mel_config(hp));

    // The callback binds tensors by name while the weights are being loaded. The diariser binds
    // from the same ggml context under its own prefix, so one file and one load serve both models.
    // A failure in the first binding skips the second.
    harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily, [&] {
        harkwell_status b = build_parakeet_weights(m.weights.ctx, m.hp, m.w);
        if (b == HARKWELL_OK && embedded) {
            m.diarizer = std::make_unique<sortformer::SortformerEmbedded>();
            b = sortformer::init_embedded_diarizer(loader.gguf, m.weights.ctx, prefix, *m.diarizer);
        }
        return b;
    });
    if (s != HARKWELL_OK) return s;

    // Layer norm has nothing to fold. For batch norm the new tensors live in their own context and
    // buffer, which are handed to m.weights because the blocks go on using them after this scope.
    if (hp.conv_norm_type == 0) {
        ggml_context * ctx = nullptr;
        ggml_backend_buffer * buf = nullptr;
        if (fastconformer::fuse_batch_norm(m.w.blocks, m.weights.plan.backends.back(), 1e-5f, kFamily, ctx, buf) !=
            HARKWELL_OK)
            return HARKWELL_ERR_BACKEND;
        m.weights.keep(ctx, buf);
    }
    {
        ggml_context * ctx = nullptr;
        ggml_backend_buffer * buf = nullptr;
        // The slots are collected after the fold so that promotion sees the tensors the blocks
        // hold now. There may be nothing to promote, in which case both pointers stay null and
        // there is nothing to keep.
        if (load_common::promote_conv_pw_f16_to_f32_on_cpu(m.weights.plan, fastconformer::conv_pw_slots(m.w.blocks),
                                                           kFamily, ctx, buf) != HARKWELL_OK)
            return HARKWELL_ERR_BACKEND;
        if (ctx != nullptr || buf != nullptr) m.weights.keep(ctx, buf);
    }
    // The host copies are taken from the loaded weights, so this has to follow the load above.
    if (s = build_host_decoder_weights(m.hp, m.w, m.host_decoder); s != HARKWELL_OK) return s;
    // The diariser gets its own batch norm fold and its own mel settings, taken from its own
    // hyper-parameters. The feature bit is set last, so it is not advertised if the fold fails.
    if (m.diarizer) {
        ggml_context * ctx = nullptr;
        ggml_backend_buffer * buf = nullptr;
        if (s = sortformer::fuse_embedded_diar_bn(*m.diarizer, m.weights.plan.backends.back(), ctx, buf);
            s != HARKWELL_OK)
            return s;
        m.weights.keep(ctx, buf);
        m.diar_mel.emplace(sortformer::mel_config(m.diarizer->hp));
        m.features |= 1u << HARKWELL_FEATURE_DIARIZATION;
    }
    return HARKWELL_OK;
}

}  // namespace

ParakeetModel::ParakeetModel() = default;
// Destroying the unique_ptr to the diariser needs its complete type, which this file has through
// sortformer.h.
ParakeetModel::~ParakeetModel() = default;

// Binding checks each tensor's shape against the hyper-parameters. hp is not const because the ctc
// class count is written back from the file. The single req calls are not tested; b.ok() at the
// end covers them, so w may be used only after an OK result.
harkwell_status build_parakeet_weights(ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const int64_t D = hp.d_model;
    if (fastconformer::bind_pre_encode(ctx, hp.subsampling_channels, freq_bins(hp), hp.d_model, "enc.pre_encode.",
                                       kFamily, w.pre_encode) != HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    if (fastconformer::bind_blocks(ctx, dims_of(hp), "enc.blocks.", kFamily, w.blocks) != HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    const auto & M = core::matrix_types();
    core::Binder b(ctx, kFamily);
    if (hp.head_kind == kCtc) {
        // The class count has no key of its own and is taken from the last dimension of this
        // tensor. It is looked up by hand first because the shape passed to req needs that count.
        ggml_tensor * t = ggml_get_tensor(ctx, "head.ctc.weight");
        if (t == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
            return HARKWELL_ERR_GGUF_LOAD;
        }
        // The bound is tested on the 64-bit size, before the cast to int32 below could cut it.
        if (t->ne[2] <= 1 || t->ne[2] > (1 << 20)) {
            log_msg(HARKWELL_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                    static_cast<long long>(t->ne[2]));
            return HARKWELL_ERR_GGUF_LOAD;
        }
        const int64_t N = t->ne[2];
        hp.ctc_n_classes = static_cast<int32_t>(N);
        w.ctc_w = b.req("head.ctc.weight", M, {1, D, N});
        w.ctc_b = b.req("head.ctc.bias", kF32, {N});
    } else {
        // N is the joint's output width: a vocabulary of 1025 with 5 durations gives 1030, and an
        // rnnt head has the vocabulary alone. It is summed in 64 bits.
        const int64_t H = hp.pred_hidden, J = hp.joint_hidden, N = int64_t{hp.pred_vocab} + hp.num_extra_outputs;
        w.pred_embed = b.req("pred.embed.weight", M, {H, hp.pred_vocab});
        w.pred_lstm.assign(static_cast<size_t>(hp.pred_n_layers), {});
        for (int32_t l = 0; l < hp.pred_n_layers; ++l) {
            auto & L = w.pred_lstm[static_cast<size_t>(l)];
            // The four LSTM gates are stacked in one matrix, hence 4 * H rows: for H = 640 the
            // shape is {640, 2560}. Input and state have the same width because the embedding is
            // also H wide.
            L.wx = b.req(core::Binder::name("pred.lstm.%d.Wx", l), M, {H, 4 * H});
            L.wh = b.req(core::Binder::name("pred.lstm.%d.Wh", l), M, {H, 4 * H});
            L.bias = b.req(core::Binder::name("pred.lstm.%d.bias", l), kF32, {4 * H});
        }
        w.joint_enc_w = b.req("joint.enc.weight", M, {D, J});
        w.joint_enc_b = b.req("joint.enc.bias", kF32, {J});
        w.joint_pred_w = b.req("joint.pred.weight", M, {H, J});
        w.joint_pred_b = b.req("joint.pred.bias", kF32, {J});
        w.joint_out_w = b.req("joint.out.weight", M, {J, N});
        w.joint_out_b = b.req("joint.out.bias", kF32, {N});
    }
    if (hp.has_prompt) {
        // The first layer takes an encoder frame joined with one input per prompt, so d_model =
        // 1024 with 128 prompts gives 1152 inputs. The second layer returns to D, so the rest of
        // the model sees unchanged frames.
        w.prompt_w0 = b.req("prompt.mlp.0.weight", M, {D + hp.num_prompts, hp.prompt_hidden});
        w.prompt_b0 = b.req("prompt.mlp.0.bias", kF32, {hp.prompt_hidden});
        w.prompt_w2 = b.req("prompt.mlp.2.weight", M, {hp.prompt_hidden, D});
        w.prompt_b2 = b.req("prompt.mlp.2.bias", kF32, {D});
    }
    // Clearing first keeps a repeated call from adding the kernels twice.
    w.spk_kernels.clear();
    for (int32_t layer : hp.spk_kernel_layers) {
        ParakeetSpkKernel k;
        k.layer = layer;
        k.has_bg = hp.add_bg_spk_kernel;
        k.w0 = b.req(core::Binder::name("enc.spk_kernel.%d.0.weight", layer), M, {D, D});
        k.b0 = b.req(core::Binder::name("enc.spk_kernel.%d.0.bias", layer), kF32, {D});
        k.w3 = b.req(core::Binder::name("enc.spk_kernel.%d.3.weight", layer), M, {D, D});
        k.b3 = b.req(core::Binder::name("enc.spk_kernel.%d.3.bias", layer), kF32, {D});
        // The background tensors are required only when the file announces them, so has_bg must be
        // tested before the bg_ pointers are used.
        if (k.has_bg) {
            k.bg_w0 = b.req(core::Binder::name("enc.bg_spk_kernel.%d.0.weight", layer), M, {D, D});
            k.bg_b0 = b.req(core::Binder::name("enc.bg_spk_kernel.%d.0.bias", layer), kF32, {D});
            k.bg_w3 = b.req(core::Binder::name("enc.bg_spk_kernel.%d.3.weight", layer), M, {D, D});
            k.bg_b3 = b.req(core::Binder::name("enc.bg_spk_kernel.%d.3.bias", layer), kF32, {D});
        }
        w.spk_kernels.push_back(k);
    }
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// Each extension kind belongs to one streaming style, so a buffered model refuses the cache-aware
// kind and the reverse, and a regular model accepts neither. A null model, another slot or a model
// of another family gives false; the pointer form of dynamic_cast returns null there instead of
// throwing.
bool accepts_ext_kind(const harkwell_model * model, harkwell_ext_slot slot, uint32_t kind) {
    if (model == nullptr || slot != HARKWELL_EXT_SLOT_STREAM) return false;
    const auto * m = dynamic_cast<const ParakeetModel *>(model);
    if (m == nullptr) return false;
    return (m->hp.att_context_style == kChunkedLimitedWithRc && kind == kPkbs) ||
           (m->hp.att_context_style == kChunkedLimited && kind == kPkst);
}

// The table names itself as a template argument, which works because a variable is already in
// scope inside its own initialiser.
const ArchOps arch = {
    .name = "parakeet",
    .load = family_setup::load_entry<ParakeetModel, load_into, arch>,
    .init_context = family_setup::plain_session_entry<ParakeetSession, arch>,
    .run = &run,
    .run_batch = contained_op<op_name::run_batch, &run_batch>,
    .stream_validate = contained_op<op_name::stream_validate, &stream_validate>,
    .stream_begin = contained_op<op_name::stream_begin, &stream_begin>,
    .stream_feed = contained_op<op_name::stream_feed, &stream_feed>,
    .stream_finalize = contained_op<op_name::stream_finalize, &stream_finalize>,
    .stream_reset = contained_op<op_name::stream_reset, &stream_reset>,
    .accepts_ext_kind = &accepts_ext_kind,
    .run_validate = nullptr,
};

}  // namespace harkwell::parakeet
