#pragma once
// Which input devices exist, and which one a capture uses right now with the configuration it is
// opened with. Keeps no state: every call asks the audio host again.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command.h"
#include "platform/audio/audio_host.h"
#include "runtime/limited_call.h"

namespace quorvel::microphone {

namespace audio = platform::audio;

// Used as the name of a default device whose own name cannot be read.
inline constexpr std::string_view kSystemDefaultName = "系统默认麦克风";

// The user's selected microphone name from the effective settings (none: the system default).
// The app copies it out under the settings lock; no device query runs while that lock is held.
using SelectedMicrophoneName = std::function<std::optional<std::string>()>;

struct ResolvedMicrophone {
    std::string name;  // the name it was chosen by; streams log and compare it
    audio::DeviceHandle device;
    audio::StreamConfig config;

    static std::expected<ResolvedMicrophone, std::string> from_device(audio::AudioHost & host,
                                                                      const audio::DeviceHandle & device,
                                                                      std::string name);
};

// Resolves the microphone for a capture: the selected name exactly (no fallback when it is
// missing), or else the system default.
class MicrophoneResolver {
public:
    MicrophoneResolver(audio::AudioHost & host, SelectedMicrophoneName selected)
        : host_(host), selected_(std::move(selected)) {}

    std::expected<ResolvedMicrophone, std::string> resolve() const;
    audio::AudioHost & host() const { return host_; }

private:
    audio::AudioHost & host_;
    SelectedMicrophoneName selected_;
};

// Exact, case-sensitive match among input devices; the default device wins a tie, then the
// host's order.
std::optional<audio::DeviceHandle> find_device_by_name(audio::AudioHost & host, std::string_view name);

struct AvailableMicrophoneInfo {
    std::string name;
    bool is_default = false;

    Json to_json() const { return {{"name", name}, {"isDefault", is_default}}; }
    bool operator==(const AvailableMicrophoneInfo &) const = default;
};

// Every readable input-device name once, the default first and marked.
std::expected<std::vector<AvailableMicrophoneInfo>, std::string> list_available_microphones(audio::AudioHost & host);

// The answer of a sound-server call that gave none within its limit.
std::string no_answer_text(std::chrono::milliseconds limit);

// `list_available_microphones`: asynchronous, the device query on the blocking pool within the
// sound server's call limit (a hung server answers with no_answer_text, never holds a window).
std::vector<ipc::CommandSpec> microphone_commands(audio::AudioHost & host, runtime::LimitedCalls & sound_calls);

}  // namespace quorvel::microphone
