// Whisper load from GGUF, session creation, the run-extension checks and the operation table.
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/frontends/mel_setup.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/whisper/whisper.h"

namespace harkwell::whisper {

namespace {

// Turns an opened GGUF file into a usable WhisperModel and supplies the entry points the core
// calls for this family. Loading runs in dependency order: settings first, since they size the
// tables, then tokenizer, mel tables, weights, capabilities and languages, and last the check that
// token ids fit the embedding table. Sessions are created separately, and the operation table at
// the end ties the functions together.
constexpr const char * kFamily = k_default_variant;

// The first failing step returns its status at once and leaves m partly filled, so the caller has
// to discard the model on any error.
harkwell_status load_into(WhisperModel & m, Loader & loader, const harkwell_model_load_params * params) {
    m.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    m.backend_name.clear();
    WhisperHParams & hp = m.hparams;
    if (harkwell_status s = read_whisper_hparams(loader.gguf, hp); s != HARKWELL_OK) return s;
    if (harkwell_status s = m.tok.load(loader.gguf); s != HARKWELL_OK) return s;
    // The tokenizer ends up with gpt2 as its pre value whatever the file said, so this must stay
    // after tok.load.
    if (m.tok.pre != "gpt2") m.tok.pre = "gpt2";

    // The stored filter bank and window; an absent one fails the weight binding below, with its name.
    std::vector<float> bank, window;
    // One weight per mel band and frequency bin: 80 bands with an n_fft of 400 give 80 x 201 =
    // 16080 values. The casts come before the multiplication so that it is done in size_t.
    const size_t bank_count = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1);
    const int bank_read = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(),
                                                               "frontend.mel_filterbank", bank_count, kFamily, bank);
    // Zero means the table was read and anything above 1 ends the load. The value 1 is let through
    // here, leaving tables_read false.
    if (bank_read > 1) return HARKWELL_ERR_GGUF_LOAD;
    const int window_read = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window",
                                                                 static_cast<size_t>(hp.n_fft), kFamily, window);
    if (window_read > 1) return HARKWELL_ERR_GGUF_LOAD;
    // A front end is sized by n_fft; without both tables (whose size the file backs) it is built only after
    // the binding has proved them present, so a hostile n_fft allocates nothing.
    const bool tables_read = bank_read == 0 && window_read == 0;
    if (tables_read) {
        if (harkwell_status s = install_mel_from_buffers(hp, std::move(bank), std::move(window), m.mel);
            s != HARKWELL_OK)
            return s;
    }

    // The callback binds the weights to the store's context. When binding succeeds although a mel
    // table was not read, it reports a load error instead, so the model is not accepted without
    // its front end.
    if (harkwell_status s = m.store.load(m, loader.path.c_str(), params, kFamily, [&] {
            const harkwell_status b = build_whisper_weights(m.store.ctx, hp, m.weights);
            return b == HARKWELL_OK && !tables_read ? HARKWELL_ERR_GGUF_LOAD : b;
        });
        s != HARKWELL_OK)
        return s;

    // Family values go in before the file's capability keys are read, so whatever those keys write
    // to m.caps has the last word. The language loop below already depends on the final
    // lang_detect.
    apply_family_invariants(m);
    if (harkwell_status s = read_capability_kv(loader.gguf, m.caps); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_languages_kv(loader.gguf, m); s != HARKWELL_OK) return s;

    m.lang_codes.clear();
    m.lang_token_ids.clear();
    m.lang_codes.reserve(m.languages.size());
    for (const std::string & code : m.languages) {
        if (code.empty()) continue;
        m.lang_codes.push_back(code);
        // Without language detection the codes are kept but no tokens are looked up, so
        // lang_token_ids stays empty. With it, both lists grow together and index i means the same
        // language in each.
        if (!m.caps.lang_detect) continue;
        // The code "en" is looked up as the piece "<|en|>".
        const std::string piece = "<|" + code + "|>";
        const int id = m.tok.find(piece);
        if (id < 0) {
            log_msg(HARKWELL_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                    piece.c_str());
            return HARKWELL_ERR_GGUF_LOAD;
        }
        m.lang_token_ids.push_back(id);
    }
    // Runs last because the language ids collected above are among those it checks.
    return check_token_ids(m);
}

}  // namespace

