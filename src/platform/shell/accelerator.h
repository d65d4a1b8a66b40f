#pragma once
// Key combinations as X keysyms plus a modifier mask, and a parser for accelerator texts such as
// "CmdOrCtrl+Shift+L", "Alt+ArrowLeft" or "control+Comma".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

// Same bit values as the X11 core modifier masks, so grabs can use them directly.
enum Modifier : std::uint32_t {
    kShift = 1u << 0,    // ShiftMask
    kControl = 1u << 2,  // ControlMask
    kAlt = 1u << 3,      // Mod1Mask
    kSuper = 1u << 6,    // Mod4Mask
};

struct Accelerator {
    std::uint32_t keysym = 0;     // X keysym (GDK keyval), lower case for letters
    std::uint32_t modifiers = 0;  // Modifier bits
    friend bool operator==(const Accelerator &, const Accelerator &) = default;
};

// Grammar: modifiers first, then exactly one main key, joined by "+" (blanks around tokens are
// ignored, case does not matter). Modifiers: Shift; Control/Ctrl; Alt/Option; Super/Meta/Cmd/
// Command/Win; CmdOrCtrl/CommandOrControl (Control here: Linux has no Command key). Main keys:
// W3C KeyboardEvent code names ("KeyA", "Digit1", "ArrowLeft", "F5", "Space", "Comma", "Numpad0",
// ...), single letters, digits and punctuation characters, and the aliases Up, Down, Left, Right,
// Enter/Return, Esc, PageUp, PageDown, Num0-Num9, NumEnter, CapsLock, Plus.
// On failure the text says why.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// The W3C code name of a keysym this parser knows ("KeyA" for XK_a), or empty.
std::string code_name(std::uint32_t keysym);

// Every W3C code name this parser knows, for tables and tests.
std::vector<std::string> code_names();

}  // namespace quorvel::shell
