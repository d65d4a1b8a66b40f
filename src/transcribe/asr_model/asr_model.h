#pragma once
// The one interface every speech recogniser offers. A recogniser is shared by reference count
// between the engine manager's slot and whoever holds it; every operation may be called from
// several threads at once, each engine guarding its own model sessions.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "asr_model_type/asr_model_type.h"

namespace quorvel::transcribe {

using HotwordsFuture = std::future<std::expected<void, std::string>>;

// Why a recognition call gave no text. Callers decide by the kind; the text is for the log and the user.
enum class EngineErrorKind {
    Failed,      // the engine could not recognise this audio
    Incomplete,  // the decoder reached its budget before the text ended: a shorter piece may succeed
    Cancelled,   // stopped on request (exit, cancel, model change)
};

struct EngineError {
    EngineErrorKind kind = EngineErrorKind::Failed;
    std::string text;

    EngineError(EngineErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
    // An engine's own failure text.
    EngineError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
    EngineError(const char * t) : text(t) {}            // NOLINT(google-explicit-constructor)
    bool operator==(const EngineError &) const = default;
};
// The text (what the log and the tests show).
std::ostream & operator<<(std::ostream & out, const EngineError & e);

using EngineText = std::expected<std::string, EngineError>;

// Asked while a recognition runs; true asks it to stop (Cancelled). An empty check never stops.
using StopCheck = std::function<bool()>;

class AsrModel {
public:
    virtual ~AsrModel() = default;

    virtual asr_model_type::AsrModelType model_type() const = 0;
    // Blocks until the text is known: call it from the blocking pool. `samples` is mono audio. An engine
    // whose run can be interrupted polls `stop` during it; the others finish their run.
    virtual EngineText transcribe(std::vector<float> samples, std::uint32_t sample_rate, const StopCheck & stop) = 0;
    // The most 16 kHz samples one transcribe call accepts; none for no limit.
    virtual std::optional<std::size_t> max_audio_samples() const { return std::nullopt; }
    // Completes with success at once unless the engine biases towards hotwords.
    virtual HotwordsFuture apply_hotwords(std::vector<std::string> hotwords);
};

// A future that is already complete with `result`.
HotwordsFuture ready_hotwords_future(std::expected<void, std::string> result = {});

}  // namespace quorvel::transcribe
