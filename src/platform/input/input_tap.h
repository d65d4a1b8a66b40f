#pragma once
// Watching the keyboard and pointer of the whole desktop from a thread of its own, and keeping the
// own events of chosen single Alt keys from the focused application. The X11 form records the
// server's device events (RECORD) and swallows a chosen Alt key through a passive grab.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::input {

// The single keys and buttons a hotkey binding can name and a route of the input monitor can
// watch, in this order; the name is their text in log lines. This tap reports the two Alt keys only:
// nothing watches the mouse buttons on this platform.
enum class HookSource : std::uint8_t { MouseMiddle, MouseSide1, MouseSide2, AltLeft, AltRight };

constexpr std::string_view to_name(HookSource s) {
    switch (s) {
    case HookSource::MouseMiddle: return "MouseMiddle";
    case HookSource::MouseSide1: return "MouseSide1";
    case HookSource::MouseSide2: return "MouseSide2";
    case HookSource::AltLeft: return "AltLeft";
    case HookSource::AltRight: return "AltRight";
    }
    return "AltLeft";
}

// What the tap reports: a change of a watched key's state, or other input. A watched key is
// reported once per change (auto-repeat is dropped), without saying which direction: the listener
// keeps track of that. TapRestarted: the tap was interrupted and started again.
struct TapEvent {
    enum class Kind : std::uint8_t { Watched, KeyDown, KeyUp, PointerDown, PointerUp, TapRestarted };
    Kind kind = Kind::KeyDown;
    HookSource key = HookSource::AltLeft;  // Watched only

    static constexpr TapEvent watched(HookSource key) { return {Kind::Watched, key}; }
    static constexpr TapEvent other(Kind kind) { return {kind, HookSource::AltLeft}; }
    friend bool operator==(const TapEvent &, const TapEvent &) = default;
};

struct TapCommand {
    enum class Kind { Disable, Enable };
    Kind kind = Kind::Disable;
    // Enable: which Alt keys' own press and release are swallowed. An Enable while the tap is
    // installed updates these.
    bool swallow_alt_left = false;
    bool swallow_alt_right = false;
    friend bool operator==(const TapCommand &, const TapCommand &) = default;
};

class InputTap {
public:
    // Runs on the tap's thread; it must return quickly.
    using Callback = std::function<void(TapEvent)>;
    virtual ~InputTap() = default;
    // Queues a command for the tap's thread and returns at once; fails when that thread has ended.
    virtual std::expected<void, std::string> send(TapCommand command) = 0;
};

// Starts the tap's thread (no tap installed until an Enable arrives). Events go to `callback`.
std::unique_ptr<InputTap> start_x_input_tap(InputTap::Callback callback);

// Whether the X server of $DISPLAY lets this process watch and synthesise input: it can be
// reached and offers the XTEST and RECORD extensions.
bool x_input_access_available();

// Test double: records the commands and lets a test play events.
class FakeInputTap final : public InputTap {
public:
    explicit FakeInputTap(Callback callback) : callback_(std::move(callback)) {}
    std::expected<void, std::string> send(TapCommand command) override {
        std::lock_guard lock(mu_);
        if (!failure.empty()) return std::unexpected(failure);
        commands_.push_back(command);
        return {};
    }
    void feed(TapEvent event) { callback_(event); }
    std::vector<TapCommand> commands() const {
        std::lock_guard lock(mu_);
        return commands_;
    }
    std::string failure;  // when set, send fails with it

private:
    Callback callback_;
    mutable std::mutex mu_;
    std::vector<TapCommand> commands_;
};

}  // namespace quorvel::platform::input
