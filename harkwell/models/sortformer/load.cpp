// Sortformer load, weights, batch-norm folding, session creation and the run-extension checks.
#include <cstring>

#include "core/backend.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/sortformer/sortformer.h"

namespace harkwell::sortformer {

namespace {

// Loads a diariser from a model file and checks run extensions. load_into reads the metadata,
// derives the encoder view and mel frontend from it, has the weights loaded with a callback that
// binds the tensors, and then folds the batch norms into the encoder blocks. The two binding
// functions take a name prefix, so run.cpp uses them too for a diariser embedded in another
// model's file. The table at the end publishes the entry points, and run() compares a model's ops
// pointer with its address.
constexpr const char * kFamily = "sortformer";

// Sortformer's own tensors: present, of a usable type, with the expected [ne0, ne1] (a negative expectation
// is not checked) and nothing beyond them.
class TensorCheck {
public:
    TensorCheck(ggml_context * ctx, const std::string & prefix) : ctx_(ctx), prefix_(prefix) {}

    // Looks the tensor up under the prefixed name and writes the slot only once shape and type
    // have passed, so a rejected tensor never reaches the graph builders.
    void operator()(ggml_tensor *& slot, const std::string & name, int64_t ne0, int64_t ne1, bool matrix) {
        // The first failure sticks: later calls return at once, so one error is logged and the
        // caller needs to test ok() only at the end.
        if (!ok_) return;
        const std::string full = prefix_ + name;
        ggml_tensor * t = ggml_get_tensor(ctx_, full.c_str());
        if (t == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "sortformer: missing tensor %s", full.c_str());
            ok_ = false;
            return;
        }
        // Vectors are requested with ne1 = -1 and must then have a second dimension of 1: for a
        // want of [192,-1], a [192,1] tensor passes and [192,2] fails. Matrices have both
        // dimensions compared.
        const bool one_d = ne1 < 0 && !matrix;
        if (t->ne[0] != ne0 || (!one_d && t->ne[1] != ne1) || (one_d && t->ne[1] != 1) || t->ne[2] != 1 ||
            t->ne[3] != 1) {
            log_msg(HARKWELL_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                    full.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                    static_cast<long long>(ne0), static_cast<long long>(one_d ? -1 : ne1));
            ok_ = false;
            return;
        }
        bool type_ok = t->type == GGML_TYPE_F32;
        // Only matrices may use the further types that core lists; biases and norm weights must be
        // F32.
        if (matrix) {
            for (ggml_type m : core::matrix_types()) type_ok = type_ok || t->type == m;
        }
        if (!type_ok) {
            log_msg(HARKWELL_LOG_ERROR, "sortformer: tensor %s has unsupported type %s", full.c_str(),
                    ggml_type_name(t->type));
            ok_ = false;
            return;
        }
        slot = t;
    }
    bool ok() const { return ok_; }

private:
    ggml_context * ctx_;
    std::string prefix_;
    bool ok_ = true;
};

// Fills the model in dependency order: hparams before the encoder view and frontend, both before
// the weights, and batch-norm folding last. Each failing step returns its status at once and
// leaves the model partly filled.
harkwell_status load_into(SortformerModel & m, Loader & loader, const harkwell_model_load_params * params) {
    m.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    apply_family_invariants(m);
    m.set_languages({});
    if (harkwell_status s = read_capability_kv(loader.gguf, m.caps); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_languages_kv(loader.gguf, m); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_sortformer_hparams(loader.gguf, m.hp); s != HARKWELL_OK) return s;
    // The binding callback below reads dims and the mel count from this view, so it has to be
    // filled before the weights are loaded.
    fill_conformer_view(m.hp, m.conf);
    m.frontend.reset();
    m.frontend.emplace(mel_config(m.hp));

    // The lambda captures by reference and so reads m.weights.ctx when it is called, not when it
    // is created. Sortformer's own tensors are bound only if the encoder's were.
    harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily, [&] {
        harkwell_status b = load_conformer_weights(m.weights.ctx, m.conf, "");
        return b == HARKWELL_OK ? build_sortformer_weights(m.weights.ctx, m.hp, m.w, "") : b;
    });
    if (s != HARKWELL_OK) return s;

    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer * bn_buf = nullptr;
    // Folding works on the blocks bound above, so it comes after a successful load. The context
    // and buffer it yields go to m.weights, which holds them as long as the model lives.
    if (s = fuse_conformer_bn_core(m.conf.blocks, m.weights.plan.backends.back(), bn_ctx, bn_buf); s != HARKWELL_OK)
        return s;
    m.weights.keep(bn_ctx, bn_buf);
    return HARKWELL_OK;
}

}  // namespace

void apply_family_invariants(harkwell_model & m) {
    family_setup::set_invariants(m, {.features = (1u << 3) | (1u << HARKWELL_FEATURE_DIARIZATION)});
}

harkwell_status load_conformer_weights(ggml_context * ctx, ConformerView & conf, const std::string & prefix) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    // The bin count left after subsampling is computed from n_mels, not read from the file, so
    // fill_conformer_view must have run on conf first.
    const int64_t bins = fastconformer::freq_bins_after_subsampling(conf.n_mels, false);
    const std::string pre = prefix + "enc.pre_encode.";
    if (fastconformer::bind_pre_encode(ctx, conf.subsampling_channels, bins, conf.dims.d_model, pre.c_str(), kFamily,
                                       conf.pre_encode) != HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    const std::string blocks = prefix + "enc.blocks.";
    if (fastconformer::bind_blocks(ctx, conf.dims, blocks.c_str(), kFamily, conf.blocks) != HARKWELL_OK)
        return HARKWELL_ERR_GGUF_LOAD;
    return HARKWELL_OK;
}

