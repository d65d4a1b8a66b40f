// FunASR-Nano load and session creation.
#include "core/backend.h"
#include "core/env.h"
#include "core/family_setup.h"
#include "core/loader.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/funasr_nano/funasr_nano.h"

namespace harkwell::funasr_nano {

namespace {

// Turns an opened model file into a ready FunAsrNanoModel and publishes the family's entry points
// in arch. load_into works in a strict order: tokenizer and chat ids, hyper-parameters, limits, id
// checks, weights, packed layers, front end. Each step uses what earlier ones stored in the model,
// and the first failure ends the load with its status.
constexpr const char * kFamily = "funasr_nano";

harkwell_status load_into(FunAsrNanoModel & m, Loader & loader, const harkwell_model_load_params * params) {
    if (harkwell_status s = audio_llm::start_chatml_load(m, loader, kFamily, k_default_variant); s != HARKWELL_OK)
        return s;
    if (harkwell_status s = read_funasr_nano_hparams(loader.gguf, m.hp); s != HARKWELL_OK) return s;
    FunAsrNanoHParams & hp = m.hp;

    // Stays 0 when the context length leaves no room beyond the prompt and output reserves.
    m.caps.max_audio_ms = funasr_nano_max_audio_ms(hp);
    if (hp.dec.max_position_embeddings > 0 && hp.hop_length > 0 && hp.sample_rate > 0 &&
        hp.lfr_n > 0) {
        // Time covered by one audio position, with the same factor of 8 as
        // funasr_nano_max_audio_ms. A hop of 160, lfr_n of 6 and 16000 Hz give 160 * 48 * 1000 /
        // 16000 = 480 ms.
        const double r = hp.adaptor_use_low_frame_rate ? 8.0 : 1.0;
        audio_llm::publish_limits(m, {.ctx_tokens = hp.dec.max_position_embeddings,
                                      .prompt_reserve = k_prompt_reserve,
                                      .output_reserve = k_max_new_tokens,
                                      .ms_per_audio_token = static_cast<double>(hp.hop_length) *
                                                            (hp.lfr_n * r) * 1000.0 /
                                                            static_cast<double>(hp.sample_rate),
                                      .n_kv_heads = hp.dec.n_kv_heads,
                                      .head_dim = hp.dec.head_dim,
                                      .n_layers = hp.dec.n_layers});
    }

    // The end id comes from the tokenizer and not from the hyper-parameter keys, so it must be
    // copied before the two checks below read it.
    hp.eos_id = m.tok.eos_id;
    if (harkwell_status s = audio_llm::check_vocab(kFamily, static_cast<int64_t>(m.tok.pieces.size()),
                                                   hp.dec.vocab_size, hp.eos_id);
        s != HARKWELL_OK)
        return s;
    // Ids that index the embedding table must be rows of it.
    const ChatTokens & c = m.chat;
    if (harkwell_status s = audio_llm::check_rows(kFamily,
                                                  {{"eos", hp.eos_id},
                                                   {"<|im_start|>", c.im_start},
                                                   {"<|im_end|>", c.im_end},
                                                   {"newline", c.newline},
                                                   {"system", c.system},
                                                   {"user", c.user},
                                                   {"assistant", c.assistant}},
                                                  hp.dec.vocab_size, "embedding table");
        s != HARKWELL_OK)
        return s;

    // The callback reads m.weights.ctx when it is called, not when it is created, and fills m.w
    // with the tensors. hp is captured by reference and must be complete by now.
    if (harkwell_status s = m.weights.load(m, loader.path.c_str(), params, kFamily,
                                           [&] { return build_funasr_nano_weights(m.weights.ctx, hp, m.w); });
        s != HARKWELL_OK)
        return s;

    // Needs the layers that the weight load has just filled in.
    if (harkwell_status s = m.pack_layers(m.w.layers, hp.dec, kFamily); s != HARKWELL_OK) return s;

    KaldiFbankParams fp = fbank_params_of(hp, hp.enc.d_input);
    // Set after fbank_params_of so that it wins over whatever the file's apply_cmvn key said.
    fp.apply_cmvn = false;  // no statistics in this family's files
    m.frontend = std::make_unique<KaldiFbankFrontend>(std::move(fp));
    return HARKWELL_OK;
}

}  // namespace

// token_embd is handed over without a separate head tensor, since the same table also produces the
// logits.
audio_llm::DecoderView FunAsrNanoModel::decoder_view() const { return view_of(hp.dec, w.token_embd, w.output_norm); }

void apply_family_invariants(FunAsrNanoModel & m) {
    // features is a bit mask in which a feature's number is the position of its bit.
    family_setup::set_invariants(m, {.features = (1u << 3) | (1u << HARKWELL_FEATURE_ITN)});
}

// The header declares arch extern. Without that, a const at namespace scope would be visible in
// this file only. The table also passes itself to its own entry templates.
const ArchOps arch = {
    .name = "funasr_nano",
    .load = family_setup::load_entry<FunAsrNanoModel, load_into, arch>,
    .init_context = audio_llm::session_entry<FunAsrNanoSession, FunAsrNanoModel, arch, true, 2048>,
    .run = run,
    .run_batch = contained_op<op_name::run_batch, &run_batch>,
};

}  // namespace harkwell::funasr_nano
