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

// A text stopped half-way: only the first `delivered` characters of that call surely reached the
// focused window (the rest may have, in part). The caller must not put the whole text in again.
struct PartialDelivery {
    enum class Why {
        FocusLost,    // the window closed, or another took the focus
        KeysHeld,     // the user's keys stayed down past the limit
        KeyPressed,   // a key went down while keys were sent: some may have gone to a grab or changed
        Unconfirmed,  // the window never showed it had handled the keys before the keymap had to change
        Stopped,      // the program is quitting
    };
    Why why = Why::FocusLost;
    std::size_t delivered = 0;
};

class SyntheticKeyboard {
public:
    virtual ~SyntheticKeyboard() = default;
    // Before any of `text` is typed: fails, typing nothing, when this keyboard cannot type all of it
    // so that each part is confirmed; the caller pastes it instead.
    virtual std::expected<void, std::string> can_type(std::string_view /*text*/) { return {}; }
    // Types `text` (UTF-8, no line breaks expected) as one injection, whatever the lock keys and the
    // active layout are. Fails with the reason; after a failure, partial_delivery() tells whether a
    // part of it was typed.
    virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
    // Presses and releases one key.
    virtual std::expected<void, std::string> press_key(Key key) = 0;
    // The focused window and its paste chord.
    virtual std::expected<PasteTarget, std::string> paste_target() = 0;
    // Sends the target's chord; fails, sending nothing, when another window has the focus by now.
    virtual std::expected<void, std::string> paste(const PasteTarget & target) = 0;
    // Set by the last type_text or press_key that failed after part of its input went out.
    virtual std::optional<PartialDelivery> partial_delivery() const = 0;
};

// Makes a keyboard for one use; fails with the reason.
using KeyboardFactory = std::function<std::expected<std::unique_ptr<SyntheticKeyboard>, std::string>()>;

// XTest on the X server of $DISPLAY. Characters the active layout group does not give with or
// without Shift are typed through spare keycodes mapped for the time of the call (put back when the
// keyboard goes). All text of one keyboard goes to the window that had the focus at its first text.
std::expected<std::unique_ptr<SyntheticKeyboard>, std::string> open_xtest_keyboard();
class SpareKeycodes;
// The same, with `spares` owning the spare keycodes: one keyboard types at a time, the keycodes it
// binds are noted, and a quit stops it.
KeyboardFactory xtest_keyboard_factory(std::shared_ptr<SpareKeycodes> spares);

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
    // Typing stops after this many more typed characters (none: never), for this reason.
    std::optional<std::size_t> typing_stops_after;
    PartialDelivery::Why typing_stops_because = PartialDelivery::Why::FocusLost;
    // A non-empty text: can_type refuses with it.
    std::string refuse_typing;

private:
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

}  // namespace quorvel::platform::input
