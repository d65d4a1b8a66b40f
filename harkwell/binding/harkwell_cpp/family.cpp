#include "harkwell_cpp/family.h"

#include "harkwell_cpp/text.h"

namespace harkwell_cpp::family {

error::Result<RunExtRaw> RunExtRaw::build(const RunExtension & ext) {
    RunExtRaw raw;
    if (const auto * w = std::get_if<WhisperOptions>(&ext)) {
        raw.whisper_ = std::make_unique<harkwell_whisper_run_ext>();
        harkwell_whisper_run_ext & r = *raw.whisper_;
        harkwell_whisper_run_ext_init(&r);
        if (w->initial_prompt) {
            auto c = text::to_c(*w->initial_prompt);
            if (!c) return std::unexpected(c.error());
            raw.prompt_ = std::make_unique<std::string>(std::move(*c));
            r.initial_prompt = raw.prompt_->c_str();
        }
        if (w->flag) r.flag = *w->flag;
        if (w->beam_size) r.beam_size = *w->beam_size;
        if (w->temperature_inc) r.temperature_inc = *w->temperature_inc;
        if (w->entropy_thold) r.entropy_thold = *w->entropy_thold;
        if (w->logprob_thold) r.logprob_thold = *w->logprob_thold;
        if (w->no_speech_thold) r.no_speech_thold = *w->no_speech_thold;
        if (w->max_prompt_tokens) r.max_prompt_tokens = *w->max_prompt_tokens;
        if (w->temperature) r.temperature = *w->temperature;
        if (w->length_penalty) r.length_penalty = *w->length_penalty;
        return raw;
    }
    raw.sortformer_ = std::make_unique<harkwell_sortformer_stream_ext>();
    harkwell_sortformer_stream_ext_init(raw.sortformer_.get());
    const auto preset = std::get<SortformerPreset>(ext);
    if (preset != SortformerPreset::Default) raw.sortformer_->mode = static_cast<uint32_t>(preset);
    return raw;
}

const void * RunExtRaw::ptr() const {
    if (whisper_) return whisper_.get();
    return sortformer_.get();
}

}  // namespace harkwell_cpp::family
