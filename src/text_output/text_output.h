#pragma once
// Puts a finished text into the application that has the keyboard focus: typed as synthetic input
// (one injection per segment, a real Tab between segments), or written to the clipboard, confirmed
// by reading it back and pasted, with the user's earlier clipboard content put back a second
// later. Text with line breaks, and every text when the user forces clipboard input, is pasted;
// otherwise typing is tried first and pasting is the fallback. One trailing line break becomes a
// real Enter key after the paste.
//
// Only the latest paste restores the clipboard (sequence numbers), and a restore never overwrites
// something copied since the paste. A paste chord that cannot be sent fails the output: the text
// stays in the clipboard and no restore follows, so the user can still paste it by hand.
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
    enum class Kind { Text, Image, Empty };
    Kind kind = Kind::Empty;
    std::string text;         // Text
    shell::RgbaImage image;   // Image
};

struct OutputPlan {
    std::string text;  // at most one trailing line break removed
    bool send_enter = false;
    bool keep_output_in_clipboard = false;
};

struct ClipboardRestoreSession {
    std::string output_text;
    ClipboardContent saved;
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
};

struct TextOutputDeps {
    runtime::Runtime & runtime;
    shell::Clipboard & clipboard;  // called from the blocking pool
    platform::input::KeyboardFactory keyboard;
    std::function<bool()> force_clipboard_input;     // read at the moment of use
    std::function<bool()> keep_output_in_clipboard;  // read at the moment of use
    OutputTimings timings = {};
    // Waits out the restore delay; empty: runtime::sleep_for. Tests decide when it has passed.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> restore_wait = {};
};

// Types `text` through a keyboard from `keyboard` (blocking): Tab characters become Tab keys; a
// NUL or a line break fails, so the caller pastes instead.
std::expected<void, std::string> simulate_direct_text_input(const platform::input::KeyboardFactory & keyboard,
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