// Clearing the fields keeps a second call from freeing the same context again. The tensor is not
// freed by itself, only forgotten along with the context.
void WhisperEncOut::free() {
    safe_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    tensor = nullptr;
    ctx = nullptr;
    buffer = nullptr;
    n_state = n_frames = 0;
}

// Each id is used as a row of the embedding table, so it must lie in 0 to V - 1: with 51865
// tokens, 51864 passes and 51865 is refused.
harkwell_status check_token_ids(const WhisperModel & m) {
    const WhisperHParams & hp = m.hparams;
    const int32_t V = hp.vocab_size;
    struct Row {
        const char * what;
        int32_t id;
        bool required;
    };
    std::vector<Row> rows = {{"decoder_start", hp.decoder_start_token_id, true},
                             {"sot", hp.sot_token_id, true},
                             {"no_timestamps", hp.no_timestamps_token_id, true},
                             {"transcribe", hp.transcribe_token_id, false},
                             {"translate", hp.translate_token_id, false},
                             {"prev_sot", hp.prev_sot_token_id, false},
                             {"eos", m.tok.eos_id, false}};
    for (int32_t id : m.lang_token_ids) rows.push_back({"language", id, true});
    for (const Row & r : rows) {
        // A negative optional id means the model lacks that token. An optional id that is present
        // gets the same range test as the required ones.
        if (!r.required && r.id < 0) continue;
        if (r.id < 0 || r.id >= V) {
            log_msg(HARKWELL_LOG_ERROR, "whisper: %s token id %d is not a row of the %d-token embedding table", r.what,
                    r.id, V);
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    return HARKWELL_OK;
}

void apply_family_invariants(harkwell_model & m) {
    family_setup::set_invariants(
        m, {.timestamps = HARKWELL_TIMESTAMPS_SEGMENT, .translate = true, .lang_detect = true, .features = 0xFu});
}

// The tables are taken by value so that load_into can move them in without a copy. An unsupported
// normalize returns before out is touched, so an existing front end survives that failure.
harkwell_status install_mel_from_buffers(const WhisperHParams & hp, std::vector<float> filterbank,
                                         std::vector<float> window, std::optional<MelFrontend> & out) {
    MelConfig c = mel_setup::config_of(hp);
    c.stored_filterbank = std::move(filterbank);
    c.stored_window = std::move(window);
    if (hp.normalize != "whisper_logmel" && hp.normalize != "per_utterance") {
        log_msg(HARKWELL_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", hp.normalize.c_str());
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Both accepted names lead to the same front-end mode.
    c.normalize = "per_utterance";
    out.reset();
    out.emplace(c);
    return HARKWELL_OK;
}

harkwell_status whisper_init_context(harkwell_model * model, const harkwell_session_params * params,
                                     harkwell_session ** out) {
    // On failure *out may not hold a session, so the return must come before the cast below.
    if (harkwell_status st = family_setup::new_plain_session<WhisperSession>(arch, model, params, out);
        st != HARKWELL_OK)
        return st;
    auto & s = static_cast<WhisperSession &>(**out);
    flash::apply_env_overrides(s.flash_attn_enc, s.flash_attn_dec);  // both fused unless the environment says not
    return HARKWELL_OK;
}

bool whisper_accepts_ext_kind(const harkwell_model *, harkwell_ext_slot slot, uint32_t kind) {
    return slot == HARKWELL_EXT_SLOT_RUN && kind == HARKWELL_EXT_WHRN;
}

// Null params are treated as a run without an extension rather than dereferenced.
harkwell_status whisper_run_validate(harkwell_session *, const harkwell_run_params * params) {
    return harkwell_ext_check(params != nullptr ? params->ext : nullptr, HARKWELL_EXT_WHRN, 80);
}

// The load entry takes this very table as a template argument, and whisper_init_context passes it
// on too, so arch has to be declared ahead of both uses.
const ArchOps arch = {
    .name = k_default_variant,
    .load = family_setup::load_entry<WhisperModel, load_into, arch>,
    .init_context = whisper_init_context,
    .run = whisper_run,
    .run_batch = contained_op<op_name::run_batch, &whisper_run_batch>,
    .accepts_ext_kind = whisper_accepts_ext_kind,
    .run_validate = whisper_run_validate,
};

}  // namespace harkwell::whisper
