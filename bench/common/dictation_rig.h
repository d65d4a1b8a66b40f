#pragma once
// The dictation path the program wires, from the recording hotkey to text output, with the desktop faked: the
// hotkey, the sound host, the panel and the keyboard are fakes, everything between them is the program's own
// (the release handler, the finish, the queue, the pipeline with its detector and punctuation, the result step,
// text output). A bench gives the engine factory, the model folders and the hooks it times at.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "events/events.h"
#include "transcribe/engine/asr_engine_manager.h"

namespace bench {

using RigClock = std::chrono::steady_clock;

struct DictationRigOptions {
    std::filesystem::path scratch;                   // settings and recordings; emptied first
    std::shared_ptr<quorvel::events::EventSink> sink;  // what the core emits
    quorvel::transcribe::EngineFactory engines;      // what the engine slot loads
    // The folders of the voice-activity and punctuation models, by directory name.
    std::function<std::optional<std::filesystem::path>(std::string_view)> model_dir;
    // Hooks, each optional: every recogniser call with its samples at 16 kHz, the audio handed to the queue, the
    // text handed to output, the first synthetic key event.
    std::function<void(std::size_t samples_16k)> on_engine_call;
    std::function<void()> on_enqueue, on_delivery, on_first_key;
};

class DictationRig {
public:
    static constexpr std::uint32_t kRate = 48000;  // the fake microphone's rate

    explicit DictationRig(DictationRigOptions options);
    ~DictationRig();  // shuts the run time down
    DictationRig(const DictationRig &) = delete;
    DictationRig & operator=(const DictationRig &) = delete;

    quorvel::transcribe::AsrEngineManager & engines();
    quorvel::runtime::Runtime & runtime();
    // Time in the recogniser since the last reset.
    std::chrono::nanoseconds engine_time() const;
    void reset_engine_time();

    // Presses the hotkey, feeds `audio` (kRate, mono) and waits past the press gate's interval.
    void record(const std::vector<float> & audio);
    // Releases the hotkey and returns when it was released.
    RigClock::time_point release();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Faint noise with a speech-like voiced sound between `margin` seconds from either end, at DictationRig::kRate.
std::vector<float> voiced_recording(double seconds, double margin);

}  // namespace bench
