#pragma once
// Hotkey texts: the one normalisation every stored or compared shortcut goes through, the
// classification of a canonical text, the conflict rule, the special keys this platform serves and
// the parse of an accelerator into the global-shortcut value. All pure functions.
//
// Canonical forms: a mouse-button name ("MouseMiddle", "MouseSide1", "MouseSide2"), a single
// modifier ("Ctrl", "Alt", "AltLeft", "AltRight", "Win"), or an accelerator: lower-case prefixes
// in the order "shift+", "control+", "alt+", "super+" and the main key's W3C code name.
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/accelerator.h"

namespace quorvel::hotkey {

enum class SingleModifier { Ctrl, Alt, AltLeft, AltRight, Win };

// "Ctrl", "Alt", "AltLeft", "AltRight", "Win".
std::string_view canonical_text(SingleModifier m);

enum class BindingType { Accelerator, MouseButton, SingleModifier };

struct BindingKind {
    BindingType type = BindingType::Accelerator;
    std::optional<SingleModifier> modifier;  // set for SingleModifier only
    friend bool operator==(const BindingKind &, const BindingKind &) = default;
};

struct HotkeyBinding {
    std::string text;  // canonical
    BindingKind kind;
};

// Texts shared by every caller that refuses or checks a binding.
inline constexpr std::string_view kEmptyHotkeyMessage = "快捷键不能为空";
inline constexpr std::string_view kLegacyFnMessage = "Fn 单键快捷键已不再支持，请改用 LeftAlt 或 RightAlt";
inline constexpr std::string_view kShiftAloneMessage = "暂不支持将 Shift 作为单修饰键";
// A single Alt key is watched by the input monitor, which needs the X server's XTEST and RECORD.
inline constexpr std::string_view kInputAccessRequiredMessage =
    "需要开启输入监听权限（X 服务器的 XTEST 与 RECORD 扩展）后才能使用 Alt 单键快捷键";
// Ctrl, either Alt and Win alone cannot be served; {name} is "Ctrl", "Alt" or "Win".
std::string single_modifier_unsupported_message(SingleModifier m);

std::expected<std::string, std::string> normalize_hotkey_string(std::string_view text);
std::optional<std::string> normalize_mouse_special(std::string_view text);
std::optional<SingleModifier> normalize_modifier_single(std::string_view text);
bool is_legacy_fn_single(std::string_view text);

// Classifies a canonical text.
BindingKind classify_binding(std::string_view canonical);
HotkeyBinding binding_of(std::string canonical);

std::set<std::string> binding_conflict_keys(const HotkeyBinding & binding);
// Whether two hotkey texts collide; fails with the normalisation error of the first bad text.
std::expected<bool, std::string> hotkey_bindings_conflict(std::string_view a, std::string_view b);

// The special single keys this platform serves: "AltLeft", "AltRight".
std::vector<std::string> hotkey_capabilities();

// Parses a canonical accelerator text into the global-shortcut value ("无法解析快捷键 {text}: {reason}").
std::expected<platform::shell::Accelerator, std::string> parse_hotkey(std::string_view text);

}  // namespace quorvel::hotkey
