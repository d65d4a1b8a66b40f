// Granite Speech hyper-parameters: the stt. keys in file order, then their checks.
#include <cstdarg>

#include "core/frontends/mel_setup.h"
#include "core/audio_llm/audio_llm_load.h"
#include "core/frontends/frontend_keys.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

// Fills the hyper-parameters from the GGUF metadata and refuses any set the graphs could not be
// built from, then derives the audio limits from them. Reading and checking are separate phases:
// the reader keeps its first error in a status tested once, and only then are the values compared
// with each other. The checks run in an order that matters, since positive values are established
// before they serve as divisors or bounds. queries_per_window and granite_max_audio_ms guard their
// own inputs and answer 0 when no audio fits.
constexpr const char * kFamily = "granite";

// The core key reader plus this family's array key.
struct KeyReader : core::KeyReader {
    void i32_list(const char * key, std::vector<int32_t> & out) {
        // After an earlier failure nothing more is read, so the first error is the one returned.
        if (status != HARKWELL_OK) return;
        out.clear();
        // Only a wrong type is an error. The list was cleared just before, so if the read adds
        // nothing it stays empty, which means no captured blocks.
        if (read_int32_array_kv(gguf, key, out) == KvResult::WrongType) {
            log_msg(HARKWELL_LOG_ERROR, "granite: %s has wrong type", key);
            status = HARKWELL_ERR_GGUF_LOAD;
        }
    }
};

// The front end sizes its window, tables and filter bank from these before any audio arrives.
constexpr int32_t kMaxFft = 65536;
constexpr int32_t kMaxMels = 1024;

constexpr core::FrontendExtra kFrontendExtras[] = {{core::FrontendExtra::PadMode, "reflect"},
                                                   {core::FrontendExtra::MelNorm, "htk"},
                                                   {core::FrontendExtra::Center, nullptr, true}};
constexpr core::FrontendKeyTable kFrontendKeys{.extras = kFrontendExtras};

using core::refuse;

harkwell_status check_encoder(const GraniteHParams & h) {
    // Comes first because the checks below rely on it, such as the unsigned comparison against
    // enc_n_layers.
    if (h.enc_n_layers <= 0 || h.enc_hidden <= 0 || h.enc_n_heads <= 0 || h.enc_head_dim <= 0 || h.enc_input_dim <= 0 ||
        h.enc_output_dim <= 0 || h.enc_ff_mult <= 0 || h.enc_conv_kernel <= 0 || h.enc_conv_expansion <= 0 ||
        h.enc_max_pos_emb <= 0 || h.enc_context_size <= 0)
        return refuse("granite: encoder hparams must be positive");
    // Multiplied in 64 bits: 65536 * 65536 would not fit in 32 bits and could pass for a different
    // value. A valid example is 8 * 128 = 1024.
    if (static_cast<int64_t>(h.enc_n_heads) * h.enc_head_dim != h.enc_hidden)
        return refuse("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", h.enc_n_heads, h.enc_head_dim,
                      h.enc_hidden);
    // Two positions within one block are at most context_size - 1 apart, so this bound keeps every
    // distance below max_pos_emb.
    if (h.enc_context_size > h.enc_max_pos_emb)
        return refuse("granite: context_size (%d) > max_pos_emb (%d)", h.enc_context_size, h.enc_max_pos_emb);
    const int64_t n_cat = static_cast<int64_t>(h.cat_hidden_layers.size());
    // The encoder joins each captured output and the final one along the feature axis: hidden 1024
    // with one entry gives 1024 * (1 + 1) = 2048, and an empty list gives 1024.
    const int64_t want = static_cast<int64_t>(h.enc_hidden) * (1 + n_cat);
    if (h.prj_encoder_hidden != want)
        return refuse("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + "
                      "%d) = %lld",
                      h.prj_encoder_hidden, h.enc_hidden, static_cast<int>(n_cat), static_cast<long long>(want));
    // The unsigned cast catches negatives as well, since -1 becomes 4294967295. The layer count
    // itself is also refused: the last block's output is appended anyway, so entries run from 1 to
    // n_layers - 1.
    for (int32_t e : h.cat_hidden_layers)
        if (static_cast<uint32_t>(e) >= static_cast<uint32_t>(h.enc_n_layers))
            return refuse("granite: cat_hidden_layers entry %d out of range [0, %d)", e, h.enc_n_layers);
    // Numbered from 1: a 0 names no block, and the output would be narrower than the projector reads.
    for (int32_t e : h.cat_hidden_layers)
        if (e == 0) return refuse("granite: cat_hidden_layers entry 0 names no block (blocks are numbered from 1)");
    // The depthwise convolution keeps the frame count only for an odd kernel.
    if (h.enc_conv_kernel % 2 == 0)
        return refuse("granite: encoder conv_kernel_size (%d) must be odd", h.enc_conv_kernel);
    return HARKWELL_OK;
}

}  // namespace

