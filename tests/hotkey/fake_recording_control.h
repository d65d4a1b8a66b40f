/*
 * Implements the RecordingControl coroutines in memory: tests steer a start through the public
 * fields and read the requests back through calls(). A toggle runs the start or stop path
 * according to the recording flag, so it is logged as one of those and has no entry of its own.
 * The call list is guarded by a mutex and the flag is atomic, but fail_start and start_delay are
 * plain fields to be set before a start runs. The press state is held by reference and must
 * outlive this object.
 */
#pragma once
// A recording session stand-in for the hotkey tests: records each call, starts after an optional
// delay, fails a start on request, and clears the press state's in-flight flag when it stops, as
// the session's finish does.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/command_error.h"
#include "hotkey/hotkey_model.h"
#include "recording/session_control.h"
#include "runtime/runtime.h"

namespace quorvel::hotkey::testing {

class FakeRecordingControl final : public recording::RecordingControl {
public:
    explicit FakeRecordingControl(HotkeyPressState & press) : press_(press) {}

    bool is_recording() const override { return recording; }
    asio::awaitable<std::expected<void, error::CommandError>> start_recording(recording::RecordingContext c) override {
        add("start " + c.shortcut.value_or("-"));
        // The call is already logged at this point, so during the delay a test can see the request
        // while recording is still false.
        if (start_delay.count() > 0) co_await runtime::sleep_for(start_delay);
        if (fail_start) co_return std::unexpected(error::of(error::rows::microphone_unavailable));
        recording = true;
        co_return std::expected<void, error::CommandError>{};
    }
    asio::awaitable<void> stop_recording(std::optional<recording::RecordingContext> c) override {
        // "none" means that no context was passed, "-" that the context has no shortcut.
        add(std::string("stop ") + (c ? c->shortcut.value_or("-") : "none"));
        recording = false;
        press_.in_flight.store(false);
        co_return;
    }
    asio::awaitable<std::expected<void, error::CommandError>> toggle_recording(recording::RecordingContext c) override {
        if (recording) {
            auto stop = stop_recording(std::move(c));
            co_await std::move(stop);
            co_return std::expected<void, error::CommandError>{};
        }
        auto start = start_recording(std::move(c));
        co_return co_await std::move(start);
    }

    std::vector<std::string> calls() const {
        std::lock_guard l(mu_);
        return calls_;
    }

    std::atomic<bool> recording{false};
    bool fail_start = false;
    std::chrono::milliseconds start_delay{0};

private:
    void add(std::string c) {
        std::lock_guard l(mu_);
        calls_.push_back(std::move(c));
    }
    HotkeyPressState & press_;
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

}  // namespace quorvel::hotkey::testing
