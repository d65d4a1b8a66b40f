// Voxtral Realtime load and session creation: the keys and their checks, the weights, the front end.
#include <cstdarg>
#include <cstdio>

#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/blocks/gated_layers.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/frontends/frontend_keys.h"
#include "core/frontends/mel_setup.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/voxtral_realtime/voxtral_realtime.h"

namespace harkwell::voxtral_realtime {

namespace {

// Turns a model file into a loaded Model and opens sessions on it. load_into drives the work in a
// fixed order: read_hparams fills HParams and refuses values that later code could not divide by
// or size buffers from, the tokenizer ids are checked against the vocabulary, the mel front end is
// made, and build_weights binds tensors to shapes worked out from those keys. The packed
// feed-forward pairs and the host copies come last because they need loaded weights. init_context
// then gives a session its first decoder cache, and arch lists the entry points.
constexpr const char * kFamily = "voxtral_realtime";

using core::refuse;

// Tensor types a binding accepts. The F32 list covers biases, encoder norms and the inverse
// frequencies; host_copy depends on it for the latter, since it takes the elements as floats.
const std::vector<ggml_type> & kF32 = core::f32_types();
const std::vector<ggml_type> & kConv = core::conv_types();

// Host copy of an F32 weight already on the backend.
std::vector<float> host_copy(const ggml_tensor * t) {
    // The byte count is the element count times 4, so a tensor of any other type would be read
    // with the wrong length: ggml_backend_tensor_get copies raw bytes and converts nothing.
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

harkwell_status load_into(Model & m, Loader & loader, const harkwell_model_load_params * params) {
    // read_hparams goes in as a callback. Once this succeeds both m.hp and m.tok are filled, which
    // the lines below rely on.
    if (harkwell_status s = family_setup::read_model_keys(m, loader, k_default_variant, read_hparams); s != HARKWELL_OK)
        return s;
    HParams & hp = m.hp;
    m.caps.max_audio_ms = 0;  // no fixed limit

    // bos and eos come from the tokenizer, the pad id from a model key. The copies on Model are
    // the ones the run uses for its prompt and its stop test.
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    hp.tokenizer_vocab_size = static_cast<int32_t>(m.tok.pieces.size());
    // The argmax runs over the decoder's vocabulary and its ids go to the tokenizer's decode, so
    // with unequal sizes an id could have no piece or a piece could be out of reach.
    if (hp.tokenizer_vocab_size != hp.dec.vocab_size)
        return refuse("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab_size,
                      hp.dec.vocab_size);
    m.bos_id = hp.bos_id;
    m.eos_id = hp.eos_id;
    m.pad_id = hp.streaming_pad_token_id;
    m.n_left_pad_tokens = k_left_pad_tokens;
    if (m.bos_id < 0 || m.eos_id < 0) return refuse("voxtral_realtime: tokenizer missing bos/eos id");
    // The key is stored unsigned and cast to int32_t, so a value of 2,147,483,648 or more arrives
    // negative. It slips under the upper bound tested in read_hparams and is stopped here.
    if (m.pad_id < 0) return refuse("voxtral_realtime: invalid streaming_pad token id");
    // The prompt's ids are embedding rows; an end id outside the vocabulary could never end a run.
    if (m.pad_id >= hp.dec.vocab_size || m.bos_id >= hp.dec.vocab_size || m.eos_id >= hp.dec.vocab_size)
        return refuse("voxtral_realtime: bos/eos/pad id (%d/%d/%d) outside the %d-token vocabulary", m.bos_id, m.eos_id,
                      m.pad_id, hp.dec.vocab_size);

    MelConfig mc = mel_setup::config_of(hp);
    // The ceiling and the stored tables both have to be in place before the front end is
    // constructed from mc.
    mc.global_log_mel_max = hp.global_log_mel_max;
    if (harkwell_status s = mel_setup::read_stored_tables(loader.gguf, loader.path.c_str(), mc, kFamily);
        s != HARKWELL_OK)
        return s;
    m.mel = std::make_unique<MelFrontend>(mc);

    // The lambda puts off reading m.weights.ctx until the load calls it, so the tensors are bound
    // at a point where their context exists.
    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_weights(m.weights.ctx, hp, m.w); });
        s != HARKWELL_OK)
        return s;

