#pragma once
// Helpers for the run-time tests: wait for a condition another thread brings about, without
// sleeping for a guessed time.
#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::runtime::test {

// Polls pred for up to 5 s (generous under ThreadSanitizer); true once it holds.
inline bool eventually(const std::function<bool()> & pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quorvel::runtime::test
