#pragma once
// Waits for tests that own a GLib main loop: the loop keeps serving (pages, the clipboard, the
// window manager's replies) while the test waits for something that must happen.
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "eventually.h"

namespace quorvel::test {

inline constexpr int kHangMs = std::chrono::milliseconds(kHangLimit).count();

// A web page can take tens of seconds to start on a loaded machine: see kHangLimit.
inline bool pump_until(const std::function<bool()> & done, int timeout_ms = kHangMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // In bursts, so that a source that is always ready (an idle callback that stays) cannot
        // keep the loop from ever reaching the deadline.
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Serves the loop for a while, for things that are expected not to happen or to settle.
inline void pump_for(int ms) { pump_until([] { return false; }, ms); }

}  // namespace quorvel::test