    // Decoder layers first, then the encoder's (the encoder blocks use the same packed SwiGLU product).
    std::vector<causal_lm::GatedBlock> dec_layers;
    // Copies of the layer handles, in layer order. The packed result goes to m.dec_views, not back
    // into m.w.dec_blocks.
    for (const DecBlock & d : m.w.dec_blocks) dec_layers.push_back(d.layer);
    std::vector<causal_lm::GateUpEntry> enc_entries;
    // Each entry keeps the address of gate_up inside its own block, so m.w.enc_blocks must not be
    // resized between here and the packing, or the pointers would dangle.
    for (EncBlock & e : m.w.enc_blocks) enc_entries.push_back({e.gate, e.up, &e.gate_up});
    // Gate and up of a layer are packed together, which is why build_weights refuses a layer whose
    // two types differ. A decoder failure ends the condition early and the encoder is not tried.
    if (!causal_lm::pack_decoder_views(m.backend, hp.dec.hidden_size, hp.dec.intermediate_size, dec_layers,
                                       m.dec_gate_up_handles, m.dec_views, kFamily) ||
        !causal_lm::pack_gate_up(m.backend, hp.enc_d_model, hp.enc_ffn_dim, enc_entries, m.enc_gate_up_handles,
                                 kFamily))
        return HARKWELL_ERR_GGUF_LOAD;
    // compute_ada_scales works on the host with these copies: it takes cosines and sines of the
    // frequencies and multiplies by the norm rows, which it indexes by layer, so they must stay in
    // layer order.
    m.time_inv_freq = host_copy(m.w.time_inv_freq);
    for (const DecBlock & d : m.w.dec_blocks) m.dec_norm_ffn.push_back(host_copy(d.layer.ffn_norm));
    return HARKWELL_OK;
}

}  // namespace

harkwell_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    // Reads are not tested one by one. The reader carries a status, looked at before the pad key
    // and again after the last key.
    core::KeyReader r{gguf, kFamily};
#define VR "stt.voxtral_realtime."
    r.u32(VR "encoder.n_layers", hp.enc_n_layers);
    r.u32(VR "encoder.d_model", hp.enc_d_model);
    r.u32(VR "encoder.n_heads", hp.enc_n_heads);
    r.u32(VR "encoder.n_kv_heads", hp.enc_n_kv_heads);
    r.u32(VR "encoder.head_dim", hp.enc_head_dim);
    r.u32(VR "encoder.ffn_dim", hp.enc_ffn_dim);
    r.u32(VR "encoder.num_mel_bins", hp.enc_num_mel_bins);
    r.u32(VR "encoder.max_position_embeddings", hp.enc_max_position);
    r.u32(VR "encoder.sliding_window", hp.enc_sliding_window);
    r.f32(VR "encoder.rope_theta", hp.enc_rope_theta, FloatRange::Positive);
    r.f32(VR "encoder.rms_norm_eps", hp.enc_rms_norm_eps, FloatRange::Positive);
    r.str(VR "encoder.hidden_act", hp.enc_hidden_act);
    r.u32(VR "projector.downsample_factor", hp.downsample);
    r.u32(VR "projector.input_dim", hp.proj_input_dim);
    r.str(VR "projector.hidden_act", hp.proj_hidden_act);
    r.u32(VR "projector.audio_length_per_tok", hp.audio_length_per_tok);
    using enum audio_llm::DecoderKey;
    const audio_llm::DecoderKeys dec{VR "decoder."};
    audio_llm::read_decoder_keys(r, dec, {Sizes, HiddenAct, NormRope}, hp.dec);
    // This key goes to a field of its own outside hp.dec, so it sits between two calls of the
    // shared reader. The reading order decides which bad key is met first.
    r.u32(VR "decoder.sliding_window", hp.dec_sliding_window);
    audio_llm::read_decoder_keys(r, dec, {MaxPositions, Tie, Vocab}, hp.dec);
    r.u32(VR "time.default_num_delay_tokens", hp.default_num_delay_tokens);
    r.f32(VR "time.embed_theta", hp.time_embed_theta, FloatRange::Positive);
    r.u32(VR "time.embed_dim", hp.time_embed_dim);
    r.u32(VR "time.ada_hidden", hp.time_ada_hidden);
    // Skipped after an earlier failure, so one bad key does not lead to a second refusal. An
    // absent key means 32, but a key of the wrong type is refused and does not fall back to 32.
    if (r.status == HARKWELL_OK) {
        uint32_t v = 0;
        switch (read_uint32_kv(gguf, VR "streaming_pad_token_id", v)) {
        case KvResult::Absent: hp.streaming_pad_token_id = 32; break;
        case KvResult::Read: hp.streaming_pad_token_id = static_cast<int32_t>(v); break;
        case KvResult::WrongType: return refuse("voxtral_realtime: streaming_pad_token_id wrong type");
        }
    }
