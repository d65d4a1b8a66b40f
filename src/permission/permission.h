#pragma once
// What dictation needs of the desktop, and how the app asks for it on Linux:
// - microphone: the sound server answers and offers an input source;
// - accessibility (observing hotkeys, typing text): the X server has the XTEST and RECORD extensions;
// - automation (pasting through the clipboard, muting the output): synthetic keys (XTEST) and the
//   sound server's volume control.
// There is no system prompt to provoke: the "request" and "trigger" commands probe again and log,
// and the open_*_settings commands start the desktop's own settings tool.
//
// A probe can hang (a sound server that takes the connection and never answers), so the checks
// never run on the main thread: they are asynchronous commands whose probes run on the blocking
// pool, each awaited at most `probe_limit`. One probe of a kind runs at a time; checks that come
// while it runs share its answer.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command.h"
#include "platform/audio/audio_host.h"
#include "platform/system/process_launcher.h"
#include "runtime/runtime.h"

namespace quorvel::permission {

enum class PermissionStatus { Authorized, Denied, NotDetermined, Restricted };
std::string_view to_string(PermissionStatus s);

struct SoundProbe {
    bool answers = false;      // the sound server took the connection
    std::string error;         // why not
    int input_sources = 0;     // capture sources, monitors of outputs not counted
};

struct DisplayProbe {
    bool connected = false;  // an X display could be opened
    std::string error;
    bool xtest = false;
    bool record = false;
};

// No server: Denied; a server without a source: NotDetermined; else Authorized.
PermissionStatus classify_microphone(const SoundProbe & p);
bool accessibility_granted(const DisplayProbe & d);
bool automation_granted(const DisplayProbe & d, const SoundProbe & s);

SoundProbe probe_sound(platform::audio::AudioHost & host);

enum class SettingsPage { Microphone, Accessibility, Automation };
struct Launch {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Launch &) const = default;
};
// The desktop's settings tool for the page, by XDG_CURRENT_DESKTOP (a colon-separated list).
Launch settings_launch(SettingsPage page, std::string_view current_desktop);

// How long a check waits for a probe; the sound server's calls elsewhere have the same limit.
inline constexpr std::chrono::milliseconds kProbeLimit{3000};

struct PermissionDeps {
    std::function<SoundProbe()> probe_sound;
    std::function<DisplayProbe()> probe_display;
    platform::system::ProcessLauncher & launcher;
    runtime::Runtime & runtime;
    std::function<std::string()> current_desktop;  // empty: $XDG_CURRENT_DESKTOP
    // A probe without an answer by then counts as no server (no display) for that check.
    std::chrono::milliseconds probe_limit = kProbeLimit;
};

// The eight permission commands.
std::vector<ipc::CommandSpec> permission_command_specs(PermissionDeps deps);

}  // namespace quorvel::permission