// Writes into hp as it reads, so after an error hp holds a mixture of read and default values and
// must not be used.
harkwell_status read_granite_hparams(const gguf_context * gguf, GraniteHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    KeyReader r;
    r.gguf = gguf;
    r.family = kFamily;
    // The variant is optional and falls back to an empty string.
    r.opt_str("stt.variant", hp.variant, "");
    r.u32("stt.granite.encoder.n_layers", hp.enc_n_layers);
    r.u32("stt.granite.encoder.hidden", hp.enc_hidden);
    r.u32("stt.granite.encoder.n_heads", hp.enc_n_heads);
    r.u32("stt.granite.encoder.head_dim", hp.enc_head_dim);
    r.u32("stt.granite.encoder.input_dim", hp.enc_input_dim);
    r.u32("stt.granite.encoder.output_dim", hp.enc_output_dim);
    r.u32("stt.granite.encoder.feedforward_mult", hp.enc_ff_mult);
    r.u32("stt.granite.encoder.conv_kernel_size", hp.enc_conv_kernel);
    r.u32("stt.granite.encoder.conv_expansion", hp.enc_conv_expansion);
    r.u32("stt.granite.encoder.max_pos_emb", hp.enc_max_pos_emb);
    r.u32("stt.granite.encoder.context_size", hp.enc_context_size);
    r.i32_list("stt.granite.encoder.cat_hidden_layers", hp.cat_hidden_layers);
    r.u32("stt.granite.projector.n_layers", hp.prj_n_layers);
    r.u32("stt.granite.projector.hidden", hp.prj_hidden);
    r.u32("stt.granite.projector.intermediate", hp.prj_intermediate);
    r.u32("stt.granite.projector.n_heads", hp.prj_n_heads);
    r.u32("stt.granite.projector.encoder_hidden_size", hp.prj_encoder_hidden);
    r.u32("stt.granite.projector.cross_attn_frequency", hp.prj_cross_attn_frequency);
    r.str("stt.granite.projector.hidden_act", hp.prj_hidden_act);
    r.f32("stt.granite.projector.layer_norm_eps", hp.prj_layer_norm_eps, FloatRange::Positive);
    r.u32("stt.granite.projector.max_pos_emb", hp.prj_max_pos_emb);
    r.str("stt.granite.projector.position_embedding_type", hp.prj_position_embedding_type);
    using enum audio_llm::DecoderKey;
    // The shared reader takes the decoder keys under this prefix and works on the same r, so its
    // failures also reach the status test below.
    audio_llm::read_decoder_keys(r, {"stt.granite.decoder.", "hidden_act", false}, {Sizes, HiddenAct, NormRope, MaxPositions, Tie, Vocab}, hp.dec);
    // The four multipliers belong to this family and are read separately; their sign is checked
    // further down, where one message can show them all.
    r.f32("stt.granite.decoder.embedding_multiplier", hp.dec_embedding_multiplier);
    r.f32("stt.granite.decoder.logits_scaling", hp.dec_logits_scaling);
    r.f32("stt.granite.decoder.attention_multiplier", hp.dec_attention_multiplier);
    r.f32("stt.granite.decoder.residual_multiplier", hp.dec_residual_multiplier);
    r.u32("stt.granite.audio_token_id", hp.audio_token_id);
    r.u32("stt.granite.downsample_rate", hp.downsample_rate);
    r.u32("stt.granite.window_size", hp.window_size);
    core::read_frontend_keys(r, kFrontendKeys, hp);
    // Has to precede every check below: after a failed read the remaining fields still hold their
    // defaults, and a check would report those zeros instead of the real cause.
    if (r.status != HARKWELL_OK) return r.status;
    // Each block holds tensors of its own: a count past the file's tensors is damaged, whatever it would allocate.
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.granite.encoder.n_layers", hp.enc_n_layers); s != HARKWELL_OK) return s;
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.granite.projector.n_layers", hp.prj_n_layers); s != HARKWELL_OK) return s;
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.granite.decoder.n_layers", hp.dec.n_layers); s != HARKWELL_OK) return s;

    const GraniteHParams & h = hp;
    if (harkwell_status s = check_encoder(h); s != HARKWELL_OK) return s;
    if (h.prj_n_layers <= 0 || h.prj_hidden <= 0 || h.prj_intermediate <= 0 || h.prj_n_heads <= 0)
        return refuse("granite: projector hparams must be positive");
    // The width of one attention head is the quotient, so it must be exact: 1024 / 16 = 64.
    if (h.prj_hidden % h.prj_n_heads != 0)
        return refuse("granite: projector hidden (%d) not divisible by n_heads (%d)", h.prj_hidden, h.prj_n_heads);
    if (h.prj_hidden_act != "gelu")
        return refuse("granite: unsupported projector hidden_act \"%s\" (only gelu)", h.prj_hidden_act.c_str());
    if (h.prj_position_embedding_type != "absolute")
        return refuse("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                      h.prj_position_embedding_type.c_str());
    if (h.dec.n_layers <= 0 || h.dec.hidden_size <= 0 || h.dec.n_heads <= 0 || h.dec.n_kv_heads <= 0 ||
        h.dec.head_dim <= 0 || h.dec.intermediate_size <= 0)
        return refuse("granite: decoder hparams must be positive");
    // Each key/value head serves a whole number of query heads: 32 query heads over 8 give groups
    // of 4.
    if (h.dec.n_heads % h.dec.n_kv_heads != 0)
        return refuse("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", h.dec.n_heads, h.dec.n_kv_heads);
    if (static_cast<int64_t>(h.dec.n_heads) * h.dec.head_dim != h.dec.hidden_size)
        return refuse("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", h.dec.n_heads, h.dec.head_dim,
                      h.dec.hidden_size);
    if (h.dec.hidden_act != "silu" && h.dec.hidden_act != "swish")
        return refuse("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec.hidden_act.c_str());
    // Written as !(x > 0) so that NaN is refused too, which x <= 0 would let through. The logits
    // scale is also a divisor, so zero cannot be allowed.
    if (!(h.dec_embedding_multiplier > 0.0f) || !(h.dec_logits_scaling > 0.0f) || !(h.dec_attention_multiplier > 0.0f) ||
        !(h.dec_residual_multiplier > 0.0f))
        return refuse("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                      static_cast<double>(h.dec_embedding_multiplier), static_cast<double>(h.dec_logits_scaling),
                      static_cast<double>(h.dec_attention_multiplier), static_cast<double>(h.dec_residual_multiplier));
    if (h.frontend_type != "mel") return refuse("granite: unsupported frontend type \"%s\"", h.frontend_type.c_str());
    if (h.normalize != "per_utterance")
        return refuse("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")", h.normalize.c_str());
    if (h.mel_norm != "htk") return refuse("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", h.mel_norm.c_str());

    // Durations divide by the sample rate; the front end sizes its buffers from the rest.
    if (h.sample_rate <= 0 || h.num_mels <= 0 || h.n_fft <= 0 || h.win_length <= 0 || h.hop_length <= 0 ||
        h.win_length > h.n_fft || h.n_fft > kMaxFft || h.num_mels > kMaxMels)
        return refuse("granite: frontend geometry invalid (sample_rate=%d num_mels=%d n_fft=%d win_length=%d "
                      "hop_length=%d — all must be positive, win_length <= n_fft <= 65536, num_mels <= 1024)",
                      h.sample_rate, h.num_mels, h.n_fft, h.win_length, h.hop_length);
    if (harkwell_status s = mel_setup::check_sizes({h.sample_rate, h.n_fft, h.win_length, h.hop_length, h.num_mels}, kFamily); s != HARKWELL_OK) return s;
    // One encoder input is two consecutive mel frames side by side, so 80 mel bins need an
    // input_dim of 160. The factor of two returns in granite_max_audio_ms.
    if (static_cast<int64_t>(h.enc_input_dim) != 2 * static_cast<int64_t>(h.num_mels))
        return refuse("granite: encoder input_dim (%d) must be 2 x num_mels (%d)", h.enc_input_dim, h.num_mels);
    // The projector cuts windows of W frames into W / R audio tokens and tiles its three stored queries.
    // Every utterance is padded to whole windows: a window of 65,535 frames makes any clip ten minutes of
    // projector work (a real model's is 15).
    constexpr int32_t kMaxWindow = 4096;
    // Establishes a positive divisor and a quotient of at least 1 before the next check divides.
    if (h.window_size <= 0 || h.window_size > kMaxWindow || h.downsample_rate <= 0 || h.downsample_rate > h.window_size)
        return refuse("granite: window_size (%d) and downsample_rate (%d) must be positive with downsample_rate <= "
                      "window_size <= %d (stt.granite.window_size)",
                      h.window_size, h.downsample_rate, kMaxWindow);
    // The stored queries are repeated whole for each window: 15 / 5 = 3 uses them once and 12 / 2
    // = 6 twice, while 15 / 3 = 5 is refused.
    if ((h.window_size / h.downsample_rate) % k_stored_queries != 0)
        return refuse("granite: window_size / downsample_rate (%d) must be a multiple of the %d stored queries",
                      h.window_size / h.downsample_rate, k_stored_queries);
    if (h.dec.max_position_embeddings <= 0) return refuse("granite: decoder max_position_embeddings must be positive");
    return HARKWELL_OK;
}

// The division drops any remainder, so a window of 16 with a rate of 5 still gives 3.
int32_t queries_per_window(const GraniteHParams & hp) {
    if (hp.window_size <= 0) return 0;
    // Without a usable rate the answer is one set of stored queries, whatever the window size.
    if (hp.downsample_rate <= 0) return 3;
    if (hp.downsample_rate > hp.window_size) return 0;
    return hp.window_size / hp.downsample_rate;
}

// Longest audio whose tokens fit the decoder's positions beside the reserved prompt and answer.
// With 4096 positions, window 15, rate 5, hop 160 and 16000 Hz, 3776 positions remain, which is
// 1258 windows of 300 ms, or 377400 ms.
int64_t granite_max_audio_ms(const GraniteHParams & hp) {
    const int32_t q = queries_per_window(hp);
    // 321 is the prompt reserve of 64 plus 256 new tokens plus one audio position. Anything
    // smaller could make the difference below negative, and the unsigned cast would turn that into
    // a huge window count.
    if (q <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.dec.max_position_embeddings < 321) return 0;
    // Rounded down to whole windows, because a window yields all of its q tokens or none: 3776 / 3
    // gives 1258, leaving two positions unused.
    const uint64_t windows = static_cast<uint64_t>((hp.dec.max_position_embeddings - k_prompt_reserve - k_max_new_tokens) / q);
    // 2000 is two mel frames per encoder frame times 1000 ms per second. Dividing last keeps the
    // precision, and the 64-bit operands are needed: the example above reaches 6038400000 before
    // the division.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.window_size) * static_cast<uint64_t>(hp.hop_length) * windows *
                                2000u / static_cast<uint64_t>(hp.sample_rate));
}

}  // namespace harkwell::granite
