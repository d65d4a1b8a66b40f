// Granite Speech load and session creation.
#include "core/audio_llm/audio_llm_load.h"
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/blocks/gated_layers.h"
#include "core/blocks/granite_load.h"
#include "core/graph_util.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

// Connects this model family to the runtime and turns a weight file into a ready GraniteModel. The
// arch table at the end is the entry point: its load slot runs load_into, and its init_context
// slot opens a GraniteSession on the loaded model. load_into works in a fixed order, because each
// stage reads what earlier ones stored: tokenizer and chat template, chat token ids,
// hyperparameters, limits, mel front end, weights, and last the steps that rework loaded weights.
// The first failing stage ends the load with its own status. reset_ctx_g serves the run code,
// which calls it before building each new graph.
constexpr const char * kFamily = "granite";

// Context limits published through harkwell_session_get_limits.
void set_limits(GraniteModel & m) {
    const GraniteHParams & hp = m.hp;
    const int32_t q = queries_per_window(hp);
    // q and sample_rate are divisors below, so a non-positive value leaves the limits unpublished
    // instead of dividing by zero.
    if (q <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.dec.max_position_embeddings <= 0) return;
    // One audio token covers window_size / q encoder frames, and each frame counts as two hops.
    // With hop 160, window 15, q 3 and 16000 Hz that is 160 * (15 / 3 * 2) * 1000 / 16000 = 100
    // ms.
    audio_llm::publish_limits(m, {.ctx_tokens = hp.dec.max_position_embeddings,
                                  .prompt_reserve = k_prompt_reserve,
                                  .output_reserve = k_max_new_tokens,
                                  .ms_per_audio_token = static_cast<double>(hp.hop_length) *
                                                        (static_cast<double>(hp.window_size) / static_cast<double>(q) *
                                                         2.0) *
                                                        1000.0 / static_cast<double>(hp.sample_rate),
                                  .n_kv_heads = hp.dec.n_kv_heads,
                                  .head_dim = hp.dec.head_dim,
                                  .n_layers = hp.dec.n_layers});
}

harkwell_status load_into(GraniteModel & m, Loader & loader, const harkwell_model_load_params * params) {
    // Handed to start_load as a callback, so flags from the file adjust the capabilities before
    // the rest of load_into goes on.
    const auto capabilities = [&]() -> harkwell_status {
        bool word_ts = false, diarization = false;
        if (harkwell_status s =
                read_optional_bool_kv(loader.gguf, "stt.capability.word_timestamps", kFamily, word_ts, false);
            s != HARKWELL_OK)
            return s;
        // apply_family_invariants names word timestamps for the whole family; a file whose flag
        // reads false is lowered to none here.
        if (!word_ts) m.caps.timestamps = HARKWELL_TIMESTAMPS_NONE;
        if (harkwell_status s =
                read_optional_bool_kv(loader.gguf, "stt.capability.speaker_diarization", kFamily, diarization, false);
            s != HARKWELL_OK)
            return s;
        // diarize_requested tests this same bit, so without it a diarize switch has no effect on
        // prompt or result.
        if (diarization) m.features |= uint64_t{1} << HARKWELL_FEATURE_DIARIZATION;
        return HARKWELL_OK;
    };
    if (harkwell_status s = audio_llm::start_load(m, loader,
                                                  {.family = kFamily,
                                                   .default_variant = k_default_variant,
                                                   .chat_template = &m.chat_template,
                                                   .after_capabilities = capabilities});
        s != HARKWELL_OK)
        return s;
    // Looks pieces up in the tokenizer, so it has to follow start_load.
    if (harkwell_status s = resolve_chat_tokens(m.tok, m.chat); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_granite_hparams(loader.gguf, m.hp); s != HARKWELL_OK) return s;
    GraniteHParams & hp = m.hp;
    m.caps.max_audio_ms = granite_max_audio_ms(hp);
    set_limits(m);

    // From here on hp carries the tokenizer's ids, and the decode loop compares against hp.eos_id.
    // The pad id comes from the chat pieces resolved above.
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    hp.pad_id = m.chat.pad;
    // Counts tokenizer pieces, which is a separate number from dec.vocab_size, the number of logit
    // rows; check_vocab gets both.
    hp.n_vocab = static_cast<int32_t>(m.tok.pieces.size());
    if (harkwell_status s = audio_llm::check_vocab(kFamily, hp.n_vocab, hp.dec.vocab_size, hp.eos_id,
                                                   "granite: tokenizer has no eos_token_id");
        s != HARKWELL_OK)
        return s;
    // The eos id stops decoding and is compared with arg-max rows: it must be one of them.
    if (harkwell_status s = audio_llm::check_rows(kFamily, {{"eos", hp.eos_id}}, hp.dec.vocab_size, "vocabulary");
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = granite_load::install_mel(hp, hp.pre_emphasis, hp.f_min, hp.f_max, loader, kFamily, m.mel);
        s != HARKWELL_OK)
        return s;

    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_granite_weights(m.weights.ctx, hp, m.w); });
        s != HARKWELL_OK)
        return s;
    // Works on loaded weights, so it must stay after weights.load.
    if (harkwell_status s = fuse_batch_norm(m); s != HARKWELL_OK) return s;

    return causal_lm::pack_gated_layers(m.w.dec_blocks, m.backend, hp.dec.hidden_size, hp.dec.intermediate_size, m.packed, m.dec_views, kFamily,
                                        "dec");
}

}  // namespace

GraniteModel::~GraniteModel() {
    safe_buffer_free(bn_buf);
    // bn_ctx may still be null when a model is destroyed.
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    packed.free();
}

void apply_family_invariants(harkwell_model & m) {
    family_setup::set_invariants(m, {.timestamps = HARKWELL_TIMESTAMPS_WORD, .translate = true});
}

harkwell_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & chat) {
    if (harkwell_status s = audio_llm::find_pieces(
            tok, {{"<|audio|>", &chat.audio}, {"<|end_of_text|>", &chat.end_of_text}, {"<|pad|>", &chat.pad}},
            "granite: tokenizer missing required piece \"%s\"");
        s != HARKWELL_OK)
        return s;
    // The role markers are optional, unlike the three pieces above. build_granite_affixes takes a
    // negative id as absent and then uses the plain prompt form.
    chat.start_of_role = tok.find("<|start_of_role|>");
    chat.end_of_role = tok.find("<|end_of_role|>");
    return HARKWELL_OK;
}

harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out) {
    // Whatever stops open_session, the caller sees only an invalid-argument status.
    return audio_llm::open_session<GraniteSession>(arch, model, params, out, false) != nullptr
               ? HARKWELL_OK
               : HARKWELL_ERR_INVALID_ARGUMENT;
}

// Frees the previous graph context before making the new one, so tensors built in it are gone
// after this call; copy results out first. The size is in MiB: 32 becomes 32 << 20 = 33554432
// bytes. On failure compute_ctx is left null.
harkwell_status reset_ctx_g(GraniteSession * s, int mib) {
    if (s == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (s->compute_ctx != nullptr) ggml_free(s->compute_ctx);
    s->compute_ctx = graph::new_context(static_cast<size_t>(mib) << 20);
    return s->compute_ctx != nullptr ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

const ArchOps arch = {
    .name = "granite_speech",
    .load = family_setup::load_entry<GraniteModel, load_into, arch>,
    .init_context = init_context,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, &run_batch>,
    .run_validate = run_validate,
};

}  // namespace harkwell::granite
