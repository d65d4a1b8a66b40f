#pragma once
// Key combinations as X keysyms plus a modifier mask, and the one grammar of accelerator texts such
// as "CmdOrCtrl+Shift+L", "Alt+ArrowLeft" or "control+Comma". Two uses read it: the menus' items
// and the hotkeys users stored (hotkey/hotkey_binding.h). They share the token tables and the parse
// and differ only where a stored text must keep its old meaning; AcceleratorUse names each case.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::shell {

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

enum class AcceleratorUse {
    // Items of the application and tray menus: texts of this program.
    Menu,
    // Hotkeys users stored: texts saved by earlier versions keep the meaning they were grabbed with.
    StoredHotkey,
};

// What "CmdOrCtrl" (also CommandOrControl, CmdOrControl, CommandOrCtrl) stands for.
// Menus: Control, since Linux has no Command key. Stored hotkeys: Super, the meaning hotkey texts
// were stored with ("CmdOrCtrl+K" normalises to "super+KeyK"); reading it as Control there would
// move users' hotkeys onto other keys.
constexpr std::uint32_t cmd_or_ctrl(AcceleratorUse use) { return use == AcceleratorUse::Menu ? kControl : kSuper; }

// Grammar: modifiers first, then exactly one main key, joined by "+" (white space around tokens is
// ignored, case does not matter; a single token is always the main key).
// Modifiers: Shift; Control/Ctrl; Alt/Option; Super/Cmd/Command; CmdOrCtrl (above); for menus also
// Meta and Win (Super).
// Main keys: W3C KeyboardEvent code names ("KeyA", "Digit1", "ArrowLeft", "F5", "Space", "Comma",
// "Numpad0", ...), single letters, digits and punctuation characters, and the aliases Up, Down,
// Left, Right, Return, Esc, Del, Num0-Num9, NumEnter, NumAdd, NumSubtract, NumMultiply, NumDivide,
// NumDecimal and Plus.
// Where the uses differ besides: a menu text may end in "++" (the plus key) and may not name a
// modifier twice; a stored hotkey may repeat a modifier and takes only keys with a code name, since
// its canonical form is written with them.
std::optional<std::uint32_t> modifier_token(std::string_view token, AcceleratorUse use);
std::optional<std::uint32_t> key_token(std::string_view token);

enum class AcceleratorFault {
    EmptyToken,        // "Alt+" or "Alt++A"
    NotOneKeyLast,     // "A+B", "Alt+Shift"
    UnknownKey,        // token: the key
    RepeatedModifier,  // token: the modifier (menus only)
};
struct AcceleratorError {
    AcceleratorFault fault;
    std::string token;
};
std::expected<Accelerator, AcceleratorError> read_accelerator(std::string_view text, AcceleratorUse use);

// A menu item's accelerator; on failure the text says why.
std::expected<Accelerator, std::string> parse_menu_accelerator(std::string_view text);

// The W3C code name of a keysym this grammar knows ("KeyA" for XK_a), or empty.
std::string code_name(std::uint32_t keysym);

// Every W3C code name this grammar knows, for tables and tests.
std::vector<std::string> code_names();

}  // namespace quorvel::platform::shell
