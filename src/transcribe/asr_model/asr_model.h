#pragma once
// The one interface every speech recogniser offers. A recogniser is shared by reference count
// between the engine manager's slot and whoever holds it; every operation may be called from
// several threads at once, each engine guarding its own model sessions.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "asr_model_type/asr_model_type.h"

namespace quorvel::transcribe {

using HotwordsFuture = std::future<std::expected<void, std::string>>;

class AsrModel {
public:
    virtual ~AsrModel() = default;

    virtual AsrModelType model_type() const = 0;
    // Blocks until the text is known: call it from the blocking pool. `samples` is mono audio.
    virtual std::expected<std::string, std::string> transcribe(std::vector<float> samples,
                                                               std::uint32_t sample_rate) = 0;
    // The most 16 kHz samples one transcribe call accepts; none for no limit.
    virtual std::optional<std::size_t> max_audio_samples() const { return std::nullopt; }
    // Completes with success at once unless the engine biases towards hotwords.
    virtual HotwordsFuture apply_hotwords(std::vector<std::string> hotwords);
};

// A future that is already complete with `result`.
HotwordsFuture ready_hotwords_future(std::expected<void, std::string> result = {});

}  // namespace quorvel::transcribe