#undef VR
    r.str("stt.frontend.type", hp.frontend_type);
    r.u32("stt.frontend.num_mels", hp.num_mels);
    core::read_sample_rate(r, hp.sample_rate);
    r.u32("stt.frontend.n_fft", hp.n_fft);
    r.u32("stt.frontend.win_length", hp.win_length);
    r.u32("stt.frontend.hop_length", hp.hop_length);
    r.str("stt.frontend.window", hp.window);
    r.str("stt.frontend.normalize", hp.normalize);
    r.f32("stt.frontend.global_log_mel_max", hp.global_log_mel_max);
    r.f32("stt.frontend.dither", hp.dither);
    r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
    r.f32("stt.frontend.f_min", hp.f_min);
    r.f32("stt.frontend.f_max", hp.f_max);
    r.opt_str("stt.frontend.pad_mode", hp.pad_mode, "reflect");
    r.opt_str("stt.frontend.mel_norm", hp.mel_norm, "slaney");
    r.flag("stt.frontend.center", hp.center, true);
    // The checks below compare the values just read, so they must not run on fields that a failed
    // read left unset.
    if (r.status != HARKWELL_OK) return r.status;

    const HParams & h = hp;
    if (h.enc_n_layers <= 0 || h.enc_d_model <= 0 || h.enc_n_heads <= 0 || h.enc_head_dim <= 0 ||
        h.enc_ffn_dim <= 0 || h.enc_num_mel_bins <= 0 || h.enc_sliding_window <= 0)
        return refuse("voxtral_realtime: encoder hparams must be positive");
    // build_weights gives key and value the same width as query, heads times head_dim, which holds
    // only when the two head counts agree.
    if (h.enc_n_heads != h.enc_n_kv_heads)
        return refuse("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    // The passes divide by these: the stack width, the samples per audio token and the hop.
    if (h.downsample <= 0 || h.audio_length_per_tok <= 0 || h.hop_length <= 0)
        return refuse("voxtral_realtime: downsample_factor (%d), audio_length_per_tok (%d) and hop_length (%d) must be "
                      "positive",
                      h.downsample, h.audio_length_per_tok, h.hop_length);
    // Widened before multiplying, as two int32_t factors could overflow. With a width of 1,280 and
    // a factor of 4, four encoder frames are stacked into one row and input_dim must be 5,120.
    const int64_t stacked = static_cast<int64_t>(h.enc_d_model) * h.downsample;
    if (h.proj_input_dim != stacked)
        return refuse("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)", h.proj_input_dim,
                      static_cast<long long>(stacked));
    if (h.dec.n_layers <= 0 || h.dec.hidden_size <= 0 || h.dec.n_heads <= 0 || h.dec.n_kv_heads <= 0 ||
        h.dec.head_dim <= 0 || h.dec.intermediate_size <= 0)
        return refuse("voxtral_realtime: decoder hparams must be positive");
    // Each key/value head serves a whole number of query heads: 32 and 8 give groups of 4, while
    // 32 and 12 are refused.
    if (h.dec.n_heads % h.dec.n_kv_heads != 0)
        return refuse("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec.n_heads,
                      h.dec.n_kv_heads);
    // build_weights binds no separate output matrix, so an untied decoder would have nothing to
    // score its vocabulary with.
    if (!h.dec.tie_word_embeddings) return refuse("voxtral_realtime: decoder expects tied lm_head");
    if (h.dec.hidden_act != "silu" && h.dec.hidden_act != "swish")
        return refuse("voxtral_realtime: unsupported decoder hidden_act \"%s\"", h.dec.hidden_act.c_str());
    if (h.enc_hidden_act != "silu" && h.enc_hidden_act != "swish")
        return refuse("voxtral_realtime: unsupported encoder hidden_act \"%s\"", h.enc_hidden_act.c_str());
    if (h.proj_hidden_act != "gelu")
        return refuse("voxtral_realtime: unsupported projector hidden_act \"%s\"", h.proj_hidden_act.c_str());
    // The delay vector is fed straight into ada_linear_1, whose input width is the decoder's
    // hidden size.
    if (h.time_embed_dim != h.dec.hidden_size)
        return refuse("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", h.time_embed_dim, h.dec.hidden_size);
    if (h.frontend_type != "mel") return refuse("voxtral_realtime: unsupported frontend type \"%s\"", h.frontend_type.c_str());

    if (h.dec.vocab_size <= 0)
        return refuse("voxtral_realtime: stt.voxtral_realtime.decoder.vocab_size must be positive (got %d)",
                      h.dec.vocab_size);
    if (h.streaming_pad_token_id >= h.dec.vocab_size)
        return refuse("voxtral_realtime: streaming_pad_token_id (%d) outside the %d-token vocabulary",
                      h.streaming_pad_token_id, h.dec.vocab_size);
    // compute_ada_scales fills the first half of the vector with cosines and the second with
    // sines, from time_embed_dim / 2 frequencies. An odd width of 7 would give 3 of each and leave
    // the last entry unset by either.
    if (h.time_embed_dim % 2 != 0 || h.time_ada_hidden <= 0)
        return refuse("voxtral_realtime: time_embed_dim (%d) must be even and ada_hidden (%d) positive",
                      h.time_embed_dim, h.time_ada_hidden);
    // A delay sizes the prompt and the silence after the audio.
    // A run pads delay + 11 tokens of silence after the audio: 2,048 tokens would be minutes of it. A caller may
    // ask for at most 30; a real model's default is 6.
    if (h.default_num_delay_tokens > 64)
        return refuse("voxtral_realtime: default_num_delay_tokens (%d) above 64", h.default_num_delay_tokens);
    if (harkwell_status s = mel_setup::check_geometry(mel_sizes_of(h), kFamily); s != HARKWELL_OK) return s;
    // A stream pads 32 tokens of silence before the audio and the run a delay's worth after it: samples per
    // token size every pass's buffer (a real model takes 1,280, 80 ms).
    if (static_cast<int64_t>(h.hop_length) * h.audio_length_per_tok > (1 << 16))
        return refuse("voxtral_realtime: hop_length x audio_length_per_tok (%lld samples per token) above %d "
                      "(stt.voxtral_realtime.projector.audio_length_per_tok)",
                      static_cast<long long>(h.hop_length) * h.audio_length_per_tok, 1 << 16);
    // The windows size the caches a stream allocates and clears whole.
    constexpr int32_t kMaxWindow = 1 << 17;
    // The encoder's lower bound was already enforced with the positive checks above, so only the
    // decoder's is tested here, and there 0 is allowed.
    if (h.enc_sliding_window > kMaxWindow || h.dec_sliding_window < 0 || h.dec_sliding_window > kMaxWindow)
        return refuse("voxtral_realtime: stt.voxtral_realtime.encoder.sliding_window (%d) and "
                      "stt.voxtral_realtime.decoder.sliding_window (%d) must lie in 1 .. %d and 0 .. %d",
                      h.enc_sliding_window, h.dec_sliding_window, kMaxWindow, kMaxWindow);
    // Each layer binds several tensors, so a layer count above the file's total cannot be right.
    // Testing it here keeps build_weights from sizing its block vectors by an absurd number.
    const int64_t n_tensors = gguf_get_n_tensors(gguf);
    if (h.enc_n_layers > n_tensors || h.dec.n_layers > n_tensors)
        return refuse("voxtral_realtime: layer counts (%d encoder, %d decoder) exceed the file's %lld tensors",
                      h.enc_n_layers, h.dec.n_layers, static_cast<long long>(n_tensors));
    return HARKWELL_OK;
}

