#pragma once
// The catalogue's six recognisers as the stand-ins of tools/fixtures/make_catalogue_models.py, with the
// text each one gives for any loud speech: from the recogniser itself, typed by dictation, and as a file's
// full text. The stand-ins are generated into CATALOGUE_MODELS_DIR at build time.
#include <ostream>
#include <string>
#include <vector>

#include "speech.h"
#include "test_scratch.h"
#include "asr_model_type/asr_model_type.h"

namespace quorvel::test {

struct StandIn {
    asr_model_type::AsrModelType type;
    std::string recognised;   // the recogniser's own text
    std::string dictated;     // after the dictation's post-processing
    std::string transcribed;  // a file's full text
};

inline const std::vector<StandIn> & stand_ins() {
    using T = asr_model_type::AsrModelType;
    static const std::vector<StandIn> all = {
        {T::ParaformerChinese, "你 好 世 界", "你好，世界", "你好，世界。"},
        {T::ParaformerEnglish, "hello world again", "hello world again", "hello world again。"},
        {T::ParaformerChineseContextual, "甲 乙 丙 丁", "甲乙丙丁", "甲乙丙丁。"},
        {T::SenseVoiceSmall, "good morning", "good morning", "good morning"},
        {T::FunAsrNano, "语音转写", "语音转写", "语音转写"},
        {T::Qwen3Asr1_7B, "hello world", "hello world", "hello world"},
    };
    return all;
}

// Test names print the model's type.
inline void PrintTo(const StandIn & s, std::ostream * os) { *os << asr_model_type::to_name(s.type); }

inline const char * kSpokenText = "hello world, this is a test";

// The spoken text as a 16 kHz 16-bit WAV (espeak-ng and sox); empty path when either failed.
inline std::filesystem::path speech_wav() {
    const auto wav = process_dir() / "speech.wav";
    const auto speech = espeak_speech(kSpokenText, 16000);
    if (speech.empty()) return {};
    const auto raw = process_dir() / "speech-16k.f32";
    write_f32(raw, speech);
    if (run_program({"sox", "-t", "f32", "-r", "16000", "-c", "1", raw.string(), "-b", "16", wav.string()}) != 0) return {};
    return wav;
}

}  // namespace quorvel::test
