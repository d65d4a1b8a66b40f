// MedASR hyper-parameters: the stt. keys in table order, the shape checks after the subsampling keys, and the
// sizes the front end, the graph and the decoder rely on.
#include "core/frontends/mel_setup.h"
#include "core/frontends/frontend_keys.h"
#include "models/medasr/medasr.h"

namespace harkwell::medasr {

using core::refuse;

namespace {

// Fills MedAsrHParams from GGUF keys and refuses values that the graph, the front end or the
// decoder cannot work with. One KeyReader serves the whole read: the encoder keys come first and
// are checked, then the CTC and front-end keys. The reader's status is tested before each group of
// checks, so these see only values from a successful read. The two tables below tell the shared
// front-end reader which keys this family uses.
constexpr const char * kFamily = "medasr";

constexpr core::FrontendExtra kFrontendExtras[] = {
    {core::FrontendExtra::PadMode}, {core::FrontendExtra::MelNorm}, {core::FrontendExtra::LogClampMin}};
constexpr core::FrontendKeyTable kFrontendKeys{
    .rate_first = true, .floats = core::FrontendKeyTable::Floats::None, .extras = kFrontendExtras};

}  // namespace

// Values go into hp as they are read, so after a failure hp may be partly filled and must not be
// used.
harkwell_status read_medasr_hparams(const gguf_context * gguf, MedAsrHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::KeyReader r{gguf, kFamily};
    r.u32("stt.medasr.encoder.n_layers", hp.n_layers);
    r.u32("stt.medasr.encoder.hidden", hp.hidden);
    r.u32("stt.medasr.encoder.n_heads", hp.n_heads);
    r.u32("stt.medasr.encoder.n_kv_heads", hp.n_kv_heads);
    r.u32("stt.medasr.encoder.head_dim", hp.head_dim);
    r.u32("stt.medasr.encoder.intermediate", hp.intermediate);
    r.str("stt.medasr.encoder.hidden_act", hp.hidden_act);
    r.u32("stt.medasr.encoder.conv_kernel", hp.conv_kernel);
    r.f32("stt.medasr.encoder.conv_residual_w0", hp.conv_residual_w0);
    r.f32("stt.medasr.encoder.conv_residual_w1", hp.conv_residual_w1);
    r.f32("stt.medasr.encoder.ff_residual_w0", hp.ff_residual_w0);
    r.f32("stt.medasr.encoder.ff_residual_w1", hp.ff_residual_w1);
    // Must be positive: it keeps the layer norm's denominator above zero when all features of a
    // frame are equal.
    r.f32("stt.medasr.encoder.layer_norm_eps", hp.layer_norm_eps, FloatRange::Positive);
    r.u32("stt.medasr.encoder.max_pos_emb", hp.max_pos_emb);
    r.f32("stt.medasr.encoder.batch_norm_momentum", hp.batch_norm_momentum);
    r.f32("stt.medasr.encoder.rope_theta", hp.rope_theta, FloatRange::Positive);
    r.str("stt.medasr.encoder.rope_type", hp.rope_type);
    r.u32("stt.medasr.encoder.num_mel_bins", hp.num_mel_bins);
    r.u32("stt.medasr.encoder.sub_kernel", hp.sub_kernel);
    r.u32("stt.medasr.encoder.sub_stride", hp.sub_stride);
    r.u32("stt.medasr.encoder.sub_channels", hp.sub_channels);
    r.u32("stt.medasr.encoder.sub_n_layers", hp.sub_n_layers);
    // The reader keeps its status across calls, so one test covers the whole group above.
    if (!r.ok()) return r.status;
    // Testing n_heads first protects the remainder from a division by zero. A hidden size of 512
    // passes with 8 heads and is refused with 7.
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0)
        return refuse("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
    // build_encoder_graph contains exactly two subsampling convolutions, so another count in the
    // file could not be honoured.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
        return refuse("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                      hp.sub_n_layers, hp.sub_stride);
    // The graph's rope call uses fixed scaling arguments, so a file asking for another rope type
    // would get wrong positions without any error.
    if (hp.rope_type != "default") return refuse("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());

    r.u32("stt.medasr.ctc.vocab_size", hp.vocab_size);
    r.u32("stt.medasr.ctc.blank_id", hp.blank_id);
    // Has to run before the checks below, which compare num_mels and the window sizes it fills in.
    core::read_frontend_keys(r, kFrontendKeys, hp);
    r.f32("stt.frontend.mel_lower_hz", hp.mel_lower_hz);
    r.f32("stt.frontend.mel_upper_hz", hp.mel_upper_hz);
    if (!r.ok()) return r.status;

    // The first projection reads num_mel_bins values of every frame the front end makes of num_mels.
    if (hp.num_mel_bins != hp.num_mels)
        return refuse("medasr: stt.medasr.encoder.num_mel_bins (%d) != stt.frontend.num_mels (%d)", hp.num_mel_bins,
                      hp.num_mels);
    // The window has to fit inside the FFT frame: 400 samples in an n_fft of 512 pass, 600 do not.
    if (hp.sample_rate < 1 || hp.num_mels < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1 ||
        hp.win_length > hp.n_fft)
        return refuse("medasr: frontend geometry invalid (sample_rate=%d num_mels=%d n_fft=%d win_length=%d "
                      "hop_length=%d — all must be positive and win_length <= n_fft)",
                      hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
    if (harkwell_status s = mel_setup::check_sizes({hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels}, kFamily); s != HARKWELL_OK) return s;
    // A file without blocks has no batch norm to fold and no CTC head input: nothing it could transcribe.
    if (hp.n_layers < 1 || hp.intermediate < 1 || hp.conv_kernel < 1 || hp.sub_kernel < 1 || hp.sub_channels < 1)
        return refuse("medasr: encoder geometry invalid (n_layers=%d intermediate=%d conv_kernel=%d sub_kernel=%d "
                      "sub_channels=%d — sizes must be positive)",
                      hp.n_layers, hp.intermediate, hp.conv_kernel, hp.sub_kernel, hp.sub_channels);
    // A blank outside the classes would never end a repeat.
    if (hp.vocab_size < 1 || hp.blank_id < 0 || hp.blank_id >= hp.vocab_size)
        return refuse("medasr: stt.medasr.ctc.blank_id (%d) outside stt.medasr.ctc.vocab_size (%d)", hp.blank_id,
                      hp.vocab_size);
    // Later code relies on these checks: the encoder divides by n_heads without testing it again.
    return HARKWELL_OK;
}

}  // namespace harkwell::medasr
