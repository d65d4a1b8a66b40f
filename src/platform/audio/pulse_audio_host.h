#pragma once
// AudioHost over a PulseAudio server (also PipeWire's PulseAudio server) through libpulse's
// threaded main loop. Devices are the server's sources (input) and sinks (output only); monitor
// sources of sinks are not microphones and count as offering no input. A device's name is its
// description. The default configuration is the source's rate and channel count, with I16 for a
// 16-bit source and F32 otherwise (the server converts).
//
// Callbacks run on the main loop's thread and must not call back into the host.
#include <memory>
#include <string>

#include "platform/audio/audio_host.h"

namespace quorvel::platform::audio {

struct PulseHostOptions {
    std::string server;  // empty: libpulse's default (PULSE_SERVER, the user's runtime dir)
    std::string app_name = "Quorvel";
};

std::unique_ptr<AudioHost> make_pulse_audio_host(PulseHostOptions options = {});

}  // namespace quorvel::platform::audio
