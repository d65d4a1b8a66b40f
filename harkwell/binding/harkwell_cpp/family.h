#pragma once
// Family-specific run options, turned into the library's extension records.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "harkwell.h"
#include "harkwell_cpp/error.h"

namespace harkwell_cpp::family {

// Whisper run options; a value not given keeps the record's init value.
struct WhisperOptions {
    std::optional<std::string> initial_prompt;          // byte 16
    std::optional<std::vector<int32_t>> prompt_tokens;  // bytes 24 and 32
    std::optional<int32_t> prompt_condition;            // byte 40, HARKWELL_WHISPER_PROMPT_*
    std::optional<bool> condition_on_prev_tokens;       // byte 44
    std::optional<int32_t> max_prompt_tokens;           // byte 48
    std::optional<float> temperature;                   // byte 52
    std::optional<float> temperature_inc;               // byte 56
    std::optional<float> compression_ratio_threshold;   // byte 60
    std::optional<float> logprob_threshold;             // byte 64
    std::optional<float> no_speech_threshold;           // byte 68
    std::optional<uint32_t> seed;                       // byte 72
    std::optional<float> max_initial_timestamp;         // byte 76
};

// The first four presets select modes 0..3; Default keeps the init value.
enum class SortformerPreset { Mode0, Mode1, Mode2, Mode3, Default };

using RunExtension = std::variant<WhisperOptions, SortformerPreset>;

// A built extension record and the prompt copies it points at; must outlive the run.
class RunExtRaw {
public:
    static error::Result<RunExtRaw> build(const RunExtension & ext);
    const void * ptr() const;

private:
    std::unique_ptr<harkwell_whisper_run_ext> whisper_;
    std::unique_ptr<harkwell_sortformer_stream_ext> sortformer_;
    std::unique_ptr<std::string> prompt_;
    std::unique_ptr<std::vector<int32_t>> prompt_tokens_;
};

}  // namespace harkwell_cpp::family
