#pragma once
// Muting the system's sound output: the default sink of the sound server, and later that very sink
// by its name (the default may have changed meanwhile). Each call gives up at its deadline instead
// of hanging on a stuck server.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::platform::audio {

// An output of the sound server (a sink) by its name, with its mute state.
struct OutputState {
    std::string name;
    bool muted = false;
};

class OutputMute {
public:
    virtual ~OutputMute() = default;
    // The current default output.
    virtual std::expected<OutputState, std::string> default_output() = 0;
    // The output of that name; none when the server has no such output (any more).
    virtual std::expected<std::optional<bool>, std::string> is_muted(const std::string & name) = 0;
    virtual std::expected<void, std::string> set_muted(const std::string & name, bool muted) = 0;
};

struct PulseMuteOptions {
    std::string server;  // empty: libpulse's default (PULSE_SERVER, the user's runtime dir)
    std::chrono::milliseconds timeout{3000};  // per call, connection included
};

// Each call opens its own connection, so calls may run on any thread, also at the same time.
std::shared_ptr<OutputMute> make_pulse_output_mute(PulseMuteOptions options = {});

// Test double: named outputs with their mute flags ("speakers" the default at first), recorded
// calls, optional failures and a gate that holds calls.
class FakeOutputMute final : public OutputMute {
public:
    std::expected<OutputState, std::string> default_output() override {
        wait_while_held();
        std::lock_guard lock(mu_);
        ++reads;
        if (!fail_read.empty()) return std::unexpected(fail_read);
        auto it = outputs.find(default_name);
        if (it == outputs.end()) return std::unexpected(std::string("没有默认输出设备"));
        return OutputState{it->first, it->second};
    }
    std::expected<std::optional<bool>, std::string> is_muted(const std::string & name) override {
        wait_while_held();
        std::lock_guard lock(mu_);
        ++reads;
        if (!fail_read.empty()) return std::unexpected(fail_read);
        auto it = outputs.find(name);
        if (it == outputs.end()) return std::optional<bool>{};
        return std::optional<bool>(it->second);
    }
    std::expected<void, std::string> set_muted(const std::string & name, bool m) override {
        wait_while_held();
        std::lock_guard lock(mu_);
        ++(m ? mutes : unmutes);
        if (!fail_set.empty()) return std::unexpected(fail_set);
        auto it = outputs.find(name);
        if (it == outputs.end()) return std::unexpected("没有这个输出设备: " + name);
        it->second = m;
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
    bool muted(const std::string & name = "speakers") {
        std::lock_guard lock(mu_);
        return outputs[name];
    }

    std::map<std::string, bool> outputs{{"speakers", false}};
    std::string default_name = "speakers";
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
