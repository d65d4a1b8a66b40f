#pragma once
// Muting the system's sound output (the default sink of the sound server). Each call gives up at
// its deadline instead of hanging on a stuck server.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel::platform::audio {

class OutputMute {
public:
    virtual ~OutputMute() = default;
    virtual std::expected<bool, std::string> is_muted() = 0;
    virtual std::expected<void, std::string> set_muted(bool muted) = 0;
};

struct PulseMuteOptions {
    std::string server;  // empty: libpulse's default (PULSE_SERVER, the user's runtime dir)
    std::chrono::milliseconds timeout{3000};  // per call, connection included
};

// Each call opens its own connection, so calls may run on any thread, also at the same time.
std::shared_ptr<OutputMute> make_pulse_output_mute(PulseMuteOptions options = {});

// Test double: a muted flag, recorded calls, optional failures and a gate that holds calls.
class FakeOutputMute final : public OutputMute {
public:
    std::expected<bool, std::string> is_muted() override {
        wait_while_held();
        std::lock_guard lock(mu_);
        ++reads;
        if (!fail_read.empty()) return std::unexpected(fail_read);
        return muted;
    }
    std::expected<void, std::string> set_muted(bool m) override {
        wait_while_held();
        std::lock_guard lock(mu_);
        ++(m ? mutes : unmutes);
        if (!fail_set.empty()) return std::unexpected(fail_set);
        muted = m;
        return {};
    }
    // While held, calls block (a hung server).
    void hold(bool on) {
        {
            std::lock_guard lock(mu_);
            held_ = on;
        }
        cv_.notify_all();
    }
    template <class F> auto with(F f) {
        std::lock_guard lock(mu_);
        return f(*this);
    }

    bool muted = false;
    int reads = 0, mutes = 0, unmutes = 0;
    std::string fail_read, fail_set;

private:
    void wait_while_held() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !held_; });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
};

}  // namespace quorvel::platform::audio