// Binds every tensor by name and expected shape. Shapes follow ggml's order, input width first:
// ff.in is [D, F] and ff.out is [F, D]. On failure w may be partly filled and must not be used.
harkwell_status build_sortformer_weights(ggml_context * ctx, const SortformerHParams & hp, SortformerWeights & w,
                                         const std::string & prefix) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const int64_t E = hp.enc_d_model, D = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
    TensorCheck t(ctx, prefix);
    t(w.enc_proj_w, "diar.encoder_proj.weight", E, D, true);
    t(w.enc_proj_b, "diar.encoder_proj.bias", D, -1, false);
    // Starts from null slots, so binding into a used object keeps no pointers from an earlier
    // context.
    w.tf_blocks.assign(static_cast<size_t>(hp.tf_n_layers), SortformerTfBlock{});
    for (int32_t i = 0; i < hp.tf_n_layers && t.ok(); ++i) {
        SortformerTfBlock & b = w.tf_blocks[static_cast<size_t>(i)];
        const std::string p = "tf.blocks." + std::to_string(i) + ".";
        t(b.norm_1_w, p + "norm_1.weight", D, -1, false);
        t(b.norm_1_b, p + "norm_1.bias", D, -1, false);
        t(b.q_w, p + "attn.q.weight", D, D, true);
        t(b.q_b, p + "attn.q.bias", D, -1, false);
        t(b.k_w, p + "attn.k.weight", D, D, true);
        t(b.k_b, p + "attn.k.bias", D, -1, false);
        t(b.v_w, p + "attn.v.weight", D, D, true);
        t(b.v_b, p + "attn.v.bias", D, -1, false);
        t(b.out_w, p + "attn.out.weight", D, D, true);
        t(b.out_b, p + "attn.out.bias", D, -1, false);
        t(b.norm_2_w, p + "norm_2.weight", D, -1, false);
        t(b.norm_2_b, p + "norm_2.bias", D, -1, false);
        t(b.ff_in_w, p + "ff.in.weight", D, F, true);
        t(b.ff_in_b, p + "ff.in.bias", F, -1, false);
        t(b.ff_out_w, p + "ff.out.weight", F, D, true);
        t(b.ff_out_b, p + "ff.out.bias", D, -1, false);
    }
    t(w.fc1_w, "diar.fc1.weight", D, D, true);
    t(w.fc1_b, "diar.fc1.bias", D, -1, false);
    t(w.single_spk_head_w, "diar.single_spk_head.weight", D, S, true);
    t(w.single_spk_head_b, "diar.single_spk_head.bias", S, -1, false);
    // diar_head does not use this pair, yet a file that lacks it or has another shape is still
    // rejected.
    t(w.spk_head_w, "diar.spk_head.weight", 2 * D, S, true);
    t(w.spk_head_b, "diar.spk_head.bias", S, -1, false);
    return t.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

// Shared by load_into and fuse_embedded_diar_bn. The new context and buffer come back through the
// out parameters, and the caller has to keep them.
harkwell_status fuse_conformer_bn_core(std::vector<fastconformer::Block> & blocks, ggml_backend * backend,
                                       ggml_context *& out_ctx, ggml_backend_buffer *& out_buffer) {
    return fastconformer::fuse_batch_norm(blocks, backend, 1e-5f, kFamily, out_ctx, out_buffer);
}

bool accepts_ext_kind(const harkwell_model * model, harkwell_ext_slot slot, uint32_t kind) {
    return model != nullptr && slot == HARKWELL_EXT_SLOT_RUN && kind == HARKWELL_EXT_SFST;
}

harkwell_status run_validate(harkwell_session *, const harkwell_run_params * params) {
    // Extensions are optional: without one the run uses preset 0, the model's own settings.
    if (params == nullptr || params->ext == nullptr) return HARKWELL_OK;
    // Kind and size are checked before the copy, which reads the full size of the struct from the
    // caller's pointer.
    if (harkwell_status s = harkwell_ext_check(params->ext, HARKWELL_EXT_SFST, sizeof(harkwell_sortformer_stream_ext));
        s != HARKWELL_OK)
        return s;
    harkwell_sortformer_stream_ext ext;
    std::memcpy(&ext, params->ext, sizeof ext);
    // Modes 0 to 3 pass; resolve_stream_params maps 1 to 3 to rows of its preset table.
    return ext.mode >= 4 ? HARKWELL_ERR_INVALID_ARGUMENT : HARKWELL_OK;
}

// run() accepts only models whose ops points at this very object, so a copy of the table would not
// do.
const ArchOps arch = {
    .name = "sortformer",
    .load = family_setup::load_entry<SortformerModel, load_into, arch>,
    .init_context = family_setup::plain_session_entry<SortformerSession, arch>,
    .run = &run,
    .run_batch = nullptr,
    .stream_validate = nullptr,
    .stream_begin = nullptr,
    .stream_feed = nullptr,
    .stream_finalize = nullptr,
    .stream_reset = nullptr,
    .accepts_ext_kind = &accepts_ext_kind,
    .run_validate = &run_validate,
};

}  // namespace harkwell::sortformer
