// GigaAM hyper-parameters: the stt. keys in table order, each head's keys only for its head, and the checks
// that keep the front end and the graph inside their buffers.
#include "core/frontends/mel_setup.h"
#include "core/frontends/frontend_keys.h"
#include "models/gigaam/gigaam.h"

namespace harkwell::gigaam {

using core::refuse;

namespace {

// Turns the metadata of a GGUF file into a filled GigaamHParams, or refuses it before weights or
// graphs are built from it. One reader carries a status through the reads, and the code tests that
// status after each group before it judges the values. The head kind comes first because it
// decides which head keys are read; the encoder, head and front-end keys follow. Checks that
// compare two groups, such as feat_in against num_mels, wait until both have been read.
constexpr const char * kFamily = "gigaam";

// GigaamMelFrontend takes none of these from hp: it frames without centring and clamps to fixed
// bounds, 1e-9 and 1e9, before the log.
constexpr core::FrontendExtra kFrontendExtras[] = {{core::FrontendExtra::Center, nullptr, false},
                                                   {core::FrontendExtra::MelNorm},
                                                   {core::FrontendExtra::LogClampMin},
                                                   {core::FrontendExtra::LogClampMax}};
constexpr core::FrontendKeyTable kFrontendKeys{.extras = kFrontendExtras};

}  // namespace

// hp is written field by field, so after a status other than OK it holds a mix of read values and
// defaults and must not be used.
harkwell_status read_gigaam_hparams(const gguf_context * gguf, GigaamHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::KeyReader r{gguf, kFamily};
    std::string head;
    r.str("stt.gigaam.head_kind", head);
    if (!r.ok()) return r.status;
    // Checked before is_ctc is derived, because the plain comparison below would treat every other
    // string as a transducer.
    if (head != "ctc" && head != "rnnt") return refuse("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
    hp.is_ctc = head == "ctc";

    r.u32("stt.gigaam.encoder.n_layers", hp.n_layers);
    r.u32("stt.gigaam.encoder.d_model", hp.d_model);
    r.u32("stt.gigaam.encoder.n_heads", hp.n_heads);
    r.u32("stt.gigaam.encoder.d_ff", hp.d_ff);
    r.u32("stt.gigaam.encoder.conv_kernel", hp.conv_kernel);
    r.u32("stt.gigaam.encoder.subsampling_factor", hp.subsampling_factor);
    r.u32("stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size);
    r.u32("stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len);
    r.u32("stt.gigaam.encoder.feat_in", hp.feat_in);
    r.str("stt.gigaam.encoder.self_attention_model", hp.self_attention_model);
    r.str("stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type);
    // Tested before the values are, so a failed read returns its own status and is not reported as
    // bad geometry over a field still at 0.
    if (!r.ok()) return r.status;
    // The run reads the last block's output: an encoder needs one.
    if (harkwell_status s = core::check_block_count(gguf, kFamily, "stt.gigaam.encoder.n_layers", hp.n_layers);
        s != HARKWELL_OK)
        return s;
    // The n_heads < 1 test must stay first, since it keeps the modulo from dividing by zero. A
    // d_model of 768 with 16 heads gives 48 per head and passes; with 10 heads it leaves 8 over
    // and is refused.
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
        return refuse("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
    if (hp.self_attention_model != "rotary")
        return refuse("gigaam: unsupported self_attention_model=%s (expected rotary)", hp.self_attention_model.c_str());
    if (hp.conv_norm_type != "layer_norm")
        return refuse("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());

    // The other head's fields keep their zero defaults, which is why the size checks at the end
    // are guarded by is_ctc.
    if (hp.is_ctc) {
        r.u32("stt.gigaam.head.feat_in", hp.head_feat_in);
        r.u32("stt.gigaam.head.num_classes", hp.head_num_classes);
        if (!r.ok()) return r.status;
        // The host CTC weights are rows of d_model floats applied to encoder frames of the same
        // width, so the two sizes have to agree.
        if (hp.head_feat_in != hp.d_model)
            return refuse("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
    } else {
        r.u32("stt.gigaam.predictor.hidden", hp.pred_hidden);
        r.u32("stt.gigaam.predictor.n_layers", hp.pred_n_layers);
        r.u32("stt.gigaam.predictor.vocab", hp.pred_vocab);
        r.u32("stt.gigaam.joint.hidden", hp.joint_hidden);
        r.u32("stt.gigaam.joint.num_classes", hp.joint_n_classes);
        r.str("stt.gigaam.joint.activation", hp.joint_activation);
        if (!r.ok()) return r.status;
        // A greedy transducer feeds each emitted id back into the predictor's embedding, which has
        // pred_vocab rows. Equal sizes keep every class the joint can emit inside that table.
        if (hp.pred_vocab != hp.joint_n_classes)
            return refuse("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_n_classes);
    }

    // Fills num_mels, which the feat_in check further down needs, so this cannot move below the
    // geometry checks.
    core::read_frontend_keys(r, kFrontendKeys, hp);
    if (!r.ok()) return r.status;

    // The front end frames with these sizes and places the window at the start of each FFT frame.
    if (hp.num_mels <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 || hp.win_length > hp.n_fft)
        return refuse("gigaam: frontend geometry invalid (num_mels=%d n_fft=%d win_length=%d hop_length=%d — all must "
                      "be positive and win_length <= n_fft)",
                      hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
    if (harkwell_status s = mel_setup::check_sizes({hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels}, kFamily); s != HARKWELL_OK) return s;
    // Even kernels would make the residual branches one frame shorter than their inputs, and the subsampling
    // reads num_mels input channels.
    if (hp.n_layers < 0 || hp.d_model < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 || hp.conv_kernel % 2 == 0 || hp.subs_kernel_size < 1 ||
        hp.subs_kernel_size % 2 == 0 || hp.feat_in != hp.num_mels)
        return refuse("gigaam: encoder geometry invalid (n_layers=%d d_model=%d d_ff=%d conv_kernel=%d subs_kernel_size=%d "
                      "feat_in=%d num_mels=%d — kernels must be positive and odd, feat_in must equal num_mels)",
                      hp.n_layers, hp.d_model, hp.d_ff, hp.conv_kernel, hp.subs_kernel_size, hp.feat_in, hp.num_mels);
    // The count includes the blank, so 34 classes mean 33 tokens and one blank.
    if (hp.is_ctc && hp.head_num_classes < 1)
        return refuse("gigaam: ctc head.num_classes (%d) must be positive", hp.head_num_classes);
    // Decoding runs the first LSTM layer: a transducer needs one.
    if (!hp.is_ctc && (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.joint_hidden < 1 || hp.joint_n_classes < 1))
        return refuse("gigaam: rnnt geometry invalid (pred_hidden=%d pred_n_layers=%d joint_hidden=%d "
                      "joint_n_classes=%d — all must be positive)",
                      hp.pred_hidden, hp.pred_n_layers, hp.joint_hidden, hp.joint_n_classes);
    // From here on the front end relies on these checks: it divides by hop_length and copies
    // win_length samples into a frame of n_fft without testing either again.
    return HARKWELL_OK;
}

}  // namespace harkwell::gigaam
