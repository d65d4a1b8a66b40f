#pragma once
// Synthetic keyboard input into whatever window has the keyboard focus. The X11 form uses XTest in
// this process: text never leaves it on a command line.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::input {

enum class Key { Tab, Return };

class SyntheticKeyboard {
public:
    virtual ~SyntheticKeyboard() = default;
    // Types `text` (UTF-8, no line breaks expected) as one injection.
    virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
    // Presses and releases one key.
    virtual std::expected<void, std::string> press_key(Key key) = 0;
    // Sends the paste chord of the focused window: Ctrl+V, or Ctrl+Shift+V in a terminal emulator.
    virtual std::expected<void, std::string> paste() = 0;
};

// Makes a keyboard for one use; fails with the reason.
using KeyboardFactory = std::function<std::expected<std::unique_ptr<SyntheticKeyboard>, std::string>()>;

// XTest on the X server of $DISPLAY. Characters missing from the keymap are typed through spare
// keycodes that are mapped for the time of the call (put back when the keyboard goes).
std::expected<std::unique_ptr<SyntheticKeyboard>, std::string> open_xtest_keyboard();

// Whether a window with this WM_CLASS (instance and class names) is a terminal emulator, which
// pastes with Ctrl+Shift+V.
bool is_terminal_window(std::string_view res_name, std::string_view res_class);

// Test double: every keyboard made by `factory()` writes into this log.
class FakeKeyboardLog : public std::enable_shared_from_this<FakeKeyboardLog> {
public:
    // "type:<text>", "key:Tab", "key:Return", "paste".
    std::vector<std::string> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    void record(std::string event) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mu_);
            events_.push_back(event);
            if (event == "paste") hook = on_paste;
        }
        if (hook) hook();
    }
    KeyboardFactory factory();

    // Set before use. A non-empty text makes that operation fail with it.
    std::string fail_create, fail_type, fail_key, fail_paste;
    std::function<void()> on_paste;  // runs after a successful paste is recorded

private:
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

}  // namespace quorvel::platform::input
