// Granite Speech NAR hyper-parameters: the stt.granite_nar. keys in file order, then their checks.
#include <cstdarg>

#include "core/frontends/mel_setup.h"
#include "core/frontends/frontend_keys.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"
#include "models/granite_nar/granite_nar.h"

namespace harkwell::granite_nar {

namespace {

constexpr const char * kFamily = "granite_nar";

// The front end sizes its window, tables and filter bank from these before any audio arrives.
constexpr int32_t kMaxFft = 65536;
constexpr int32_t kMaxMels = 1024;

constexpr core::FrontendExtra kFrontendExtras[] = {{core::FrontendExtra::PadMode, "reflect"},
                                                   {core::FrontendExtra::MelNorm, "htk"}};
constexpr core::FrontendKeyTable kFrontendKeys{
    .rate_first = true, .floats = core::FrontendKeyTable::Floats::None, .extras = kFrontendExtras};

using core::refuse;

// Sizes the graphs divide by or shape from: refused here instead of failing (or aborting) later.
harkwell_status check_shapes(const GraniteNarHParams & h) {
    // Two blocks are the minimum because the encoder graph takes its CTC logits where b + 1 == n /
    // 2. With one block n / 2 is 0 and that point is not reached.
    if (h.enc_n_layers < 2 || h.enc_hidden <= 0 || h.enc_n_heads <= 0 || h.enc_head_dim <= 0 || h.enc_input_dim <= 0 ||
        h.enc_output_dim <= 0 || h.enc_ff_mult <= 0 || h.enc_conv_kernel <= 0 || h.enc_conv_expansion <= 0 ||
        h.enc_max_pos_emb <= 0 || h.enc_context_size <= 0)
        return refuse("granite_nar: encoder hparams must be positive (and at least two blocks)");
    // Multiplied in 64 bits so that large values from the file cannot wrap round to a matching
    // hidden size.
    if (static_cast<int64_t>(h.enc_n_heads) * h.enc_head_dim != h.enc_hidden)
        return refuse("granite_nar: encoder n_heads * head_dim (%d * %d) != hidden (%d)", h.enc_n_heads, h.enc_head_dim,
                      h.enc_hidden);
    if (h.enc_context_size > h.enc_max_pos_emb)
        return refuse("granite_nar: context_size (%d) > max_pos_emb (%d)", h.enc_context_size, h.enc_max_pos_emb);
    // An odd kernel has a centre frame, so the same padding on both sides keeps the number of
    // frames.
    if (h.enc_conv_kernel % 2 == 0) return refuse("granite_nar: encoder conv_kernel_size (%d) must be odd", h.enc_conv_kernel);
    // Each encoder frame holds two mel frames side by side, so 80 mels need an input width of 160.
    // The duration limits count two hops per encoder frame for the same reason.
    if (static_cast<int64_t>(h.enc_input_dim) != 2 * static_cast<int64_t>(h.num_mels))
        return refuse("granite_nar: encoder input_dim (%d) must be 2 x num_mels (%d)", h.enc_input_dim, h.num_mels);
    // Resolves entries with the same block_index the encoder graph uses, so an entry accepted here
    // will find its capture there.
    for (int32_t e : h.layer_indices) {
        const int32_t b = block_index(e, h.enc_n_layers);
        if (b < 0 || b >= h.enc_n_layers)
            return refuse("granite_nar: encoder layer index %d out of range for %d blocks", e, h.enc_n_layers);
    }
    // The projector cuts its input into slices of prj_encoder_dim, which fits only if that equals
    // the height of one encoder capture.
    if (h.prj_encoder_dim != h.enc_hidden)
        return refuse("granite_nar: prj_encoder_dim (%d) != encoder hidden (%d)", h.prj_encoder_dim, h.enc_hidden);
    if (h.prj_n_layers <= 0 || h.prj_hidden <= 0 || h.prj_mlp_ratio <= 0 || h.prj_n_heads <= 0 || h.prj_llm_dim <= 0)
        return refuse("granite_nar: projector hparams must be positive");
    // The quotient is the number of queries per window, and the projector reshapes a window into
    // runs of downsample_rate frames. 15 and 5 give 3 queries; 15 and 4 would leave frames over.
    if (h.prj_block_size <= 0 || h.prj_downsample_rate <= 0 || h.prj_block_size % h.prj_downsample_rate != 0)
        return refuse("granite_nar: block_size (%d) must be a positive multiple of downsample_rate (%d)",
                      h.prj_block_size, h.prj_downsample_rate);
    if (h.text_n_layers <= 0 || h.text_hidden <= 0 || h.text_intermediate <= 0 || h.text_n_heads <= 0 ||
        h.text_n_kv_heads <= 0 || h.text_head_dim <= 0 || h.text_max_pos <= 0 || h.text_vocab_size <= 0)
        return refuse("granite_nar: text hparams must be positive");
    // In grouped attention each key/value head serves a whole number of query heads, so 16 heads
    // with 4 key/value heads pass and 16 with 5 do not.
    if (h.text_n_heads % h.text_n_kv_heads != 0)
        return refuse("granite_nar: text n_heads (%d) not divisible by n_kv_heads (%d)", h.text_n_heads,
                      h.text_n_kv_heads);
    // A bpe_output_dim of 0 means the model has no BPE head, and then the window and blank id are
    // not checked.
    if (h.bpe_output_dim > 0 && (h.bpe_pool_window <= 0 || h.bpe_blank_id < 0 || h.bpe_blank_id >= h.bpe_output_dim))
        return refuse("granite_nar: bpe_pool_window (%d) must be positive and bpe_blank_id (%d) a class of the %d-class "
                      "BPE head",
                      h.bpe_pool_window, h.bpe_blank_id, h.bpe_output_dim);
    // The message spells out 65536 and 1024, so it has to change together with kMaxFft and
    // kMaxMels.
    if (h.sample_rate <= 0 || h.num_mels <= 0 || h.n_fft <= 0 || h.win_length <= 0 || h.hop_length <= 0 ||
        h.win_length > h.n_fft || h.n_fft > kMaxFft || h.num_mels > kMaxMels)
        return refuse("granite_nar: frontend geometry invalid (sample_rate=%d num_mels=%d n_fft=%d win_length=%d "
                      "hop_length=%d — all must be positive, win_length <= n_fft <= 65536, num_mels <= 1024)",
                      h.sample_rate, h.num_mels, h.n_fft, h.win_length, h.hop_length);
    if (harkwell_status s = mel_setup::check_sizes({h.sample_rate, h.n_fft, h.win_length, h.hop_length, h.num_mels}, kFamily); s != HARKWELL_OK) return s;
    return HARKWELL_OK;
}

}  // namespace

// Positive entries count blocks from 1 and negative ones from the end: with 16 blocks, 4 gives
// block 3 and -1 gives block 15. Entry 0 shares block 0 with entry 1. The result is not
// range-checked: 17 gives 16 and -20 gives -4, so callers must test it.
int32_t block_index(int32_t entry, int32_t n_layers) {
    if (entry > 0) return entry - 1;
    if (entry == 0) return 0;
    return static_cast<int32_t>(static_cast<int64_t>(n_layers) + entry);
}

// Reads all keys through one reader whose status collects failures, then checks values against
// each other. hp is filled in place, so after an error it may hold a partial set and must not be
// used.
harkwell_status read_granite_nar_hparams(const gguf_context * gguf, GraniteNarHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::KeyReader r{gguf, kFamily};
    r.u32("stt.granite_nar.encoder.n_layers", hp.enc_n_layers);
    r.u32("stt.granite_nar.encoder.hidden", hp.enc_hidden);
    r.u32("stt.granite_nar.encoder.n_heads", hp.enc_n_heads);
    r.u32("stt.granite_nar.encoder.head_dim", hp.enc_head_dim);
    r.u32("stt.granite_nar.encoder.input_dim", hp.enc_input_dim);
    r.u32("stt.granite_nar.encoder.output_dim", hp.enc_output_dim);
    r.u32("stt.granite_nar.encoder.bpe_output_dim", hp.bpe_output_dim);
    r.u32("stt.granite_nar.encoder.bpe_pool_window", hp.bpe_pool_window);
    // This read bypasses the reader, so it is guarded by hand to run only while no earlier key has
    // failed. A value too large for int32 turns negative and is caught by check_shapes when there
    // is a BPE head.
    if (r.status == HARKWELL_OK) {
        // A missing blank id is logged and taken as 0.
        uint32_t blank = 0;
        hp.bpe_blank_id = read_required_u32_kv(gguf, "stt.granite_nar.encoder.bpe_blank_id", kFamily, blank) == HARKWELL_OK
                              ? static_cast<int32_t>(blank)
                              : 0;
    }
    r.u32("stt.granite_nar.encoder.self_cond_layer", hp.self_cond_layer);
    r.u32("stt.granite_nar.encoder.feedforward_mult", hp.enc_ff_mult);
    r.u32("stt.granite_nar.encoder.conv_kernel_size", hp.enc_conv_kernel);
    r.u32("stt.granite_nar.encoder.conv_expansion", hp.enc_conv_expansion);
    r.u32("stt.granite_nar.encoder.max_pos_emb", hp.enc_max_pos_emb);
    r.u32("stt.granite_nar.encoder.context_size", hp.enc_context_size);
    if (r.status == HARKWELL_OK) {
        // Starts from the last block alone. Of the read results only a wrong type is fatal here;
        // the length is compared with num_encoder_layers further down.
        hp.layer_indices = {-1};
        if (read_int32_array_kv(gguf, "stt.granite_nar.encoder.layer_indices", hp.layer_indices) == KvResult::WrongType) {
            log_msg(HARKWELL_LOG_ERROR, "%s: encoder.layer_indices wrong type", kFamily);
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    r.u32("stt.granite_nar.projector.n_layers", hp.prj_n_layers);
    r.u32("stt.granite_nar.projector.hidden", hp.prj_hidden);
    r.u32("stt.granite_nar.projector.mlp_ratio", hp.prj_mlp_ratio);
    r.u32("stt.granite_nar.projector.n_heads", hp.prj_n_heads);
    r.u32("stt.granite_nar.projector.encoder_dim", hp.prj_encoder_dim);
    r.u32("stt.granite_nar.projector.num_encoder_layers", hp.prj_num_encoder_layers);
    r.u32("stt.granite_nar.projector.block_size", hp.prj_block_size);
    r.u32("stt.granite_nar.projector.downsample_rate", hp.prj_downsample_rate);
    r.u32("stt.granite_nar.projector.llm_dim", hp.prj_llm_dim);
    r.f32("stt.granite_nar.projector.layernorm_eps", hp.prj_layernorm_eps, FloatRange::Positive);
    r.flag("stt.granite_nar.projector.attn_bias", hp.prj_attn_bias, true);
    r.flag("stt.granite_nar.projector.mlp_bias", hp.prj_mlp_bias, true);
    r.flag("stt.granite_nar.scale_projected_embeddings", hp.scale_projected_embeddings, true);
    r.u32("stt.granite_nar.text.n_layers", hp.text_n_layers);
    r.u32("stt.granite_nar.text.hidden", hp.text_hidden);
    r.u32("stt.granite_nar.text.intermediate", hp.text_intermediate);
    r.u32("stt.granite_nar.text.n_heads", hp.text_n_heads);
    r.u32("stt.granite_nar.text.n_kv_heads", hp.text_n_kv_heads);
    r.u32("stt.granite_nar.text.head_dim", hp.text_head_dim);
    r.str("stt.granite_nar.text.hidden_act", hp.text_hidden_act);
    r.f32("stt.granite_nar.text.rms_norm_eps", hp.text_rms_norm_eps, FloatRange::Positive);
    r.f32("stt.granite_nar.text.rope_theta", hp.text_rope_theta, FloatRange::Positive);
    r.u32("stt.granite_nar.text.max_position_embeddings", hp.text_max_pos);
    r.flag("stt.granite_nar.text.tie_word_embeddings", hp.text_tie_word_embeddings, true);
    r.u32("stt.granite_nar.text.vocab_size", hp.text_vocab_size);
    r.f32("stt.granite_nar.text.embedding_multiplier", hp.text_embedding_multiplier);
    // Must be positive because the text graph divides the logits by it. The three multipliers
    // around it are plain factors and are read without that range.
    r.f32("stt.granite_nar.text.logits_scaling", hp.text_logits_scaling, FloatRange::Positive);
    r.f32("stt.granite_nar.text.attention_multiplier", hp.text_attention_multiplier);
    r.f32("stt.granite_nar.text.residual_multiplier", hp.text_residual_multiplier);
    // load_into later overwrites bos_id and eos_id with the tokenizer's own ids.
    r.u32("stt.granite_nar.text.bos_id", hp.bos_id);
    r.u32("stt.granite_nar.text.eos_id", hp.eos_id);
    r.u32("stt.granite_nar.text.pad_id", hp.pad_id);
    core::read_frontend_keys(r, kFrontendKeys, hp);
    // Stops before any value is used, since the checks below would otherwise run on fields that a
    // failed read did not fill.
    if (r.status != HARKWELL_OK) return r.status;
    // Each block holds tensors of its own: a count past the file's tensors is damaged, whatever it would allocate.
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.granite_nar.encoder.n_layers", hp.enc_n_layers); s != HARKWELL_OK) return s;
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.granite_nar.projector.n_layers", hp.prj_n_layers); s != HARKWELL_OK) return s;
    if (harkwell_status s = core::check_block_count(r.gguf, kFamily, "stt.granite_nar.text.n_layers", hp.text_n_layers); s != HARKWELL_OK) return s;
    if (read_string_array_kv(gguf, "stt.granite_nar.ctc_chars", hp.ctc_chars) == KvResult::WrongType) {
        log_msg(HARKWELL_LOG_ERROR, "%s: ctc_chars wrong type", kFamily);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The projector input is encoder_dim * num_encoder_layers wide, while the encoder joins one
    // capture per list entry. Unequal counts would give tensors of different widths.
    if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.layer_indices.size())
        return refuse("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kFamily, hp.prj_num_encoder_layers,
                      hp.layer_indices.size());
    // Projected audio rows are concatenated with token embeddings in the text graph, so both must
    // have the same width.
    if (hp.text_hidden != hp.prj_llm_dim)
        return refuse("%s: dec_hidden (%d) != prj_llm_dim (%d)", kFamily, hp.text_hidden, hp.prj_llm_dim);
    return check_shapes(hp);
}

// Longest audio whose embeddings still leave k_text_reserve positions for text in the text model's
// context. Returns 0 when the geometry gives no usable answer.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams & hp) {
    const int32_t bs = hp.prj_block_size, r = hp.prj_downsample_rate;
    if (bs < 1) return 0;
    // Queries per window, as in the projector graph. The 3 is a fallback for a downsample rate
    // below 1, which check_shapes refuses for loaded models.
    int32_t q = 3;
    if (r >= 1) {
        // Would make q zero, and q is the divisor further down.
        if (bs < r) return 0;
        q = bs / r;
    }
    if (hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.text_max_pos <= k_text_reserve) return 0;
    // Counts whole windows only, since a partly filled window still costs all of its q positions.
    const int64_t windows = (hp.text_max_pos - k_text_reserve) / q;
    // A window covers bs encoder frames of two hops each, and 2000 joins that 2 with the 1000 ms
    // per second. With bs = 15, hop 160 and 16000 Hz, one window is 300 ms. The product is 64-bit
    // and divides last, to keep precision.
    return static_cast<int64_t>(bs) * hp.hop_length * windows * 2000 / hp.sample_rate;
}

}  // namespace harkwell::granite_nar
