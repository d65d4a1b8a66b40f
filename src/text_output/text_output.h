#pragma once
// Puts a finished text into the application that has the keyboard focus: typed as synthetic input
// (one injection per segment, a real Tab between segments), or written to the clipboard, confirmed
// by reading it back and pasted, with the user's earlier clipboard content put back a second
// after the target took the paste. Text with line breaks, and every text when the user forces
// clipboard input, is pasted; otherwise typing is tried first and pasting is the fallback. One
// trailing line break becomes a real Enter key after the paste.
//
// The paste chord follows the focused window (Ctrl+V; Ctrl+Shift+V in most terminals; Shift+Insert
// in xterm and its kin, which paste PRIMARY, so PRIMARY holds the text too). Where the clipboard can
// tell, the paste counts only once the focused window's client has asked for the text.
//
// The earlier content is kept target by target (every form its owner offered, as bytes); when it
// cannot be kept whole, it is not replaced by an empty clipboard: the output stays there.
//
// Only the latest paste restores the clipboard (sequence numbers), and a restore never overwrites
// something copied since the paste. A paste chord that cannot be sent, or a paste the target never
// took, fails the output: the text stays in the clipboard and no restore follows, so the user can
// still paste it by hand; so does a chord whose window lost the focus before it went out (it is not
// sent to the next one). Typing that stops half-way (the focused window lost, keys the user held
// past the limit or pressed while keys went out, a quit) fails with the number of characters that
// surely reached the window, and is not pasted again. A text the keyboard cannot type whole (too
// many characters off the keymap for a window that cannot confirm each batch) is pasted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/input/synthetic_keyboard.h"
#include "platform/shell/shell_api.h"
#include "runtime/runtime.h"

namespace quorvel::text_output {

struct ClipboardContent {
    // Targets: every form the owner offered. Unsaved: it could not be read whole; nothing is put
    // back over the output.
    enum class Kind { Text, Image, Empty, Targets, Unsaved };
    Kind kind = Kind::Empty;
    std::string text;                  // Text
    platform::shell::RgbaImage image;            // Image
    platform::shell::SelectionSnapshot targets;  // Targets
};

struct OutputPlan {
    std::string text;  // at most one trailing line break removed
    bool send_enter = false;
    bool keep_output_in_clipboard = false;
};

struct ClipboardRestoreSession {
    std::string output_text;
    ClipboardContent saved;
    std::optional<ClipboardContent> saved_primary;  // when the paste also took PRIMARY
    std::uint64_t seq = 0;
};

// Removes one trailing CR LF, LF or CR; send_enter tells whether one was removed.
OutputPlan plan_output(std::string_view text, bool keep_output_in_clipboard);
bool has_line_break(std::string_view text);

struct OutputTimings {
    std::chrono::milliseconds confirm_interval{50};  // clipboard read-back period
    std::chrono::milliseconds confirm_limit{500};    // read-back gives up after this
    std::chrono::milliseconds restore_delay{1000};   // the user's clipboard comes back after this
    // The target fetches the pasted text asynchronously; an Enter sent at once could land first.
    std::chrono::milliseconds enter_after_paste{150};
    // How long the focused window has to ask for the pasted text, and how often that is looked at.
    std::chrono::milliseconds take_limit{3000};
    std::chrono::milliseconds take_interval{20};
    // The most the earlier clipboard content may hold to be kept.
    std::size_t save_limit = 64u << 20;
};

struct TextOutputDeps {
    runtime::Runtime & runtime;
    platform::shell::Clipboard & clipboard;  // called from the blocking pool
    platform::input::KeyboardFactory keyboard;
    std::function<bool()> force_clipboard_input;     // read at the moment of use
    std::function<bool()> keep_output_in_clipboard;  // read at the moment of use
    OutputTimings timings = {};
    // Waits out the restore delay; empty: runtime::sleep_for. Tests decide when it has passed.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> restore_wait = {};
};

struct DirectInputError {
    std::string text;
    // Typing stopped half-way (the window went away, the user's keys, a quit): part of the text
    // may have reached the window, so it is not pasted.
    bool partial = false;
};

// Types `text` through a keyboard from `keyboard` (blocking): Tab characters become Tab keys; a
// NUL or a line break fails, so the caller pastes instead.
std::expected<void, DirectInputError> simulate_direct_text_input(const platform::input::KeyboardFactory & keyboard,
                                                                 std::string_view text, bool send_enter);

class TextOutput {
public:
    explicit TextOutput(TextOutputDeps deps);
    ~TextOutput();
    TextOutput(const TextOutput &) = delete;
    TextOutput & operator=(const TextOutput &) = delete;

    // The one entry point. Fails only when the text could not be put into the focused application.
    asio::awaitable<std::expected<void, std::string>> output_text_to_cursor(std::string text);

    // The restore bookkeeping, for callers that must know whether a restore is pending.
    bool is_latest_clipboard_restore_session(std::uint64_t seq) const;
    std::optional<std::uint64_t> pending_restore_seq() const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace quorvel::text_output
