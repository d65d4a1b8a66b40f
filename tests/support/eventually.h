#pragma once
// Waiting in tests for something another thread or program brings about, without a guessed sleep.
#include <algorithm>
#include <chrono>
#include <thread>

namespace quorvel::test {

// The limit only ends a hang. The suite runs at twice the CPU count, many whole desktops at once;
// there, what takes milliseconds on an idle machine can take tens of seconds, so a budget that fits
// a quiet machine fails at random.
inline constexpr std::chrono::seconds kHangLimit{120};
// Loading the stand-in dictation models (hundreds of megabytes, ONNX graphs optimised at load) beside
// a dozen other whole-program tests takes minutes; this stays under ctest's 600 s so the test, not
// ctest, reports a hang.
inline constexpr std::chrono::seconds kModelLoadLimit{420};

// Polls `done` until it holds: often at first, then less often (some checks start programs).
template <class F> bool eventually(F && done, std::chrono::milliseconds limit = kHangLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace quorvel::test
