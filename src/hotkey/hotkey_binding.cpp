/*
 * Turns shortcut texts into one canonical spelling, so that later steps can compare plain strings.
 * normalize_hotkey_string tries the fixed names first (mouse buttons, refused keys, single
 * modifiers) and gives the rest to the accelerator parser. classify_binding and binding_of expect
 * its output and derive the kind from the text alone; the conflict check normalises both sides
 * itself and then compares key sets or texts. Nothing here keeps state between calls.
 */
#include "hotkey/hotkey_binding.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "text/ascii.h"
#include "text/utf8.h"

namespace quorvel::hotkey {

namespace {

// Lookups upper-case the user's text before comparing, so an entry with a lower-case letter would
// not match.
struct Alias {
    std::string_view name;  // upper case
    SingleModifier kind;
};

// Entries match a whole text, so "Ctrl" is found here while "Ctrl+A" is not and goes on to the
// accelerator parser. The upper-cased canonical names must stay in the table, since
// classify_binding looks canonical texts up again.
constexpr std::array kModifierNames = {
    Alias{"CTRL", SingleModifier::Ctrl},          Alias{"CONTROL", SingleModifier::Ctrl},
    Alias{"ALT", SingleModifier::Alt},            Alias{"OPTION", SingleModifier::Alt},
    Alias{"LALT", SingleModifier::AltLeft},       Alias{"ALTLEFT", SingleModifier::AltLeft},
    Alias{"LEFTALT", SingleModifier::AltLeft},    Alias{"ALT_LEFT", SingleModifier::AltLeft},
    Alias{"LEFT_ALT", SingleModifier::AltLeft},   Alias{"LEFTOPTION", SingleModifier::AltLeft},
    Alias{"OPTIONLEFT", SingleModifier::AltLeft}, Alias{"OPTION_LEFT", SingleModifier::AltLeft},
    Alias{"LEFT_OPTION", SingleModifier::AltLeft},
    Alias{"RALT", SingleModifier::AltRight},      Alias{"ALTGR", SingleModifier::AltRight},
    Alias{"ALTRIGHT", SingleModifier::AltRight},  Alias{"RIGHTALT", SingleModifier::AltRight},
    Alias{"ALTGRAPH", SingleModifier::AltRight},  Alias{"ALT_RIGHT", SingleModifier::AltRight},
    Alias{"RIGHT_ALT", SingleModifier::AltRight}, Alias{"RIGHTOPTION", SingleModifier::AltRight},
    Alias{"OPTIONRIGHT", SingleModifier::AltRight}, Alias{"OPTION_RIGHT", SingleModifier::AltRight},
    Alias{"RIGHT_OPTION", SingleModifier::AltRight},
    Alias{"WIN", SingleModifier::Win},            Alias{"META", SingleModifier::Win},
    Alias{"SUPER", SingleModifier::Win},          Alias{"COMMAND", SingleModifier::Win},
};

struct MouseName {
    std::string_view canonical;
    std::array<std::string_view, 3> names;  // upper case
};

// The hyphenated spellings are complete names of one button, not combinations. As with the
// modifiers, the upper-cased canonical name has to be among the spellings.
constexpr std::array kMouseNames = {
    MouseName{"MouseMiddle", {"MOUSEMIDDLE", "MOUSE_MIDDLE", "MOUSE-MIDDLE"}},
    MouseName{"MouseSide1", {"MOUSESIDE1", "MOUSE_SIDE1", "MOUSE-SIDE1"}},
    MouseName{"MouseSide2", {"MOUSESIDE2", "MOUSE_SIDE2", "MOUSE-SIDE2"}},
};

// Modifier bits in the order of their canonical prefixes.
struct Prefix {
    std::uint32_t bit;
    std::string_view text;
};
// The order of this table fixes the order of prefixes in the canonical text. Accelerators are
// compared as strings, so reordering it would make newly normalised texts differ from those
// normalised earlier.
constexpr std::array kPrefixes = {
    Prefix{platform::shell::kShift, "shift+"},
    Prefix{platform::shell::kControl, "control+"},
    Prefix{platform::shell::kAlt, "alt+"},
    Prefix{platform::shell::kSuper, "super+"},
};

std::string invalid_format(std::string_view text) {
    return fmt::format("Invalid hotkey format: \"{}\", an accelerator should have its modifiers first and only one main key",
                       text);
}

// Carries both results of one parse: normalisation takes the text, parse_hotkey the shell value.
struct ParsedAccelerator {
    platform::shell::Accelerator accelerator;
    std::string canonical;
};

// The shell's accelerator grammar as stored hotkeys read it ("CmdOrCtrl" is Super there), with the
// failure texts of the global-shortcut plug-in.
std::expected<ParsedAccelerator, std::string> parse_accelerator_text(std::string_view text) {
    auto acc = platform::shell::read_accelerator(text, platform::shell::AcceleratorUse::StoredHotkey);
    if (!acc) {
        switch (acc.error().fault) {
        case platform::shell::AcceleratorFault::EmptyToken:
            return std::unexpected(fmt::format("Found empty token while parsing hotkey: {}", text));
        case platform::shell::AcceleratorFault::UnknownKey:
        case platform::shell::AcceleratorFault::RepeatedModifier:  // not a fault for stored hotkeys
            return std::unexpected(fmt::format("Couldn't recognize \"{}\" as a valid key for hotkey", acc.error().token));
        // Leaves the switch for the general format message below, which also serves a fault value
        // that no case names.
        case platform::shell::AcceleratorFault::NotOneKeyLast: break;
        }
        return std::unexpected(invalid_format(text));
    }
    ParsedAccelerator out{*acc, {}};
    // Walks the table rather than the user's text, so typing order is lost on purpose: Shift and
    // Super with the A key give "shift+super+KeyA" whichever modifier came first.
    for (const auto & p : kPrefixes)
        if (acc->modifiers & p.bit) out.canonical += p.text;
    out.canonical += platform::shell::code_name(acc->keysym);
    return out;
}

}  // namespace

std::string_view canonical_text(SingleModifier m) {
    switch (m) {
    case SingleModifier::Ctrl: return "Ctrl";
    case SingleModifier::Alt: return "Alt";
    case SingleModifier::AltLeft: return "AltLeft";
    case SingleModifier::AltRight: return "AltRight";
    case SingleModifier::Win: return "Win";
    }
    // Reached only with a value outside the enumeration; the function still has to return
    // something.
    return "Alt";
}

std::string single_modifier_unsupported_message(SingleModifier m) {
    return fmt::format("Linux 平台单修饰键仅支持 LeftAlt/RightAlt，{} 不受支持", canonical_text(m));
}

// Returns the canonical name or nothing: " mouse-side1 " is trimmed and upper-cased to
// "MOUSE-SIDE1", which gives "MouseSide1".
std::optional<std::string> normalize_mouse_special(std::string_view text) {
    const auto up = text::ascii_upper(text::trim(text));
    for (const auto & m : kMouseNames)
        for (auto name : m.names)
            if (up == name) return std::string(m.canonical);
    return std::nullopt;
}

// Keeps the side when the text names one: "AltGr" gives AltRight, while "Option" gives the
// side-neutral Alt.
std::optional<SingleModifier> normalize_modifier_single(std::string_view text) {
    const auto up = text::ascii_upper(text::trim(text));
    for (const auto & a : kModifierNames)
        if (up == a.name) return a.kind;
    return std::nullopt;
}

bool is_legacy_fn_single(std::string_view text) {
    const auto up = text::ascii_upper(text::trim(text));
    return up == "FN" || up == "FUNCTION" || up == "GLOBE";
}

// The order of the checks decides which answer a text gets. Fn and Shift alone are caught before
// the accelerator parser so that they fail with their own messages instead of a parse error. A
// single modifier is accepted here even if the platform cannot serve it; "Win" normalises without
// error.
std::expected<std::string, std::string> normalize_hotkey_string(std::string_view text) {
    const auto t = text::trim(text);
    if (t.empty()) return std::unexpected(std::string(kEmptyHotkeyMessage));
    if (auto mouse = normalize_mouse_special(t)) return *mouse;
    if (is_legacy_fn_single(t)) return std::unexpected(std::string(kLegacyFnMessage));
    if (auto m = normalize_modifier_single(t)) return std::string(canonical_text(*m));
    const auto up = text::ascii_upper(t);
    // Compares the whole text, so Shift as part of a combination still reaches the parser.
    if (up == "SHIFT" || up == "SHIFTLEFT" || up == "SHIFTRIGHT") return std::unexpected(std::string(kShiftAloneMessage));
    auto parsed = parse_accelerator_text(t);
    if (!parsed) return std::unexpected(fmt::format("无法解析快捷键 {}: {}", t, parsed.error()));
    return std::move(parsed->canonical);
}

// Whatever is neither a mouse name nor a single modifier counts as an accelerator, without being
// parsed. A raw or invalid text would therefore be classed as one too, so normalise first.
BindingKind classify_binding(std::string_view canonical) {
    if (normalize_mouse_special(canonical)) return {BindingType::MouseButton, std::nullopt};
    if (auto m = normalize_modifier_single(canonical)) return {BindingType::SingleModifier, m};
    return {BindingType::Accelerator, std::nullopt};
}

HotkeyBinding binding_of(std::string canonical) {
    // The kind has to be computed before the string is moved into the result.
    auto kind = classify_binding(canonical);
    return {std::move(canonical), kind};
}

// Lists the physical keys a binding occupies. Side-neutral Alt occupies both sides, so it collides
// with either one, whereas AltLeft and AltRight do not collide with each other. Mouse buttons and
// accelerators stand for themselves.
std::set<std::string> binding_conflict_keys(const HotkeyBinding & binding) {
    if (binding.kind.type != BindingType::SingleModifier || !binding.kind.modifier) return {binding.text};
    if (*binding.kind.modifier == SingleModifier::Alt) return {"AltLeft", "AltRight"};
    return {std::string(canonical_text(*binding.kind.modifier))};
}

std::expected<bool, std::string> hotkey_bindings_conflict(std::string_view a, std::string_view b) {
    auto na = normalize_hotkey_string(a);
    if (!na) return std::unexpected(na.error());
    auto nb = normalize_hotkey_string(b);
    if (!nb) return std::unexpected(nb.error());
    const auto ba = binding_of(std::move(*na));
    const auto bb = binding_of(std::move(*nb));
    // Key sets matter only when neither side is an accelerator. "Option" and "RAlt" become Alt and
    // AltRight, whose sets share "AltRight", so they conflict. If either side is an accelerator
    // the canonical texts must be equal, so "Ctrl" alone does not conflict with a Control
    // combination.
    if (ba.kind.type != BindingType::Accelerator && bb.kind.type != BindingType::Accelerator) {
        const auto ka = binding_conflict_keys(ba);
        for (const auto & k : binding_conflict_keys(bb))
            if (ka.contains(k)) return true;
        return false;
    }
    return ba.text == bb.text;
}

std::vector<std::string> hotkey_capabilities() { return {"AltLeft", "AltRight"}; }

// Goes straight to the accelerator parser, without trimming or the lookup of mouse and modifier
// names, so callers should sort out those kinds with classify_binding first.
std::expected<platform::shell::Accelerator, std::string> parse_hotkey(std::string_view text) {
    auto parsed = parse_accelerator_text(text);
    if (!parsed) return std::unexpected(fmt::format("无法解析快捷键 {}: {}", text, parsed.error()));
    return parsed->accelerator;
}

}  // namespace quorvel::hotkey