harkwell_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & M = core::matrix_types();
    // ggml lists the fastest-varying dimension first, so the matrix shapes below read {input
    // width, output width}.
    const int64_t d = hp.enc_d_model, H = hp.dec.hidden_size, V = hp.dec.vocab_size;
    // The attention width need not equal the model width: 32 heads of 64 give 2,048 even if d is
    // 1,280, and attn.out maps it back to d. The products are taken in 64 bits.
    const int64_t ea = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    const int64_t q = static_cast<int64_t>(hp.dec.n_heads) * hp.dec.head_dim;
    const int64_t kv = static_cast<int64_t>(hp.dec.n_kv_heads) * hp.dec.head_dim;
    core::Binder b(ctx, kFamily, true);  // the first failure is the one message
    w.conv0_w = b("enc.conv.0.weight", kConv, {3, hp.enc_num_mel_bins, d});
    w.conv0_b = b("enc.conv.0.bias", kF32, {d});
    w.conv1_w = b("enc.conv.1.weight", kConv, {3, d, d});
    w.conv1_b = b("enc.conv.1.bias", kF32, {d});
    w.enc_final_norm = b("enc.final_norm.weight", kF32, {d});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
    // Sized once, before any block is filled, so references and addresses into the vectors hold
    // from here on.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
    w.dec_blocks.assign(static_cast<size_t>(hp.dec.n_layers), {});
    for (int n = 0; n < hp.enc_n_layers; ++n) {
        EncBlock & e = w.enc_blocks[static_cast<size_t>(n)];
        e.norm_attn = b("enc.blocks.%d.norm_attn.weight", n, kF32, {d});
        e.q_w = b("enc.blocks.%d.attn.q.weight", n, M, {d, ea});
        e.q_b = b("enc.blocks.%d.attn.q.bias", n, kF32, {ea});
        // The key projection is bound without a bias, while query, value and output each have one.
        e.k_w = b("enc.blocks.%d.attn.k.weight", n, M, {d, ea});
        e.v_w = b("enc.blocks.%d.attn.v.weight", n, M, {d, ea});
        e.v_b = b("enc.blocks.%d.attn.v.bias", n, kF32, {ea});
        e.out_w = b("enc.blocks.%d.attn.out.weight", n, M, {ea, d});
        e.out_b = b("enc.blocks.%d.attn.out.bias", n, kF32, {d});
        e.norm_ffn = b("enc.blocks.%d.norm_ffn.weight", n, kF32, {d});
        e.gate = b("enc.blocks.%d.ffn.gate.weight", n, M, {d, hp.enc_ffn_dim});
        e.up = b("enc.blocks.%d.ffn.up.weight", n, M, {d, hp.enc_ffn_dim});
        e.down_w = b("enc.blocks.%d.ffn.down.weight", n, M, {hp.enc_ffn_dim, d});
        e.down_b = b("enc.blocks.%d.ffn.down.bias", n, kF32, {d});
        // Has to come before the type comparison, which dereferences gate and up: after a failed
        // binding there may be no tensor behind them.
        if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
        if (e.gate->type != e.up->type)
            return refuse("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", n);
    }
    w.proj_linear_1 = b("proj.linear_1.weight", M, {hp.proj_input_dim, H});
    w.proj_linear_2 = b("proj.linear_2.weight", M, {H, H});
    // With tied embeddings this one matrix both looks up token rows and scores the output.
    w.tok_embd = b("dec.token_embd.weight", M, {H, V});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
    // Query and key/value widths differ when heads are grouped: 32 query heads and 8 key/value
    // heads of 128 give 4,096 and 1,024.
    const causal_lm::GatedLayerDims dims{H, q, kv, hp.dec.head_dim, hp.dec.intermediate_size};
    for (int n = 0; n < hp.dec.n_layers; ++n) {
        DecBlock & l = w.dec_blocks[static_cast<size_t>(n)];
        causal_lm::bind_gated_layer(b, core::Binder::name("dec.blocks.%d.", n), dims, false, l.layer);
        // A bottleneck from H down to time_ada_hidden and back, so each layer yields H values, one
        // row of the scale table made by compute_ada_scales.
        l.ada_linear_1 = b("dec.blocks.%d.ada.linear_1.weight", n, M, {H, hp.time_ada_hidden});
        l.ada_linear_2 = b("dec.blocks.%d.ada.linear_2.weight", n, M, {hp.time_ada_hidden, H});
        if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
        if (harkwell_status s =
                causal_lm::check_gate_up(l.layer, n, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d");
            s != HARKWELL_OK)
            return s;
    }
    w.dec_output_norm = b("dec.output_norm.weight", kF32, {H});
    // This length becomes the half in compute_ada_scales, so cosines and sines together fill
    // exactly H entries.
    w.time_inv_freq = b("dec.time_embed.inv_freq", kF32, {hp.time_embed_dim / 2});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

void apply_family_invariants(harkwell_model & m) {
    // Declares streaming as supported, in step with the stream entries in arch.
    family_setup::set_invariants(m, {.streaming = true});
    m.caps.extra_flag = true;
}

// Decoder and encoder settings are given in the same BlockParams form. The sliding windows are not
// part of it, so code that needs one takes it from hp.
causal_lm::BlockParams Model::dec_params() const {
    causal_lm::BlockParams p;
    p.n_heads = hp.dec.n_heads;
    p.n_kv_heads = hp.dec.n_kv_heads;
    p.head_dim = hp.dec.head_dim;
    p.n_ctx_orig = hp.dec.max_position_embeddings;
    p.rms_eps = hp.dec.rms_norm_eps;
    p.rope_theta = hp.dec.rope_theta;
    return p;
}

causal_lm::BlockParams Model::enc_params() const {
    causal_lm::BlockParams p;
    p.n_heads = hp.enc_n_heads;
    p.n_kv_heads = hp.enc_n_kv_heads;
    p.head_dim = hp.enc_head_dim;
    p.n_ctx_orig = hp.enc_max_position;
    p.rms_eps = hp.enc_rms_norm_eps;
    p.rope_theta = hp.enc_rope_theta;
    return p;
}

Session::~Session() {
    kv.free();
    kv_batched.free();
    enc_kv.free();
    // The buffer goes before the context: the context holds the description of the tensor whose
    // data lives in the buffer.
    if (ada_buffer != nullptr) safe_buffer_free(ada_buffer);
    if (ada_ctx != nullptr) ggml_free(ada_ctx);
}

harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out) {
    Session * s = audio_llm::open_session<Session>(arch, model, params, out, true);
    if (s == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const Model & m = static_cast<const Model &>(*model);
    const HParams & hp = m.hp;
    // The first cache has k_init_kv_ctx slots whatever the clip. forward_buffer replaces it with a
    // larger one when the audio tokens and guesses do not fit.
    if (!causal_lm::kv_init(s->kv, m.backend, k_init_kv_ctx, hp.dec.n_kv_heads, hp.dec.head_dim, hp.dec.n_layers,
                            family_setup::kv_element(s->kv_type))) {
        log_msg(HARKWELL_LOG_ERROR, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    return HARKWELL_OK;
}

// Designated initialisers have to follow the order in which ArchOps declares its members. arch
// also names itself as a template argument, which works because that needs its identity and not
// its value.
const ArchOps arch = {
    .name = "voxtral_realtime",
    .load = family_setup::load_entry<Model, load_into, arch>,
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

}  // namespace harkwell::voxtral_realtime
