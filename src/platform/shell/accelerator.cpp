/*
 * Turns accelerator texts into an X keysym plus modifier bits, and keysyms back into W3C code
 * names. A text is split at "+", and each token is tried first as a modifier and then as the main
 * key, with the token tables shared by both uses. The reader reports a fault code and the token at
 * fault; the menu entry point turns that into a sentence. Stored hotkeys are also checked against
 * the reverse lookup, so a key added for them needs a code name as well as a way to be read. The
 * tables are constant, so the functions share no changing state.
 */
#include "platform/shell/accelerator.h"

#include <X11/keysym.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "text/ascii.h"
#include "text/utf8.h"

namespace quorvel::platform::shell {
namespace {

// One row of the key tables. The same rows serve both directions in kCodes, from name to keysym
// and back, while kAliases is only read from name to keysym.
struct Named {
    std::string_view name;
    std::uint32_t keysym;
};

// W3C code names of the keys that are neither letters, digits, F-keys nor numpad digits
// (keysyms of the US layout, which is what the code names describe).
constexpr std::array kCodes = {
    Named{"ArrowLeft", XK_Left},          Named{"ArrowRight", XK_Right},
    Named{"ArrowUp", XK_Up},              Named{"ArrowDown", XK_Down},
    Named{"Space", XK_space},             Named{"Enter", XK_Return},
    Named{"Tab", XK_Tab},                 Named{"Escape", XK_Escape},
    Named{"Backspace", XK_BackSpace},     Named{"Delete", XK_Delete},
    Named{"Insert", XK_Insert},           Named{"Home", XK_Home},
    Named{"End", XK_End},                 Named{"PageUp", XK_Page_Up},
    Named{"PageDown", XK_Page_Down},      Named{"Backquote", XK_grave},
    Named{"Minus", XK_minus},             Named{"Equal", XK_equal},
    Named{"BracketLeft", XK_bracketleft}, Named{"BracketRight", XK_bracketright},
    Named{"Backslash", XK_backslash},     Named{"Semicolon", XK_semicolon},
    Named{"Quote", XK_apostrophe},        Named{"Comma", XK_comma},
    Named{"Period", XK_period},           Named{"Slash", XK_slash},
    Named{"CapsLock", XK_Caps_Lock},      Named{"NumLock", XK_Num_Lock},
    Named{"ScrollLock", XK_Scroll_Lock},  Named{"PrintScreen", XK_Print},
    Named{"Pause", XK_Pause},             Named{"ContextMenu", XK_Menu},
    Named{"NumpadAdd", XK_KP_Add},        Named{"NumpadSubtract", XK_KP_Subtract},
    Named{"NumpadMultiply", XK_KP_Multiply}, Named{"NumpadDivide", XK_KP_Divide},
    Named{"NumpadDecimal", XK_KP_Decimal}, Named{"NumpadEnter", XK_KP_Enter},
    Named{"NumpadEqual", XK_KP_Equal},
};

// Short names accepted besides the code names (upper case).
constexpr std::array kAliases = {
    Named{"LEFT", XK_Left},        Named{"RIGHT", XK_Right},     Named{"UP", XK_Up},
    Named{"DOWN", XK_Down},        Named{"RETURN", XK_Return},   Named{"ESC", XK_Escape},
    Named{"DEL", XK_Delete},       Named{"NUMENTER", XK_KP_Enter}, Named{"PLUS", XK_plus},
    Named{"NUMADD", XK_KP_Add},    Named{"NUMSUBTRACT", XK_KP_Subtract},
    Named{"NUMMULTIPLY", XK_KP_Multiply}, Named{"NUMDIVIDE", XK_KP_Divide},
    Named{"NUMDECIMAL", XK_KP_Decimal},
};

// Punctuation characters as themselves.
constexpr std::string_view kPunct = "`-=[]\\;',./";

// Several names may share a bit, which is how synonyms count as the same modifier. With menu_only
// set, the name is unknown to stored hotkeys.
struct ModifierName {
    std::string_view name;  // upper case
    std::uint32_t bit;      // 0: CmdOrCtrl, decided by the use
    bool menu_only = false;
};

// Names must be upper case here, since modifier_token compares them exactly with the upper-cased
// token.
constexpr std::array kModifierNames = {
    ModifierName{"SHIFT", kShift},
    ModifierName{"CONTROL", kControl},       ModifierName{"CTRL", kControl},
    ModifierName{"ALT", kAlt},               ModifierName{"OPTION", kAlt},
    ModifierName{"SUPER", kSuper},           ModifierName{"CMD", kSuper},
    ModifierName{"COMMAND", kSuper},
    ModifierName{"META", kSuper, true},      ModifierName{"WIN", kSuper, true},
    ModifierName{"CMDORCTRL", 0},            ModifierName{"CMDORCONTROL", 0},
    ModifierName{"COMMANDORCONTROL", 0},     ModifierName{"COMMANDORCTRL", 0},
};

}  // namespace

// Tries the forms from the most specific to the tables: one character, then "KeyX", "DigitN",
// numpad digits, F-keys, code names and aliases. The result ignores case, and letters give the
// lower-case keysym: "Q", "q" and "keyq" all give 'q'. Empty and unknown tokens give none.
std::optional<std::uint32_t> key_token(std::string_view token) {
    token = text::trim(token);
    const auto up = text::ascii_upper(token);
    if (token.size() == 1) {
        // The character tests take an unsigned char value; a negative char from a non-ASCII byte
        // would be undefined behaviour.
        const auto c = static_cast<unsigned char>(token[0]);
        if (std::isalpha(c)) return static_cast<std::uint32_t>(text::ascii_lower(token[0]));  // XK_a.. == 'a'..
        if (std::isdigit(c)) return static_cast<std::uint32_t>(c);                // XK_0.. == '0'..
        if (kPunct.find(token[0]) != std::string_view::npos) return static_cast<std::uint32_t>(c);
    }
    if (up.size() == 4 && up.starts_with("KEY") && std::isalpha(static_cast<unsigned char>(up[3])))
        return static_cast<std::uint32_t>(text::ascii_lower(up[3]));
    if (up.size() == 6 && up.starts_with("DIGIT") && std::isdigit(static_cast<unsigned char>(up[5])))
        return static_cast<std::uint32_t>(up[5]);
    // The exact length keeps the two prefixes apart: "NUMPAD7" has 7 characters and matches the
    // first, "NUM7" has 4 and matches the second. Both give XK_KP_7, not the digit of the main
    // row.
    for (std::string_view prefix : {"NUMPAD", "NUM"}) {
        if (up.size() == prefix.size() + 1 && up.starts_with(prefix) &&
            std::isdigit(static_cast<unsigned char>(up.back())))
            return static_cast<std::uint32_t>(XK_KP_0 + (up.back() - '0'));
    }
    // A lone "F" was already taken as the letter above. "F12" leaves "12" and gives XK_F1 + 11;
    // "F0" and "F25" fall through to the tables, where nothing matches.
    if (up.size() >= 2 && up.size() <= 3 && up[0] == 'F') {
        const auto rest = up.substr(1);
        // With only digits left, and two at most, std::stoi can neither throw nor overflow.
        if (rest.find_first_not_of("0123456789") == std::string::npos) {
            const int n = std::stoi(rest);
            if (n >= 1 && n <= 24) return static_cast<std::uint32_t>(XK_F1 + (n - 1));
        }
    }
    // Code names are stored in mixed case, so they need the case-blind comparison; the aliases
    // below are upper case already and compare directly.
    for (const auto & c : kCodes)
        if (text::ascii_iequals(c.name, up)) return c.keysym;
    for (const auto & a : kAliases)
        if (a.name == up) return a.keysym;
    return std::nullopt;
}

// None means "not a modifier in this use", not an error. The caller then tries the token as a key,
// so "Meta+K" as a stored hotkey ends as an unknown key "Meta".
std::optional<std::uint32_t> modifier_token(std::string_view token, AcceleratorUse use) {
    const auto up = text::ascii_upper(text::trim(token));
    for (const auto & m : kModifierNames) {
        if (m.name != up) continue;
        if (m.menu_only && use != AcceleratorUse::Menu) return std::nullopt;
        // A row with bit 0 takes its meaning from the use: "CmdOrCtrl" gives kControl in a menu
        // and kSuper in a stored hotkey.
        return m.bit ? m.bit : cmd_or_ctrl(use);
    }
    return std::nullopt;
}

// Reads from left to right and stops at the first fault. Splitting yields at least one token, even
// for an empty text, which then fails as an unknown key with an empty token.
std::expected<Accelerator, AcceleratorError> read_accelerator(std::string_view text, AcceleratorUse use) {
    const bool menu = use == AcceleratorUse::Menu;
    std::vector<std::string_view> tokens;
    for (std::size_t start = 0;;) {
        const auto plus = text.find('+', start);
        tokens.push_back(text::trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // "Ctrl++" means Control and the plus key: a trailing empty pair stands for "+". Stored
    // hotkeys never had that form (their canonical texts name the key), so there it stays empty.
    bool plus_key = false;
    // "Ctrl++" splits into "Ctrl", "" and ""; one empty token is dropped and the other becomes the
    // plus key. Three tokens are required, so "+" alone, which splits into two, remains an empty
    // token fault.
    if (menu && tokens.size() >= 3 && tokens.back().empty() && tokens[tokens.size() - 2].empty()) {
        tokens.pop_back();
        plus_key = true;
    }
    auto fail = [](AcceleratorFault fault, std::string_view token = {}) {
        return std::unexpected(AcceleratorError{fault, std::string(token)});
    };
    Accelerator acc;
    bool have_key = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto token = tokens[i];
        const bool last_is_plus = plus_key && i + 1 == tokens.size();
        // This test comes before the one for a second key, so "A+" is reported as an empty token.
        // A single empty token is let through and fails in the key lookup.
        if (tokens.size() > 1 && token.empty() && !last_is_plus) return fail(AcceleratorFault::EmptyToken);
        // Once the main key is read, nothing may follow it, not even a modifier: "A+Shift" stops
        // here.
        if (have_key) return fail(AcceleratorFault::NotOneKeyLast);
        // A single token is never tried as a modifier, so "Shift" alone is reported as an unknown
        // key.
        if (tokens.size() > 1 && !last_is_plus) {
            if (auto m = modifier_token(token, use)) {
                // The check is on bits, not names: in a menu "CmdOrCtrl+Ctrl+K" repeats kControl
                // and is refused.
                if (menu && (acc.modifiers & *m)) return fail(AcceleratorFault::RepeatedModifier, token);
                acc.modifiers |= *m;
                continue;
            }
        }
        // XK_plus has no code name, so "Ctrl+Plus" works in a menu but is an unknown key in a
        // stored hotkey.
        auto key = last_is_plus ? std::optional<std::uint32_t>(XK_plus) : key_token(token);
        // A stored hotkey is written back with the key's code name, so it takes only keys that have one.
        if (!key || (!menu && code_name(*key).empty())) return fail(AcceleratorFault::UnknownKey, token);
        acc.keysym = *key;
        have_key = true;
    }
    // Reached when each token was a modifier, as in "Alt+Shift".
    if (!have_key) return fail(AcceleratorFault::NotOneKeyLast);
    return acc;
}

// Adds the wording to a fault from read_accelerator. The last fault leaves the switch and takes
// the closing return, so a result is returned on each path.
std::expected<Accelerator, std::string> parse_menu_accelerator(std::string_view text) {
    auto acc = read_accelerator(text, AcceleratorUse::Menu);
    if (acc) return *acc;
    switch (acc.error().fault) {
    case AcceleratorFault::EmptyToken: return std::unexpected(fmt::format("empty key in accelerator \"{}\"", text));
    case AcceleratorFault::UnknownKey:
        return std::unexpected(fmt::format("\"{}\" is not a key an accelerator can use", acc.error().token));
    case AcceleratorFault::RepeatedModifier:
        return std::unexpected(fmt::format("modifier \"{}\" given twice in \"{}\"", acc.error().token, text));
    case AcceleratorFault::NotOneKeyLast: break;
    }
    return std::unexpected(fmt::format("accelerator \"{}\" must have its modifiers first and one main key", text));
}

// The reverse of key_token, for keysyms as that function returns them: letters must be lower case,
// and XK_A gives an empty string. An empty result also marks keys that cannot be stored, such as
// XK_plus.
std::string code_name(std::uint32_t keysym) {
    if (keysym >= 'a' && keysym <= 'z') return fmt::format("Key{}", static_cast<char>(keysym - 'a' + 'A'));
    if (keysym >= '0' && keysym <= '9') return fmt::format("Digit{}", static_cast<char>(keysym));
    if (keysym >= XK_F1 && keysym <= XK_F24) return fmt::format("F{}", keysym - XK_F1 + 1);
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return fmt::format("Numpad{}", keysym - XK_KP_0);
    for (const auto & c : kCodes)
        if (c.keysym == keysym) return std::string(c.name);
    return {};
}

// Repeats the ranges code_name handles, then adds the table. A new range must be added here, in
// code_name and in key_token, or the three disagree.
std::vector<std::string> code_names() {
    std::vector<std::string> out;
    for (char c = 'A'; c <= 'Z'; ++c) out.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) out.push_back(std::string("Digit") + c);
    for (int n = 1; n <= 24; ++n) out.push_back(fmt::format("F{}", n));
    for (int n = 0; n <= 9; ++n) out.push_back(fmt::format("Numpad{}", n));
    for (const auto & c : kCodes) out.emplace_back(c.name);
    return out;
}

}  // namespace quorvel::platform::shell
