#pragma once
// Synthetic keyboard input into whatever window has the keyboard focus. The X11 form uses XTest in
// this process: text never leaves it on a command line.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::input {

enum class Key { Tab, Return };

// The keystroke a window pastes with. Most take Ctrl+V; terminal emulators that bind Ctrl+Shift+V
// get that; xterm and its kin bind neither by default and paste the PRIMARY selection (or, set up
// so, the clipboard) on Shift+Insert.
enum class PasteChord { CtrlV, CtrlShiftV, ShiftInsert };
std::string_view chord_name(PasteChord chord);  // "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert"

// The window that has the keyboard focus (its X id; 0 when none can be named) and how it pastes.
struct PasteTarget {
    PasteChord chord = PasteChord::CtrlV;
    std::uint64_t window = 0;
};

// The focused window went away (closed, or another took the focus) while a text was typed: only
// the first `delivered` characters of that call reached it.
struct FocusLost {
    std::size_t delivered = 0;
};

class SyntheticKeyboard {
public:
    virtual ~SyntheticKeyboard() = default;
    // Types `text` (UTF-8, no line breaks expected) as one injection, whatever the lock keys and the
    // active layout are. Fails with the reason; after a failure, focus_lost() tells whether the
    // focused window went away meanwhile.
    virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
    // Presses and releases one key.
    virtual std::expected<void, std::string> press_key(Key key) = 0;
    // The focused window and its paste chord.
    virtual std::expected<PasteTarget, std::string> paste_target() = 0;
    virtual std::expected<void, std::string> paste(PasteChord chord) = 0;
    // Set by the last type_text that failed because the focused window went away.
    virtual std::optional<FocusLost> focus_lost() const = 0;
};

// Makes a keyboard for one use; fails with the reason.
using KeyboardFactory = std::function<std::expected<std::unique_ptr<SyntheticKeyboard>, std::string>()>;

// XTest on the X server of $DISPLAY. Characters the active layout group does not give with or
// without Shift are typed through spare keycodes mapped for the time of the call (put back when the
// keyboard goes). All text of one keyboard goes to the window that had the focus at its first text.
std::expected<std::unique_ptr<SyntheticKeyboard>, std::string> open_xtest_keyboard();

// The paste chord of a window by its WM_CLASS (instance and class names).
PasteChord paste_chord_for(std::string_view res_name, std::string_view res_class);
// Whether a window with this WM_CLASS is a terminal emulator (its paste chord is not Ctrl+V).
bool is_terminal_window(std::string_view res_name, std::string_view res_class);

// Test double: every keyboard made by `factory()` writes into this log.
class FakeKeyboardLog : public std::enable_shared_from_this<FakeKeyboardLog> {
public:
    // "type:<text>", "key:Tab", "key:Return", "paste" (Ctrl+V) or "paste:<chord name>".
    std::vector<std::string> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    void record(std::string event) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mu_);
            events_.push_back(event);
            if (event.starts_with("paste")) hook = on_paste;
        }
        if (hook) hook();
    }
    KeyboardFactory factory();

    // Set before use. A non-empty text makes that operation fail with it.
    std::string fail_create, fail_type, fail_key, fail_paste;
    std::function<void()> on_paste;  // runs after a successful paste is recorded
    PasteTarget target;               // what paste_target() answers
    // The focused window goes away after this many more typed characters (none: never).
    std::optional<std::size_t> focus_goes_after;

private:
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

}  // namespace quorvel::platform::input
