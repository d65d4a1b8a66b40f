/*
 * Admits one shortcut press at a time: the atomic exchange turns away concurrent presses, then the
 * interval is checked under the mutex.
 */
#include "hotkey/hotkey_model.h"

namespace quorvel::hotkey {

bool HotkeyPressState::try_trigger(std::uint64_t min_interval_ms) {
    bool expected = false;
    if (!in_flight.compare_exchange_strong(expected, true)) return false;
    std::lock_guard lock(mu_);
    const auto now = now_();
    if (min_interval_ms > 0 && last_trigger_at_ && now - *last_trigger_at_ < std::chrono::milliseconds(min_interval_ms)) {
        // With a 200 ms minimum, a press 150 ms after the last accepted one reopens the flag and
        // leaves the recorded time alone.
        in_flight.store(false);
        return false;
    }
    last_trigger_at_ = now;
    return true;
}

}  // namespace quorvel::hotkey
