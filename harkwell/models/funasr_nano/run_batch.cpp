// FunASR-Nano batched run: every utterance's prompt through one batched prefill and one batched step graph,
// or run once per utterance when the batched graphs cannot be used.
#include <algorithm>

#include "core/audio_llm/audio_llm_batch.h"
#include "core/backend.h"
#include "core/batch.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/funasr_nano/funasr_nano.h"
#include "models/funasr_nano/run_steps.h"

namespace harkwell::funasr_nano {

namespace {

// Front-end output of one input, kept outside the session so that front can finish with several
// inputs before prepare encodes them.
struct Utterance {
    std::vector<float> features;
    int T = 0;
};

}  // namespace

// Two callbacks feed prepare_items: front computes features per input, prepare encodes them and
// builds the prompt. The encoder and adaptor still run one utterance at a time through the
// session's buffers; batching begins with the prefill.
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (n < 1 || pcm == nullptr || counts == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const FunAsrNanoModel *>(session->model);
    if (mp == nullptr || mp->backend == nullptr || mp->frontend == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const FunAsrNanoModel & m = *mp;
    auto & s = static_cast<FunAsrNanoSession &>(*session);
    const FunAsrNanoHParams & hp = m.hp;
    debug::init();
    // On this path run does the whole work for each input, including its own front end, so nothing
    // is prepared beforehand.
    if (!audio_llm::lockstep_wanted(s.dec_use_flash, n)) return harkwell::run_serially(s, pcm, counts, n, run, params);

    // Sized once up front, as both callbacks address their slot by input index.
    std::vector<Utterance> u(static_cast<size_t>(n));
    const char * language = params != nullptr ? params->language : nullptr;
    const bool itn_on = params != nullptr && params->itn == HARKWELL_SWITCH_ON;
    // False means the input is over the budget or gave no frame. Unlike run, this logs nothing
    // itself.
    const auto front = [&](int32_t i) {
        if (m.frontend->fits_budget(counts[i]) != HARKWELL_OK) return false;
        u[static_cast<size_t>(i)].T = m.frontend->compute(pcm[i], counts[i], u[static_cast<size_t>(i)].features);
        return u[static_cast<size_t>(i)].T > 0;
    };
    int64_t frontend_total = 0, enc_total = 0;
    // item.active is set as the last step, so an early return leaves the item without it, and one
    // bad input does not end the batch here.
    const auto prepare = [&](int32_t i, audio_llm::BatchItem & item) {
        Utterance & x = u[static_cast<size_t>(i)];
        // encode_utterance reads its input from s.features, so this utterance's rows are copied
        // there first.
        s.features = x.features;
        if (encode_utterance(s, m, x.T, true, enc_total) != HARKWELL_OK) return;
        const int N = compute_fake_token_len(x.T, hp.adaptor_use_low_frame_rate);
        int prefix_len = 0;
        if (build_funasr_nano_prompt(m.tok, m.chat, language, itn_on, N, item.ids, prefix_len) != HARKWELL_OK) return;
        // Copied because the next utterance overwrites s.adaptor_out. Only N of its x.T rows are
        // taken: with N = 3 and a width of 1024, that is 3072 floats.
        item.audio.assign(s.adaptor_out.begin(), s.adaptor_out.begin() + static_cast<int64_t>(N) * hp.adaptor_llm_dim);
        item.place_audio(prefix_len, N);
        item.active = true;
    };
    std::vector<audio_llm::BatchItem> items;
    if (harkwell_status st = audio_llm::prepare_items(s, pcm, counts, n, front, prepare, items, frontend_total);
        st != HARKWELL_OK)
        return st;
    // The text before the audio depends only on the language and the ITN setting.
    std::vector<int> head_ids;
    int prefix_len = 0;
    if (build_funasr_nano_prompt(m.tok, m.chat, language, itn_on, 0, head_ids, prefix_len) != HARKWELL_OK)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    const bool keep_special = params != nullptr && params->keep_special_tokens;
    // The two time totals cover the whole batch, not a single utterance.
    return audio_llm::run_lockstep(audio_llm::plain_lockstep("funasr_nano", m, s, counts, k_max_new_tokens,
                                                             build_prefill_graph_batched, build_step_graph_batched,
                                                             keep_special),
                                   s, items, frontend_total, enc_total);
}

}  // namespace harkwell::funasr_nano
