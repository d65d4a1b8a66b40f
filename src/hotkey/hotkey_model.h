#pragma once
// The press gate shared by every shortcut handler (recording hotkey and template shortcuts): a
// minimum interval between accepted presses and an in-flight flag that refuses further presses
// until whoever ends the press clears it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace quorvel::hotkey {

class HotkeyPressState {
public:
    using Clock = std::chrono::steady_clock;

    explicit HotkeyPressState(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

    // Accepts a press when none is in flight and, for a non-zero interval, at least
    // `min_interval_ms` passed since the last accepted press. An accepted press leaves `in_flight`
    // set; a refused one changes nothing.
    bool try_trigger(std::uint64_t min_interval_ms);

    std::atomic<bool> in_flight{false};
    std::atomic<bool> start_pending{false};  // a hold-mode start still runs; the release waits on it

private:
    std::function<Clock::time_point()> now_;
    std::mutex mu_;
    std::optional<Clock::time_point> last_trigger_at_;
};

}  // namespace quorvel::hotkey
