#pragma once
// Family-specific run options, turned into the library's extension records.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "harkwell.h"
#include "harkwell_cpp/error.h"

namespace harkwell_cpp::family {

struct WhisperOptions {
    std::optional<std::string> initial_prompt;
    std::optional<bool> flag;                   // byte 44
    std::optional<int32_t> beam_size;           // byte 52
    std::optional<float> temperature_inc;       // byte 56
    std::optional<float> entropy_thold;         // byte 60
    std::optional<float> logprob_thold;         // byte 64
    std::optional<float> no_speech_thold;       // byte 68
    std::optional<int32_t> max_prompt_tokens;   // byte 48
    std::optional<float> temperature;           // byte 72
    std::optional<float> length_penalty;        // byte 76
};

// The first four presets select modes 0..3; Default keeps the init value.
enum class SortformerPreset { Mode0, Mode1, Mode2, Mode3, Default };

using RunExtension = std::variant<WhisperOptions, SortformerPreset>;

// A built extension record and the prompt copy it points at; must outlive the run.
class RunExtRaw {
public:
    static error::Result<RunExtRaw> build(const RunExtension & ext);
    const void * ptr() const;

private:
    std::unique_ptr<harkwell_whisper_run_ext> whisper_;
    std::unique_ptr<harkwell_sortformer_stream_ext> sortformer_;
    std::unique_ptr<std::string> prompt_;
};

}  // namespace harkwell_cpp::family
