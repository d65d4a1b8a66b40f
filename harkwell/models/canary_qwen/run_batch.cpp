// Canary-Qwen batched run: parallel front ends, the encoder per utterance, one batched prefill over padded
// prompts and the shared batched step loop; or run once per utterance when the batched graphs cannot be used.
#include <algorithm>

#include "core/audio_llm/audio_llm_batch.h"
#include "core/backend.h"
#include "core/batch.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/canary_qwen/canary_qwen.h"

namespace harkwell::canary_qwen {

namespace {

// Features of one utterance, held outside the session so that the parallel front ends do not share
// s.mel.
struct Utterance {
    std::vector<float> mel;
    int n_frames = 0;
};

}  // namespace

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params) {
    if (n <= 0 || pcm == nullptr || counts == nullptr || session == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * mp = static_cast<const CanaryQwenModel *>(session->model);
    if (mp == nullptr || mp->weights.plan.backends.empty() || mp->frontend == nullptr)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    const CanaryQwenModel & m = *mp;
    auto & s = static_cast<CanaryQwenSession &>(*session);
    debug::init();
    if (!audio_llm::lockstep_wanted(s.dec_use_flash, n)) return harkwell::run_serially(s, pcm, counts, n, run, params);

    std::vector<Utterance> u(static_cast<size_t>(n));
    // Writes to slot i alone, so calls for different utterances do not touch the same data. One
    // thread is passed because the utterances already run side by side. A failed front end and one
    // that yields no frames both give false.
    const auto front = [&](int32_t i) {
        Utterance & x = u[static_cast<size_t>(i)];
        int n_mels = 0;
        return m.frontend->compute(pcm[i], counts[i], x.mel, n_mels, x.n_frames, 1) == 0 && x.n_frames > 0;
    };
    int64_t mel_us = 0, enc_us = 0;
    const int prefix_len = static_cast<int>(m.prefix_ids.size());
    // Encodes through s.mel, s.audio and the common enc_us, so two calls must not overlap.
    const auto prepare = [&](int32_t i, audio_llm::BatchItem & item) {
        Utterance & x = u[static_cast<size_t>(i)];
        int T_audio = 0;
        s.mel.swap(x.mel);
        const harkwell_status st = encode_mel(s, m, x.n_frames, T_audio, enc_us, true);
        // Swapping lends the features to encode_mel without a copy. Swapping back before the
        // status test restores s.mel and the slot on failure too.
        s.mel.swap(x.mel);
        if (st != HARKWELL_OK) return;  // reported by its status alone
        item.audio = s.audio;
        build_prompt(m, T_audio, item.ids);
        item.place_audio(prefix_len, T_audio);
        // Reached only when the encoder succeeded, so a failed utterance is not activated here.
        item.active = true;
    };
    std::vector<audio_llm::BatchItem> items;
    if (harkwell_status st = audio_llm::prepare_items(s, pcm, counts, n, front, prepare, items, mel_us);
        st != HARKWELL_OK)
        return st;
    // Needs prepare_items to have finished: it supplies the items and both times, with enc_us
    // summed over the encode_mel calls.
    return audio_llm::run_lockstep(audio_llm::plain_lockstep("canary_qwen", m, s, counts, k_max_new_tokens,
                                                             build_prefill_graph_batched, build_step_graph_batched),
                                   s, items, mel_us, enc_us);
}

}  // namespace harkwell::canary_qwen
