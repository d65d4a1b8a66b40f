#pragma once
// Pieces every family benchmark repeats.
#include <chrono>
#include <string>
#include <vector>

#include "harkwell.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0);

// `given` when set; otherwise the model the family kit writes (`kit_args`, e.g. "moss --size full --type q8_0")
// into the bench scratch folder as `file`, written once and kept. `note` opens the line printed while it is
// written. Empty when the kit fails.
std::string ensure_kit_model(const std::string & given, const std::string & file, const std::string & kit_args,
                             const char * note);

// Speech-like test signal at 16 kHz: a drifting tone (and a steady 1300 Hz one when `high_tone`) under noise.
std::vector<float> speech_like(int seconds, bool high_tone = true);

// Read bandwidth of this machine with `threads` readers over a buffer far larger than the caches (GB/s).
double read_bandwidth(int threads);

// Errors of the library go to stderr; loads `path` on the CPU and opens a session with `threads` threads.
struct Opened {
    harkwell_model * model = nullptr;
    harkwell_session * session = nullptr;
    double load_ms = 0;
};
bool open_cpu(const std::string & path, int threads, Opened & out);

}  // namespace bench
